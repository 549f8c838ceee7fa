// Times Application::read_file of one package, RUNS times in this process,
// on THREADS threads, and prints the median in seconds: the C++ side of
// bench/python.py, and bench/run's two-thread read.
//   read_file PACKAGE [RUNS] [THREADS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "zel_package/application.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_file PACKAGE [RUNS] [THREADS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    zel_package::ReadOptions options;
    options.threads = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 1U;
    std::vector<double> seconds;
    // The last model is not freed: like a compiler driver, the process ends
    // without taking apart what it built, and the system takes it back whole.
    static auto* const last = new std::optional<zel_package::Application>;
    for (int i = 0; i < runs; ++i) {
        last->reset();
        const auto start = std::chrono::steady_clock::now();
        auto app = zel_package::Application::read_file(argv[1], options);
        const auto end = std::chrono::steady_clock::now();
        if (!app) {
            std::fprintf(stderr, "read_file: %s\n", app.error().diagnostic().c_str());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(end - start).count());
        *last = std::move(*app);
    }
    std::nth_element(seconds.begin(), seconds.begin() + runs / 2, seconds.end());
    std::printf("%.6f\n", seconds[static_cast<std::size_t>(runs / 2)]);
    return 0;
}
