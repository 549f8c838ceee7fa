#pragma once
// The result of a check: nothing, or the first error; and the shorthand for a
// rule of the library's own that fails with its fixed text.

#include <expected>
#include <string>

#include "zel_package/error.hpp"

namespace zel_package::detail {

using Outcome = std::expected<void, PackageError>;

[[nodiscard]] inline Outcome fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

}  // namespace zel_package::detail
