#pragma once
// The blobs' fields read ahead of their turns, and their payloads decoded
// ahead on several threads. Only the calling thread reads the message: first
// the fields of every blob, in the order and as far as a one-thread read
// takes them (a malformed pointer ends the look-ahead and is kept for its
// turn); then the payloads are decoded and hashed on all threads; then the
// blob step takes each blob in package order exactly as one thread takes it,
// so the first failing blob, duplicates in package order and the budget's
// refusals come out the same. A read on one thread that reports progress
// reads the fields ahead too, for the total that progress needs.
//
// A payload decoded ahead of its turn reserves what it would have reserved in
// its turn only while the budget cannot refuse anything: that is when the
// most that all blobs may reserve (a raw blob its stored size, a zstd blob
// its declared size) fits in it. Otherwise blobs are decoded in their turn,
// and so is every blob whose decoding ahead failed, for whatever reason:
// decoding ahead holds several reservations at once where one thread holds
// one, so an address space that one thread's reads fit in can refuse a
// reservation ahead of its turn, and only its turn tells how it ends. Nor
// does decoding ahead wait for room in the quota that the read shares with
// reads beside it: where there is none now, the blob waits for its turn.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "application.capnp.h"
#include "read/payload.hpp"
#include "zel_package/error.hpp"

namespace zel_package::detail {

/// One blob's fields, as its turn reads them.
struct BlobFields {
    std::span<const std::uint8_t> stored;
    std::expected<wire::BlobCodec, PackageError> codec;
    std::uint64_t declared = 0;
    capnp::Data::Reader sha256;
};

/// The look-ahead: the fields read, and the error that ended it, if any, with
/// whether it comes before or after decoding the last blob read.
struct BlobLookahead {
    std::vector<BlobFields> blobs;
    std::optional<PackageError> error;
    bool error_before_decoding = false;
};

/// Each blob's fields, in package order, as far as a one-thread read takes them.
[[nodiscard]] BlobLookahead read_blob_fields(capnp::List<wire::Blob>::Reader blobs);

/// True when the most that `blobs` may reserve fits in `limit`.
[[nodiscard]] bool budget_cannot_refuse(const std::vector<BlobFields>& blobs, std::uint64_t limit);

/// A payload decoded and hashed ahead of its turn; `done` is false where it was
/// not decoded (an earlier blob failed), or its decoding failed or ran out of
/// memory: its turn decodes it again.
struct DecodedAhead {
    bool done = false;
    std::expected<DecodedBlob, PackageError> blob = std::unexpected(PackageError::Io{""});
};

/// Decodes and hashes the payloads of `blobs` on up to `threads` threads, each
/// against what is left of `budget`, never waiting for room in its quota; a
/// payload after one that failed is left undecoded.
[[nodiscard]] std::vector<DecodedAhead> decode_ahead(const std::vector<BlobFields>& blobs, const MemoryBudget& budget,
                                                     unsigned threads, const BlobMode& mode);

/// What the blobs declare they decode to, for the progress of decoding.
[[nodiscard]] std::uint64_t declared_total(const std::vector<BlobFields>& blobs);

}  // namespace zel_package::detail
