#pragma once
// Texts from a package placed in SVG and HTML: first made one harmless line
// by the project's escaper, then with XML's five special characters as
// entities, so that no name can end an attribute or open an element.

#include <string>
#include <string_view>

#include "zel_package/text.hpp"

namespace zelpkg {

/// `text` for XML or HTML content and attribute values.
[[nodiscard]] inline std::string xml_text(std::string_view text) {
    const std::string line = zel_package::escaped(text, false);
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

}  // namespace zelpkg
