#pragma once
// The structural rules, without a guard of their own: Application::read runs
// them under its guard, Application::validate under another.

#include <expected>

#include "zel_package/application.hpp"

namespace zel_package::detail {

/// The first structural rule that `app` breaks, as `Invalid`.
[[nodiscard]] std::expected<void, PackageError> validate_structure(const Application& app);

}  // namespace zel_package::detail
