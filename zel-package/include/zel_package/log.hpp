#pragma once
// A small structured-event facade. The library emits events with a level, a
// target and named fields; one optional process-wide sink receives them. None
// is installed by default, so events are dropped unless a program asks.

#include "zel_package/cxx23.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

namespace zel_package {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

/// One named field of an event: a text or an unsigned number.
struct LogField {
    std::string_view name;
    std::variant<std::string_view, std::uint64_t> value;
};

/// An event as the sink sees it; the views are valid only during the call.
struct LogEvent {
    LogLevel level;
    std::string_view target;
    std::span<const LogField> fields;
};

using LogSink = std::function<void(const LogEvent&)>;

/// Installs `sink` as the process-wide sink (an empty one removes it) and returns the previous one.
LogSink set_log_sink(LogSink sink);

/// True when a sink is installed, so that callers can skip forming an event.
[[nodiscard]] bool log_enabled() noexcept;

}  // namespace zel_package
