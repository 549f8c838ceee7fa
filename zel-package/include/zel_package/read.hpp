#pragma once
// What a read takes and reports: its options (limits, checks, threads,
// progress, the quota it shares) and the storage of the blobs it read
// (stored_blob.hpp). The read's entry points are Application's
// (Application::read, read_file), declared in model.hpp.

#include "zel_package/cxx23.hpp"

#include <cstdint>
#include <functional>
#include <vector>

#include "zel_package/byte_stream.hpp"
#include "zel_package/memory_quota.hpp"
#include "zel_package/model.hpp"
#include "zel_package/stored_blob.hpp"

namespace zel_package {

/// Half of the machine's physical memory: the default bound on what a read
/// may allocate.
[[nodiscard]] std::uint64_t default_memory_budget() noexcept;

/// Reports a read's decoding: `done` bytes decoded of the `total` that the
/// blobs declare (a raw blob its stored size, a zstd blob its
/// `uncompressed_size`). `done` never passes `total`.
using ReadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// Limits and checks of one read, beyond the fixed message limits of model.hpp.
struct ReadOptions {
    /// Most bytes that one read may allocate for what it keeps: the decoded
    /// blobs, raw copies included. A package's declared sizes are not
    /// trusted: a few bytes of zstd frames can honestly decode to gigabytes.
    /// Only what this read alone would allocate past it fails.
    std::uint64_t memory_budget = default_memory_budget();
    /// When set, the read also holds no more than the quota's room beside the
    /// other reads given it, waiting (never failing) for room that they hold,
    /// so that its outcome is the one it has alone (memory_quota.hpp). A read
    /// given none shares nothing.
    MemoryQuota* memory_quota = nullptr;
    /// False skips the structural rules and the build digest comparison, to
    /// look into a package that they refuse; framing, the header, decoding,
    /// blob digests and conversions still apply.
    bool verify = true;
    /// When set, a successful read fills it with each blob's storage, in the
    /// order of `Application::blobs`; the model itself does not record it.
    std::vector<StoredBlob>* stored_blobs = nullptr;
    /// Threads that one read may use, the calling one included. With more
    /// than one, blobs are decoded and hashed in parallel, and the build
    /// digest is computed on a thread of its own while the model is converted
    /// and validated; the outcome, an error included, is always that of a
    /// read on one thread.
    unsigned threads = 1;
    /// False keeps no decoded bytes: each blob is hashed as it is decoded, a
    /// zstd payload in bounded pieces, and its `Blob::bytes` stay empty; the
    /// decoded sizes are in `stored_blobs` (`decoded_size`), and the
    /// structural rules check segment ranges against them. Memory then holds
    /// the message and the model, not the decoded blobs (beside a zstd
    /// frame's window while it is decoded, at most 128 MiB). The outcome, an
    /// error included, is that of a read that keeps them, the memory budget's
    /// refusals too (a refusal to allocate aside: none is made). Payloads of
    /// the legacy zstd formats, and ones that fail to decode, are decoded
    /// whole into a buffer that is then dropped.
    bool keep_blob_bytes = true;
    /// When set, called from the calling thread only, now and then while the
    /// blobs are decoded, and once at the end of the blob step.
    ReadProgress progress;
};

}  // namespace zel_package
