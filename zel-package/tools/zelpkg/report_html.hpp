#pragma once
// zelpkg report: one self-contained HTML file about a package. The model is
// embedded once, as JSON in a script element; the page's own script draws the
// occupancy overview, the band view of tiles and the tables from it, and
// builds only the rows and bands that are on screen, so that a package of
// 100,000 tiles stays usable.

#include <filesystem>
#include <string>

#include "tool.hpp"
#include "zel_package/layout_check.hpp"

namespace zelpkg {

/// The data of the report: the model's records as rows whose columns come
/// from the record descriptions, with the occupancy of each tile and, for a
/// package read without verification (`verified` false), the rule each
/// element in `violations` breaks and the first rule that the package breaks.
[[nodiscard]] std::string report_data_json(const zel_package::Application& app,
                                           const std::filesystem::path& package, bool verified,
                                           const zel_package::LayoutViolations& violations);

/// The whole HTML document.
[[nodiscard]] std::string report_html(const zel_package::Application& app, const std::filesystem::path& package,
                                      bool verified, const zel_package::LayoutViolations& violations);

}  // namespace zelpkg
