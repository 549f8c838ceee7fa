#pragma once
// Little-endian words in a byte buffer: the framing's segment table and the
// magic numbers of zstd frames.

#include <bit>
#include <cstdint>
#include <cstring>

namespace zel_package::detail {

/// The 32-bit little-endian value in the four bytes at `bytes`.
template <class Byte>
    requires(sizeof(Byte) == 1)
[[nodiscard]] std::uint32_t load_le32(const Byte* bytes) noexcept {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    if constexpr (std::endian::native == std::endian::big) {
        value = std::byteswap(value);
    }
    return value;
}

}  // namespace zel_package::detail
