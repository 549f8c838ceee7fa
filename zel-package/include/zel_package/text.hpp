#pragma once
// Texts for a person: the one escaper of the project, UTF-8 checking, and the
// hexadecimal form of digests. Everything that shows a text from a package (a
// name, a diagnostic, a path) goes through `escaped`, so that no such text can
// break a line or drive a terminal.

#include "zel_package/cxx23.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "zel_package/digest.hpp"

namespace zel_package {

/// `text` on one line and harmless to a terminal: a backslash, control
/// characters (U+0000 to U+001F, U+007F and U+0080 to U+009F) as `\n`, `\r`,
/// `\t` or `\u{x}`, bytes that are not UTF-8 as `\xHH`; double quotes as `\"`
/// too when `escape_quotes` is set.
[[nodiscard]] std::string escaped(std::string_view text, bool escape_quotes = true);

/// `text` escaped and between double quotes.
[[nodiscard]] std::string quoted(std::string_view text);

/// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

/// Lower-case hexadecimal form of a digest.
[[nodiscard]] std::string to_hex(const Digest& digest);

/// A digest from 64 hexadecimal digits of either case.
[[nodiscard]] std::optional<Digest> digest_from_hex(std::string_view text);

}  // namespace zel_package
