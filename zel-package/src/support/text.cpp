// UTF-8 validation by the well-formed byte sequences of Unicode (table 3-7):
// the second byte's range depends on the lead byte, which rules out overlong
// forms, surrogates and values above U+10FFFF without decoding.
//
// Kept by hand rather than utfcpp's utf8::find_invalid: the error must say how
// long the invalid sequence is, or that the text ends inside one, which
// find_invalid does not tell; and the texts of a package are short names,
// where this check is faster (the 72,000 names and dtypes of the benchmark's
// records package: 0.23 ms against 0.42 ms; on 64 MiB of long mixed text
// utfcpp is ahead, 128 ms against 149 ms).

#include "support/utf8_text.hpp"

#include <fmt/format.h>
#include <kj/encoding.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "zel_package/text.hpp"

namespace zel_package::detail {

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

namespace zel_package {
namespace {

// Length of the well-formed sequence that starts at `at`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const detail::SequenceRule rule = detail::rule_for(data[at]);
    if (rule.length <= 1 || text.size() - at < rule.length) {
        return rule.length;
    }
    if (data[at + 1] < rule.second_low || data[at + 1] > rule.second_high) {
        return 0;
    }
    for (std::size_t i = 2; i < rule.length; ++i) {
        if (!detail::is_continuation(data[at + i])) {
            return 0;
        }
    }
    return rule.length;
}

void append_control(std::string& out, std::uint32_t code_point) {
    switch (code_point) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
    }
}

}  // namespace

std::string escaped(std::string_view text, bool escape_quotes) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        std::size_t length = sequence_length(text, at);
        if (length == 0 || at + length > text.size()) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
            ++at;
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) {
            append_control(out, byte);
        } else if (byte == '\\' || (escape_quotes && byte == '"')) {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == 0xC2 && static_cast<std::uint8_t>(text[at + 1]) < 0xA0) {
            // U+0080 to U+009F: C1 controls; U+009B alone starts a terminal escape sequence.
            append_control(out, static_cast<std::uint8_t>(text[at + 1]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string quoted(std::string_view text) { return '"' + escaped(text, true) + '"'; }

bool is_utf8(std::string_view text) noexcept { return detail::check_utf8(text).has_value(); }

std::string to_hex(const Digest& digest) {
    const kj::String text = kj::encodeHex(kj::arrayPtr(digest.data(), digest.size()));
    return std::string(text.cStr(), text.size());
}

std::optional<Digest> digest_from_hex(std::string_view text) {
    Digest digest{};
    if (text.size() != digest.size() * 2) {
        return std::nullopt;
    }
    const auto decoded = kj::decodeHex(kj::ArrayPtr<const char>(text.data(), text.size()));
    if (decoded.hadErrors || decoded.size() != digest.size()) {
        return std::nullopt;
    }
    std::copy(decoded.begin(), decoded.end(), digest.begin());
    return digest;
}

}  // namespace zel_package
