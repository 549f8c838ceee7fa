#pragma once
// The library's side of the log facade: events go out through emit().

#include <span>
#include <string_view>

#include "zel_package/log.hpp"

namespace zel_package::detail {

/// Hands the event to the installed sink, if any.
void emit(LogLevel level, std::string_view target, std::span<const LogField> fields);

}  // namespace zel_package::detail
