#pragma once
// The SHA-256 digest by which a package names its blobs and its build.

#include <array>
#include <cstdint>

namespace zel_package {

/// A SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

}  // namespace zel_package
