#pragma once
// How a package stores its blobs, apart from what they hold: each payload's
// codec and stored size, which a read reports (ReadOptions::stored_blobs) and
// read_stored_blobs reads without decoding anything. Two packages with equal
// models can differ here alone (raw against zstd, another compression level),
// which `zelpkg diff` reports.

#include "zel_package/cxx23.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zel_package/digest.hpp"
#include "zel_package/error.hpp"

namespace zel_package {

/// How a blob's payload is stored in a package.
enum class BlobCodec : std::uint8_t { Raw, Zstd };

/// A blob as its package stores it: its digest, the codec, the payload's size
/// and the size of its decoded bytes. A read fills `decoded_size` whether or
/// not it keeps the bytes; read_stored_blobs, which decodes nothing, leaves it 0.
struct StoredBlob {
    Digest digest{};
    BlobCodec codec = BlobCodec::Raw;
    std::uint64_t stored_size = 0;
    std::uint64_t decoded_size = 0;
    bool operator==(const StoredBlob&) const = default;
};

/// The stored form of every blob of the package at `path`, in wire order. A
/// light read: the message is framed under the usual limits and its blob list
/// walked; nothing is decoded, hashed or validated.
[[nodiscard]] std::expected<std::vector<StoredBlob>, PackageError> read_stored_blobs(
    const std::filesystem::path& path);

}  // namespace zel_package
