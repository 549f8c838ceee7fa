// The process-wide log sink. Reads are far more frequent than installs, and a
// read may run on any thread, so the sink is shared behind a mutex and copied
// out before it is called: a sink may replace itself without deadlock.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "zel_package/log.hpp"

namespace zel_package {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> installed_sink;
std::atomic<bool> sink_present{false};

}  // namespace

LogSink set_log_sink(LogSink sink) {
    auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex);
    auto previous = std::exchange(installed_sink, std::move(next));
    sink_present.store(installed_sink != nullptr, std::memory_order_release);
    return previous ? *previous : LogSink{};
}

bool log_enabled() noexcept { return sink_present.load(std::memory_order_acquire); }

void emit(LogLevel level, std::string_view target, std::span<const LogField> fields) {
    if (!log_enabled()) {
        return;
    }
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = installed_sink;
    }
    if (sink) {
        (*sink)(LogEvent{level, target, fields});
    }
}

}  // namespace zel_package
