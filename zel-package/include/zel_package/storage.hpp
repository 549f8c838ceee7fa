#pragma once
// How a package stores its blobs, apart from what they hold: each payload's
// codec and stored size (StoredBlob, in application.hpp), read without
// decoding anything. Two packages with equal models can differ here alone
// (raw against zstd, another compression level), which `zelpkg diff` reports.

#include "zel_package/cxx23.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zel_package/application.hpp"
#include "zel_package/error.hpp"

namespace zel_package {

/// The stored form of every blob of the package at `path`, in wire order. A
/// light read: the message is framed under the usual limits and its blob list
/// walked; nothing is decoded, hashed or validated.
[[nodiscard]] std::expected<std::vector<StoredBlob>, PackageError> read_stored_blobs(
    const std::filesystem::path& path);

}  // namespace zel_package
