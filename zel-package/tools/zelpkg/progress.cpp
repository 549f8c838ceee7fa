/*
 * Keeps one percentage line on standard error, rewritten in place. The constructor decides once
 * whether the line may appear; update and clear then share percent_, where -1 means that nothing
 * is on screen.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

namespace zelpkg {
namespace {
std::atomic<bool> progress_hidden{false};
}  // namespace

void hide_progress() noexcept { progress_hidden = true; }

Progress::Progress(std::string what, std::uint64_t total, std::uint64_t total_bytes)
    : what_(std::move(what)),
      total_(total),
      shown_(total_bytes >= MIN_PROGRESS_BYTES && !progress_hidden && ::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { clear(); }

void Progress::clear() {
    if (shown_ && percent_ >= 0) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        percent_ = -1;
    }
}

void Progress::update(std::uint64_t done) {
    if (!shown_ || total_ == 0) {
        return;
    }
    // Capping done at the total keeps the result within 100: 5 of 4 units gives 4 * 100 / 4 = 100.
    const int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
    if (percent == percent_) {
        return;
    }
    percent_ = percent;
    std::fprintf(stderr, "\rzelpkg: %s %d%%", what_.c_str(), percent);
    std::fflush(stderr);
}

}  // namespace zelpkg
