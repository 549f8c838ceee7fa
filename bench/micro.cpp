// Microbenchmarks of validate and build_digest on the records shape: the two
// passes over the model that grow with the number of records.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "zel_package/application.hpp"

namespace {

// The package is read on the first call and the one model is shared by both benchmarks. Each calls
// this before its timed loop, so loading stays out of the timings.
const zel_package::Application& records_application() {
    static const zel_package::Application app = [] {
        const char* path = std::getenv("ZEL_RECORDS_PACKAGE");
        auto file = zel_package::FileStream::open(path != nullptr ? path : "build/bench/records.zel");
        if (!file) {
            std::fprintf(stderr, "micro: set ZEL_RECORDS_PACKAGE to a records package\n");
            std::exit(2);
        }
        auto read = zel_package::Application::read(std::make_unique<zel_package::FileStream>(std::move(*file)));
        if (!read) {
            std::fprintf(stderr, "micro: %s\n", read.error().diagnostic().c_str());
            std::exit(1);
        }
        // Dereferencing gives an lvalue, so without the move the whole model would be copied.
        return std::move(*read);
    }();
    return app;
}

// Slices, blobs and entry points are left out, so rates compare only between runs on the same
// package. The full-size records shape gives 100,000 tiles + 800,000 segments + 30,000 bindings +
// 12,000 calls = 942,000.
std::size_t record_count(const zel_package::Application& app) {
    std::size_t count = app.tiles.size() + app.inputs.size() + app.outputs.size() + app.weights.size() +
                        app.host_exchange.calls.size();
    for (const auto& tile : app.tiles) {
        count += tile.segments.size();
    }
    return count;
}

void validate(benchmark::State& state) {
    const auto& app = records_application();
    for (auto _ : state) {
        // Keeps the compiler from dropping a call whose result is otherwise unused.
        benchmark::DoNotOptimize(app.validate());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(record_count(app)));
}
BENCHMARK(validate)->Unit(benchmark::kMillisecond);

void build_digest(benchmark::State& state) {
    const auto& app = records_application();
    for (auto _ : state) {
        benchmark::DoNotOptimize(app.build_digest());
    }
    // Uses the same count as validate, so the two items-per-second figures compare directly.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(record_count(app)));
}
BENCHMARK(build_digest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
