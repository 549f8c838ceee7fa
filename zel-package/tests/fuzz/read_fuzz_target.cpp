// Fuzz target of Application::read on a package in memory: any byte
// sequence must end in an Application or one PackageError, with no crash, no
// undefined behaviour and no leak. A read that succeeds is also validated and
// digested again, and an error is rendered, so that the code behind those is
// reached with what the reader let through.

#include <cstddef>
#include <cstdint>
#include <span>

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
