#pragma once
// The blob step of a read: every blob of the message decoded, verified and
// indexed into the model, in package order.

#include <cstdint>
#include <expected>
#include <vector>

#include "application.capnp.h"
#include "read/memory_budget.hpp"
#include "zel_package/read.hpp"

namespace zel_package::detail {

/// How the blob step runs: on up to `threads` threads, with the outcome of
/// one; keeping the decoded bytes or only recording each blob's decoded size
/// in `decoded_sizes` (which must then be set); recording each blob's storage
/// in `stored`, when set, without reading its fields again; reporting to
/// `progress`.
struct BlobSettings {
    unsigned threads = 1;
    bool keep_bytes = true;
    std::vector<std::uint64_t>* decoded_sizes = nullptr;
    std::vector<StoredBlob>* stored = nullptr;
    ReadProgress progress;
};

/// Decodes, verifies and indexes every blob of `wire_blobs` into `blobs`,
/// charging what each decodes to to `budget`.
[[nodiscard]] std::expected<void, PackageError> read_blobs(capnp::List<wire::Blob>::Reader wire_blobs,
                                                           ModelVector<Blob>& blobs, MemoryBudget& budget,
                                                           const BlobSettings& settings = {});

}  // namespace zel_package::detail
