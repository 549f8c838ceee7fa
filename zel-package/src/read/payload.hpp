#pragma once
// One blob's payload, decoded and hashed: raw bytes copied, a zstd payload
// decoded into a reservation that the read's memory budget admits first.
// Neither the declared sizes nor the frames' own sizes are trusted:
// run-length blocks let a 64 MiB message describe terabytes. So a zstd
// payload is given the smaller of its declared size and what its frames can
// decode to at most. A read that keeps no decoded bytes hashes a payload in
// pieces instead, with the outcome of a read that keeps them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "application.capnp.h"
#include "codec/zstd_decoder.hpp"
#include "read/decode_progress.hpp"
#include "read/memory_budget.hpp"
#include "zel_package/read.hpp"

namespace zel_package::detail {

/// Decoded bytes and their place in the read's quota.
struct LeasedBytes {
    Bytes bytes;
    QuotaLease lease;
};

/// One blob as the blob step takes it: its digest, its decoded size, and its
/// bytes when the read keeps them, with their place in the quota, which the
/// blob step keeps when it takes the blob.
struct DecodedBlob {
    Bytes bytes;
    std::uint64_t size = 0;
    Digest digest{};
    QuotaLease held;
};

/// How one read takes its blobs: whether it keeps their bytes, and where
/// decoding is reported.
struct BlobMode {
    bool keep_bytes = true;
    DecodeProgress* progress = nullptr;
};

/// The zstd decoder of a read, made at its first zstd blob and kept for the
/// rest: setting one up costs more than decoding a small frame.
class LazyDecoder {
public:
    [[nodiscard]] std::expected<ZstdDecoder*, PackageError> get() {
        if (!decoder_) {
            auto created = ZstdDecoder::create();
            if (!created) {
                return std::unexpected(zstd_error(created.error()));
            }
            decoder_.emplace(std::move(*created));
        }
        return &*decoder_;
    }

private:
    std::optional<ZstdDecoder> decoder_;
};

[[nodiscard]] inline std::span<const std::uint8_t> view_of(capnp::Data::Reader data) {
    return {data.begin(), data.size()};
}

/// The codec accessor yields an enumerant for any stored value; a value
/// outside the enum is the schema's range error.
[[nodiscard]] std::expected<wire::BlobCodec, PackageError> read_codec(wire::Blob::Reader blob);

/// Decodes and hashes one payload; the budget is charged with the decoded
/// size, which is what a read that keeps the bytes keeps.
[[nodiscard]] std::expected<DecodedBlob, PackageError> decode_payload(wire::BlobCodec codec,
                                                                      std::span<const std::uint8_t> stored,
                                                                      std::uint64_t declared, MemoryBudget& budget,
                                                                      LazyDecoder& zstd, const BlobMode& mode);

}  // namespace zel_package::detail
