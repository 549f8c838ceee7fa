#pragma once
// Runs independent jobs on several threads while their results are taken in
// the order of the jobs, so that a command's output reads as if one thread had
// done them one after another.

#include <cstddef>
#include <functional>

namespace zelpkg {

/// The threads that `-j` gives by default: one for each core the process may use.
[[nodiscard]] unsigned available_cores() noexcept;

/// Runs `job(i)` for each i below `count` on up to `threads` threads, and
/// calls `take(i)` on the calling thread in the order of i, each once its job
/// and all before it are done. `job` keeps its result where `take` finds it.
/// With one thread, or one job, no thread is started: each job runs and is
/// taken in turn. An exception from a job is thrown from here when its turn
/// comes; the jobs still running are finished first, and no later one starts.
void run_in_order(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job,
                  const std::function<void(std::size_t)>& take);

}  // namespace zelpkg
