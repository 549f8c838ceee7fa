/*
 * Worker threads claim job indexes from a shared atomic counter and record each completion, with
 * any exception, under a mutex. The calling thread waits for the indexes one by one and either
 * rethrows or takes the result, so jobs may finish in any order but are taken in sequence. The
 * core count comes from the process's affinity mask.
 */
#include "jobs.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zelpkg {

unsigned available_cores() noexcept {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // The call fails if the kernel's mask is larger than cpu_set_t; the fallback then gives at
    // least 1.
    if (::sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cores));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

void run_in_order(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job,
                  const std::function<void(std::size_t)>& take) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<char> done(count, 0);
    std::vector<std::exception_ptr> errors(count);
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            std::exception_ptr error;
            try {
                job(i);
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                // Set under the mutex together with the error, so a caller that sees done[i] also
                // sees errors[i] and what the job wrote.
                done[i] = 1;
                errors[i] = error;
            }
            finished.notify_all();
        }
    };

    std::vector<std::jthread> workers;
    const std::size_t wanted = std::min<std::size_t>(threads, count);
    for (std::size_t w = 0; wanted > 1 && w < wanted; ++w) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // as many as the system gives
        }
    }
    // Reached with one thread or job, and also when the system refused the first thread.
    if (workers.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            job(i);
            take(i);
        }
        return;
    }
    // Declared after the workers, so destroyed before them: however this
    // returns, no job starts any more, and the workers are joined once they
    // have finished the ones they hold.
    struct StopOnExit {
        std::atomic<std::size_t>& next;
        std::size_t count;
        ~StopOnExit() { next = count; }
    } stop{next, count};
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return done[i] != 0; });
        }
        if (errors[i]) {
            std::rethrow_exception(errors[i]);
        }
        take(i);
    }
}

}  // namespace zelpkg
