// Fuzz target of the writer against the reader: whatever Application::read
// accepts is written with each codec policy, and reading that package back
// must give an equal Application. Anything else aborts, so that afl-fuzz
// saves the input as a crash: a package the writer refuses (but for a message
// too large to traverse, which raw copies of compressed blobs can make), one
// the reader then rejects, or one that reads back different.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zel_package/application.hpp"
#include "zel_package/writer.hpp"

namespace {

using namespace zel_package;

// As in the read target: far below the default, reached just the same.
constexpr std::uint64_t FUZZ_MEMORY_BUDGET = std::uint64_t{32} << 20;

// The fastest level: the target is the codecs' round trip, not the ratio.
constexpr int FUZZ_ZSTD_LEVEL = 1;

std::expected<Application, PackageError> read_bytes(std::span<const std::byte> bytes) {
    return Application::read(bytes, ReadOptions{.memory_budget = FUZZ_MEMORY_BUDGET});
}

[[noreturn]] void fail(std::string_view policy, std::string_view what, const PackageError* error) {
    std::fprintf(stderr, "round trip with codec policy %.*s: %.*s%s%s\n", static_cast<int>(policy.size()),
                 policy.data(), static_cast<int>(what.size()), what.data(), error != nullptr ? ": " : "",
                 error != nullptr ? error->diagnostic().c_str() : "");
    std::abort();
}

void round_trip(const Application& app, CodecPolicy codec, std::string_view policy) {
    const auto written = write_package(app, WriteOptions{.codec = codec, .level = FUZZ_ZSTD_LEVEL});
    if (!written) {
        if (written.error().is<PackageError::Capnp>()) {
            return;  // larger than a reader may traverse
        }
        fail(policy, "the writer refused what the reader accepted", &written.error());
    }
    const auto again = read_bytes(*written);
    if (!again) {
        fail(policy, "the reader rejected what the writer wrote", &again.error());
    }
    if (!(*again == app)) {
        fail(policy, "the package read back differs", nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto app = read_bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
    if (!app) {
        return 0;
    }
    round_trip(*app, CodecPolicy::Raw, "raw");
    round_trip(*app, CodecPolicy::Zstd, "zstd");
    round_trip(*app, CodecPolicy::Auto, "auto");
    return 0;
}
