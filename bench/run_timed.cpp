// Runs commands alternately and reports the median wall time and the peak
// resident memory of each: `run_timed RUNS -- CMD_A ... -- CMD_B ...`.
// Output, one line per command: "median_seconds max_rss_bytes"; then, for two
// commands or more, the median of the first's time over the second's taken
// run by run, which a machine whose speed drifts during the call moves less.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
    double seconds;
    long max_rss_kib;
};

Sample run_once(std::vector<char*>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run_timed: %s failed with status %d\n", argv[0], status);
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: run_timed RUNS -- CMD... [-- CMD...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<std::vector<char*>> commands;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            commands.emplace_back();
        } else if (!commands.empty()) {
            commands.back().push_back(argv[i]);
        }
    }
    for (auto& command : commands) {
        command.push_back(nullptr);
    }
    std::vector<std::vector<Sample>> samples(commands.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
            samples[c].push_back(run_once(commands[c]));
        }
    }
    std::vector<double> ratios;
    if (samples.size() >= 2) {
        for (int run = 0; run < runs; ++run) {
            const auto r = static_cast<std::size_t>(run);
            ratios.push_back(samples[0][r].seconds / samples[1][r].seconds);
        }
        std::sort(ratios.begin(), ratios.end());
    }
    for (auto& list : samples) {
        std::sort(list.begin(), list.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
        long peak = 0;
        for (const Sample& s : list) {
            peak = std::max(peak, s.max_rss_kib);
        }
        std::printf("%.4f %ld\n", list[list.size() / 2].seconds, peak * 1024);
    }
    if (!ratios.empty()) {
        std::printf("%.3f\n", ratios[ratios.size() / 2]);
    }
    return 0;
}
