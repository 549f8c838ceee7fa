#pragma once
// A progress line on standard error for long work, shown only when standard
// error is a terminal: "zelpkg: reading big.zel 42%", rewritten in place and
// erased when the work ends. Small work (below MIN_PROGRESS_BYTES) shows none.

#include <cstdint>
#include <string>

namespace zelpkg {

/// Inputs and outputs smaller than this finish before a line would help.
inline constexpr std::uint64_t MIN_PROGRESS_BYTES = std::uint64_t{8} << 20;

/// Shows no progress line from now on: jobs that run side by side would draw
/// their lines over one another.
void hide_progress() noexcept;

class Progress {
public:
    /// A line for `what` (such as "reading big.zel") over `total` units.
    Progress(std::string what, std::uint64_t total, std::uint64_t total_bytes);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    /// `done` of the total units are done.
    void update(std::uint64_t done);
    /// Erases the line, before output that goes to the same terminal; the
    /// next update draws it again.
    void clear();

private:
    std::string what_;
    std::uint64_t total_;
    bool shown_;
    int percent_ = -1;
};

}  // namespace zelpkg
