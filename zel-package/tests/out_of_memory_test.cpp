// The tools under an address-space limit: whatever the limit, each command
// either does its work as it does without one, or fails with its documented
// status and says that it ran out of memory, in its own words. Never a signal
// (a C++ exception thrown where nothing may throw ends the process), never a
// C++ exception's name.
//
// The limits that matter lie just below the one a command first fits in,
// where the read succeeds and the command's own work fails; that limit is
// found by bisection for each command, and the test steps down from it.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "package_builder.hpp"
#include "tool_run.hpp"

namespace zel_package {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// Small records, as the records benchmark package has, with most of them in
// the host exchange (one record of the model): a few MB of message whose
// model takes some tens of MB in a whole-model document.
testing::PackageSpec records_spec() {
    testing::PackageSpec spec;
    for (std::uint8_t i = 0; i < 4; ++i) {
        spec.blobs.push_back(testing::raw_blob(testing::pattern(4096, i)));
    }
    for (std::uint32_t id = 0; id < 1000; ++id) {
        TileImage tile{.physical_tile = id, .entry_point = 0x4C000, .command_address = 0x4C040,
                       .diagnostic_address = 0x4C080};
        for (std::uint32_t s = 0; s < 8; ++s) {
            tile.segments.push_back(Segment{.address = 0x4C000 + s * 0x8000, .memory_size = 0x8000,
                                            .blob = s % 4, .blob_offset = 0, .file_size = 4096, .flags = s});
        }
        spec.model.tiles.push_back(std::move(tile));
    }
    for (std::uint32_t b = 0; b < 1000; ++b) {
        Binding binding{.name = "tensor_" + std::to_string(b), .dtype = "f32", .shape = {4, 16, 16}};
        for (std::uint32_t s = 0; s < 20; ++s) {
            binding.slices.push_back(RegionSlice{.tile = (b * 20 + s) % 1000, .tile_address = 0x80000 + s * 0x100,
                                                 .file_offset = std::uint64_t{s} * 0x100, .size = 0x100});
        }
        (b % 2 == 0 ? spec.model.inputs : spec.model.outputs).push_back(std::move(binding));
    }
    HostExchange& host = spec.model.host_exchange;
    for (std::uint32_t page = 0; page < 64; ++page) {
        host.pages.push_back(HostPage{page, 1 << 20});
        host.attach_order.push_back(page);
    }
    for (std::uint32_t c = 0; c < 3000; ++c) {
        HostCall call{.name = "call_" + std::to_string(c), .command = c, .phases = 1};
        for (std::uint32_t s = 0; s < 24; ++s) {
            const HostSlice slice{c % 64, std::uint64_t{s} * 0x400, std::uint64_t{s} * 0x400, 0x400};
            (s % 2 == 0 ? call.inputs : call.outputs).push_back(slice);
        }
        host.calls.push_back(std::move(call));
    }
    return spec;
}

// A few MB of random payload in raw blobs, which a tile loads.
testing::PackageSpec raw_spec() {
    testing::PackageSpec spec;
    std::mt19937_64 random(1);
    for (int i = 0; i < 4; ++i) {
        testing::ByteVector bytes(MIB);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        spec.blobs.push_back(testing::raw_blob(std::move(bytes)));
    }
    for (std::uint32_t id = 0; id < 64; ++id) {
        TileImage tile{.physical_tile = id, .entry_point = 0x4C000, .command_address = 0x4C040,
                       .diagnostic_address = 0x4C080};
        for (std::uint32_t s = 0; s < 2; ++s) {
            tile.segments.push_back(Segment{.address = 0x4C000 + s * 0x20000, .memory_size = 0x20000,
                                            .blob = (id + s) % 4, .blob_offset = 0, .file_size = 0x20000,
                                            .flags = s});
        }
        spec.model.tiles.push_back(std::move(tile));
    }
    return spec;
}

struct Consumer {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    int failure_status;  ///< the documented status of a failed package
};

class OutOfMemory : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (UNDER_ADDRESS_SANITIZER) {
            GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front";
        }
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    std::string write_package(const testing::PackageSpec& spec, const std::string& name) const {
        const auto bytes = testing::build_package(spec);
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

    // Runs `consumer` under `limit` bytes of address space and holds what it
    // did to its contract; true when it succeeded.
    bool run_holds(const Consumer& consumer, std::uint64_t limit, const testing::ToolRun& unlimited) {
        const testing::ToolRun run = testing::run_tool(consumer.program, consumer.args, {.address_space_limit = limit});
        const std::string where = consumer.name + " under " + std::to_string(limit / KIB) + " KiB";
        EXPECT_GE(run.status, 0) << where << ": ended by signal " << -run.status << "\n" << run.err;
        if (run.status == 0) {
            EXPECT_EQ(run.out, unlimited.out) << where;
            return true;
        }
        const std::string said = run.out + run.err;
        EXPECT_EQ(run.status, consumer.failure_status) << where << "\n" << said;
        EXPECT_NE(said.find("out of memory"), std::string::npos) << where << "\n" << said;
        for (const char* word : {"bad_alloc", "internal error", "terminate"}) {
            EXPECT_EQ(said.find(word), std::string::npos) << where << "\n" << said;
        }
        return false;
    }

    std::filesystem::path directory_ = std::filesystem::temp_directory_path() /
                                       ("out_of_memory_test." + std::to_string(::getpid()));
};

TEST_P(OutOfMemory, EveryConsumerSucceedsOrSaysItRanOutOfMemory) {
    const bool records = std::string(GetParam()) == "records";
    const std::string package = write_package(records ? records_spec() : raw_spec(), "package.zel");
    const std::string other = path("other.zel");
    std::filesystem::copy_file(package, other);
    {
        // The model with its blob files, for pack.
        const auto json = testing::run_tool(ZELPKG_PATH, {"json", package, "--blobs", path("blobs")});
        ASSERT_EQ(json.status, 0) << json.err;
        std::ofstream(path("model.json")) << json.out;
    }
    const std::string tile = records ? "999" : "63";
    const std::vector<Consumer> consumers = {
        {"segment_map", SEGMENT_MAP_PATH, {package}, 101},
        {"verify", ZELPKG_PATH, {"verify", package}, 1},
        {"verify -j 2", ZELPKG_PATH, {"verify", "-j", "2", package}, 1},
        {"info", ZELPKG_PATH, {"info", package}, 1},
        {"json", ZELPKG_PATH, {"json", package}, 1},
        {"image", ZELPKG_PATH, {"image", package, "--tile", tile, "-o", path("tile.bin")}, 1},
        {"map", ZELPKG_PATH, {"map", package, "-o", path("map.svg")}, 1},
        {"report", ZELPKG_PATH, {"report", package, "-o", path("report.html")}, 1},
        {"diff", ZELPKG_PATH, {"diff", package, other}, 2},
        {"diff --memory", ZELPKG_PATH, {"diff", "--memory", package, other}, 2},
        {"pack", ZELPKG_PATH, {"pack", path("model.json"), "--blobs", path("blobs"), "-o", path("packed.zel")}, 1},
    };
    for (const Consumer& consumer : consumers) {
        const testing::ToolRun unlimited = testing::run_tool(consumer.program, consumer.args);
        ASSERT_EQ(unlimited.status, 0) << consumer.name << "\n" << unlimited.err;
        // The smallest limit it fits in, to a MiB: between one that no
        // process starts in and one that holds everything.
        std::uint64_t fails = 16 * MIB;
        std::uint64_t fits = 144 * MIB;
        ASSERT_TRUE(run_holds(consumer, fits, unlimited)) << consumer.name;
        while (fits - fails > MIB) {
            const std::uint64_t middle = fails + (fits - fails) / 2;
            (run_holds(consumer, middle, unlimited) ? fits : fails) = middle;
        }
        // The command's own work fails in the last MiBs below it, after a read
        // that fits: step through them finely, and a few coarsely below.
        for (const std::uint64_t below : {256 * KIB, 512 * KIB, MIB, 2 * MIB, 4 * MIB}) {
            static_cast<void>(run_holds(consumer, fits - below, unlimited));
        }
        static_cast<void>(run_holds(consumer, fits + MIB, unlimited));
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, OutOfMemory, ::testing::Values("records", "raw"),
                         [](const auto& shape) { return std::string(shape.param); });

}  // namespace
}  // namespace zel_package
