#pragma once
// Decoding of zstd payloads into an owned buffer of bounded capacity.

#include <cstdint>
#include <expected>
#include <span>

#include "zel_package/bytes.hpp"
#include "zel_package/error.hpp"

namespace zel_package::detail {

/// Decodes every frame of `payload`, in order, into a buffer of at most
/// `capacity` bytes. A failure is `Io` carrying zstd's name for the error.
[[nodiscard]] std::expected<Bytes, PackageError> decode_zstd(std::span<const std::uint8_t> payload,
                                                             std::uint64_t capacity);

}  // namespace zel_package::detail
