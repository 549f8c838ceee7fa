// Fuzz target of Application::read on a package in memory: any byte
// sequence must end in an Application or one PackageError, with no crash, no
// undefined behaviour and no leak. A read that succeeds is also validated and
// digested again, and an error is rendered, so that the code behind those is
// reached with what the reader let through. A second read, on two threads and
// keeping no blob bytes, must come to the same outcome: the same error, or the
// same blobs by digest and decoded size; any difference aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zel_package/application.hpp"

namespace {

// Far below the default of half the machine's memory: frames that honestly
// expand 32768 times would otherwise spend each execution writing gigabytes,
// and the budget's refusals are reached just the same.
constexpr std::uint64_t FUZZ_MEMORY_BUDGET = std::uint64_t{32} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::span(reinterpret_cast<const std::byte*>(data), size);
    const auto app = zel_package::Application::read(bytes, zel_package::ReadOptions{.memory_budget = FUZZ_MEMORY_BUDGET});
    std::vector<zel_package::StoredBlob> stored;
    const auto hashed = zel_package::Application::read(
        bytes, zel_package::ReadOptions{.memory_budget = FUZZ_MEMORY_BUDGET, .stored_blobs = &stored,
                                        .threads = 2, .keep_blob_bytes = false});
    if (app.has_value() != hashed.has_value() || (!app && app.error() != hashed.error())) {
        std::abort();
    }
    if (app) {
        if (hashed->blobs.size() != app->blobs.size() || stored.size() != app->blobs.size()) {
            std::abort();
        }
        for (std::size_t i = 0; i < app->blobs.size(); ++i) {
            if (hashed->blobs[i].digest != app->blobs[i].digest || !hashed->blobs[i].bytes.empty() ||
                stored[i].decoded_size != app->blobs[i].bytes.size()) {
                std::abort();
            }
        }
    }
    if (!app) {
        (void)app.error().diagnostic();
        return 0;
    }
    (void)app->validate();
    (void)app->build_digest();
    for (const zel_package::Blob& blob : app->blobs) {
        (void)app->find_blob(blob.digest);
    }
    return 0;
}
