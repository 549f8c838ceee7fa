#pragma once
// What decoding blobs feeds: how many bytes have come out, on every thread.
// The read's callback is called from the thread that made it only, and only
// when its figure has moved by a 1/1024th of the total, or at the end.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "zel_package/read.hpp"

namespace zel_package::detail {

class DecodeProgress {
public:
    DecodeProgress(const ReadProgress& callback, std::uint64_t total)
        : callback_(callback ? &callback : nullptr), total_(total), owner_(std::this_thread::get_id()) {}

    [[nodiscard]] bool wanted() const noexcept { return callback_ != nullptr; }

    void add(std::uint64_t bytes) {
        if (callback_ == nullptr) {
            return;
        }
        done_.fetch_add(bytes, std::memory_order_relaxed);
        if (std::this_thread::get_id() == owner_) {
            report(false);
        }
    }

    /// Reports the figure now, at the end: all of the total when `finished`.
    void report(bool finished) {
        if (callback_ == nullptr) {
            return;
        }
        const std::uint64_t done = finished ? total_ : std::min(done_.load(std::memory_order_relaxed), total_);
        if (finished || done - reported_ >= std::max<std::uint64_t>(total_ / 1024, 1)) {
            reported_ = done;
            (*callback_)(done, total_);
        }
    }

private:
    const ReadProgress* callback_;
    std::uint64_t total_;
    std::thread::id owner_;
    std::atomic<std::uint64_t> done_{0};
    std::uint64_t reported_ = 0;
};

}  // namespace zel_package::detail
