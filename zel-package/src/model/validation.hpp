#pragma once
// The structural rules, without a guard of their own: Application::read runs
// them under its guard, Application::validate under another.

#include <expected>

#include "zel_package/model.hpp"

namespace zel_package::detail {

class BlobSizes;

/// The first structural rule that `app` breaks, as `Invalid`.
[[nodiscard]] std::expected<void, PackageError> validate_structure(const Application& app);
/// As above, with segment ranges checked against `blob_sizes` rather than the
/// bytes that `app` holds.
[[nodiscard]] std::expected<void, PackageError> validate_structure(const Application& app,
                                                                   const BlobSizes& blob_sizes);

}  // namespace zel_package::detail
