#pragma once
// How zelpkg writes numbers for people, the same in every command: sizes in
// units with the exact count, addresses in hexadecimal, configuration values
// at the register's full width, ratios as `zstd -l` shows them; and how a
// number given on the command line is read.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zel_package/fields.hpp"

namespace zelpkg {

/// "640 bytes", "1 byte", "1.5 MiB (1572864 bytes)".
[[nodiscard]] inline std::string size_text(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 6> UNITS{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return fmt::format("{} byte{}", bytes, bytes == 1 ? "" : "s");
    }
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {} ({} bytes)", value, UNITS[unit], bytes);
}

/// Decoded bytes per stored byte, "-" for nothing stored.
[[nodiscard]] inline std::string ratio_text(std::uint64_t decoded, std::uint64_t stored) {
    return stored == 0 ? "-" : fmt::format("{:.3f}", static_cast<double>(decoded) / static_cast<double>(stored));
}

/// "0x4c000".
[[nodiscard]] inline std::string address_text(std::uint64_t value) { return fmt::format("0x{:x}", value); }

/// A number in a field's notation: "311296", "0x4c000", or a 32-bit register
/// value at its full width, "0x0000abcd".
[[nodiscard]] inline std::string notation_text(std::uint64_t value, zel_package::Notation notation) {
    switch (notation) {
    case zel_package::Notation::Hex:
        return address_text(value);
    case zel_package::Notation::Register:
        return fmt::format("0x{:08x}", value);
    case zel_package::Notation::Decimal:
        break;
    }
    return fmt::format("{}", value);
}

/// Digits only, decimal or after 0x hexadecimal, up to `limit`.
[[nodiscard]] inline std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t limit) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit) {
        return std::nullopt;
    }
    return value;
}

}  // namespace zelpkg
