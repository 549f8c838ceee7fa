#pragma once
// Blob payloads as they will be stored under a codec policy.

#include <cstdint>
#include <expected>
#include <vector>

#include "application.capnp.h"
#include "zel_package/writer.hpp"

namespace zel_package::detail {

/// A blob's payload as it will be stored: compressed bytes, or none for raw.
struct EncodedBlob {
    wire::BlobCodec codec = wire::BlobCodec::RAW;
    std::vector<std::uint8_t> compressed;
};

/// Each blob's stored form; a zstd level outside the accepted range is `Invalid`.
[[nodiscard]] std::expected<std::vector<EncodedBlob>, PackageError> encode_blobs(std::span<const Blob> blobs,
                                                                                 const WriteOptions& options);

}  // namespace zel_package::detail
