#pragma once
// How a package stores its blobs, apart from what they hold: each payload's
// codec and stored size. Two packages with equal models can differ here alone
// (raw against zstd, another compression level), which `zelpkg diff` reports.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zel_package/application.hpp"
#include "zel_package/error.hpp"

namespace zel_package {

/// How a blob's payload is stored.
enum class BlobCodec : std::uint8_t { Raw, Zstd };

/// The stored form of one blob.
struct StoredBlob {
    Digest digest{};                 ///< as stored; a light read does not check it
    BlobCodec codec = BlobCodec::Raw;
    std::uint64_t stored_size = 0;   ///< bytes of the payload in the message
    bool operator==(const StoredBlob&) const = default;
};

/// The stored form of every blob of the package at `path`, in wire order. A
/// light read: the message is framed under the usual limits and its blob list
/// walked; nothing is decoded, hashed or validated.
[[nodiscard]] std::expected<std::vector<StoredBlob>, PackageError> read_stored_blobs(
    const std::filesystem::path& path);

}  // namespace zel_package
