#pragma once
// Decoding of zstd payloads into an owned buffer of bounded capacity.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zel_package/bytes.hpp"
#include "zel_package/error.hpp"

namespace zel_package::detail {

/// Decodes every frame of `payload`, in order, into a buffer of at most
/// `capacity` bytes. A failure is `Io` carrying zstd's name for the error.
[[nodiscard]] std::expected<Bytes, PackageError> decode_zstd(std::span<const std::uint8_t> payload,
                                                             std::uint64_t capacity);

/// The most that the frames of `payload` can decode to, from their headers and
/// block counts alone, or nothing when a frame cannot be sized (decoding it
/// then fails too). A frame whose blocks keep to the format's block size
/// limit never decodes to more; zstd 1.5.4 also decodes run-length and
/// compressed blocks past that limit, and those frames can.
[[nodiscard]] std::optional<std::uint64_t> decoded_size_bound(std::span<const std::uint8_t> payload) noexcept;

/// True for the error of a decode that ran out of capacity.
[[nodiscard]] bool is_output_too_small(const PackageError& error);

}  // namespace zel_package::detail
