#pragma once
// Texts from a package placed in SVG and HTML: first made one harmless line
// by the project's escaper, then with XML's five special characters as
// entities, so that no name can end an attribute or open an element.

#include <string>
#include <string_view>

#include "zel_package/text.hpp"

namespace zelpkg {

namespace detail {
inline std::string with_entities(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace detail

/// `text` for XML or HTML content and attribute values.
[[nodiscard]] inline std::string xml_text(std::string_view text) {
    return detail::with_entities(zel_package::escaped(text, false));
}

/// `text` between double quotes, as `zel_package::quoted` makes it, for XML or HTML.
[[nodiscard]] inline std::string xml_quoted(std::string_view text) {
    return detail::with_entities(zel_package::quoted(text));
}

}  // namespace zelpkg
