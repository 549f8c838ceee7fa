#pragma once
// Turning wire texts into owned UTF-8 strings.

#include <capnp/blob.h>

#include <expected>
#include <string>
#include <string_view>

#include "zel_package/error.hpp"

namespace zel_package::detail {

/// Checks that `bytes` are well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF); the error tells where the first bad byte stands.
[[nodiscard]] std::expected<void, PackageError> check_utf8(std::string_view bytes) noexcept;

/// Copies a wire text into an owned string after checking it is UTF-8.
[[nodiscard]] std::expected<std::string, PackageError> to_text(capnp::Text::Reader text);

}  // namespace zel_package::detail
