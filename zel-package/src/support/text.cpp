// UTF-8 validation by the well-formed byte sequences of Unicode (table 3-7):
// the second byte's range depends on the lead byte, which rules out overlong
// forms, surrogates and values above U+10FFFF without decoding.

#include "support/text.hpp"

#include <cstdint>
#include <cstring>

namespace zel_package::detail {
namespace {

struct SequenceRule {
    std::uint8_t length;       // 0 for a byte that cannot lead a sequence
    std::uint8_t second_low;   // allowed range of the second byte
    std::uint8_t second_high;
};

constexpr SequenceRule rule_for(std::uint8_t lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead < 0xC2) return {0, 0, 0};
    if (lead < 0xE0) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead < 0xF0) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead < 0xF4) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Skips whole words of ASCII at once; most texts in a package are ASCII names.
std::size_t ascii_prefix(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            break;
        }
        at += 8;
    }
    return at;
}

}  // namespace

std::expected<void, PackageError> check_utf8(std::string_view text) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = ascii_prefix(data, size);
    while (at < size) {
        const SequenceRule rule = rule_for(data[at]);
        if (rule.length == 1) {
            ++at;
            continue;
        }
        if (rule.length == 0) {
            return std::unexpected(PackageError::Utf8{at, std::uint8_t{1}});
        }
        // The invalid sequence is as long as the valid prefix of it, at least one byte.
        std::uint8_t valid = 1;
        if (at + 1 < size && data[at + 1] >= rule.second_low && data[at + 1] <= rule.second_high) {
            valid = 2;
            while (valid < rule.length && at + valid < size && is_continuation(data[at + valid])) {
                ++valid;
            }
        }
        if (valid == rule.length) {
            at += rule.length;
            continue;
        }
        if (at + valid == size) {
            return std::unexpected(PackageError::Utf8{at, std::nullopt});
        }
        return std::unexpected(PackageError::Utf8{at, valid});
    }
    return {};
}

std::expected<std::string, PackageError> to_text(capnp::Text::Reader text) {
    const std::string_view bytes(text.begin(), text.size());
    if (auto checked = check_utf8(bytes); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::string(bytes);
}

}  // namespace zel_package::detail
