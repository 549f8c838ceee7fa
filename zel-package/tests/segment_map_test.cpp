// The segment_map tool run as a process: its exact lines, and one diagnostic
// with status 101 for every failure, a failed write to standard output included.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "package_builder.hpp"
#include "tool_run.hpp"

namespace zel_package {
namespace {

using testing::Stdout;
using testing::ToolRun;

// Runs the segment_map tool as a separate process and checks its exit status, standard output and
// standard error. The fixture writes packages built from specs into a directory of its own, and
// their paths go to the tool as arguments, or as its standard input. Successful runs must match
// the expected text exactly; failing ones must give status 101 and a single line on standard
// error.
ToolRun run_segment_map(const std::vector<std::string>& args, const testing::ToolOptions& options = {}) {
    return testing::run_tool(SEGMENT_MAP_PATH, args, options);
}

// Shorthand for runs in which only the destination of standard output differs from the defaults.
ToolRun run_segment_map(const std::vector<std::string>& args, Stdout mode) {
    return run_segment_map(args, testing::ToolOptions{.stdout_mode = mode});
}

// gtest makes a new fixture object for each test, so the file counter starts at 0 each time, and
// the directory is created before the test body and removed after it, even when the body fails.
class SegmentMap : public ::testing::Test {
protected:
    std::string write_package(const testing::PackageSpec& spec) {
        const auto bytes = testing::build_package(spec);
        // The counter keeps several packages of one test apart: package0.zel, then package1.zel.
        const std::string path = (directory_ / ("package" + std::to_string(count_++) + ".zel")).string();
        // The stream closes when the function returns, so the bytes are written out before the
        // caller can start the tool on the path.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void SetUp() override { std::filesystem::create_directories(directory_); }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The process id keeps test processes that run at the same time from removing each other's
    // files.
    std::filesystem::path directory_ = std::filesystem::temp_directory_path() /
                                       ("segment_map_test." + std::to_string(::getpid()));
    int count_ = 0;
};

// A range ends at address plus memory size, not file size: 0x4c000 + 256 is 0x4c100, although the
// file holds only 200 bytes. Addresses are in hex, sizes in decimal.
const char* const SAMPLE_OUTPUT =
    "tile 3\n"
    "  0x4c000..0x4c100 file=200 memory=256\n"
    "  0x4d000..0x4e000 file=256 memory=4096\n"
    "tile 4\n"
    "host pages=1 command=0 calls=1 outputs=1\n";

TEST_F(SegmentMap, PrintsTheFirstTwoTilesAndTheSummary) {
    const std::string path = write_package(testing::sample_spec());
    const ToolRun run = run_segment_map({path, "ignored-second-argument"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, SAMPLE_OUTPUT);
    EXPECT_EQ(run.err, "");
}

TEST_F(SegmentMap, ShowsOnlyTheFirstTwoTilesButCountsEverything) {
    testing::PackageSpec spec;
    spec.blobs = {testing::raw_blob(testing::pattern(64))};
    Application& app = spec.model;
    // Ids and addresses are out of order on purpose: tiles 40 and 2 must be shown because they
    // come first, not because of their ids. 0xe0000 + 0x8000 gives 0xe8000, and a segment of no
    // memory prints the same start and end.
    app.tiles = {
        TileImage{.physical_tile = 40, .segments = {Segment{0xE0000, 0x8000, 0, 0, 64, 0}, Segment{0x4C000, 0, 0, 0, 0, 0}}},
        TileImage{.physical_tile = 2},
        TileImage{.physical_tile = 1, .segments = {Segment{0x4C000, 16, 0, 0, 0, 0}}},
        TileImage{.physical_tile = 0},
        TileImage{.physical_tile = 7},
    };
    app.outputs = {Binding{"a", "u8", {}, {}}, Binding{"b", "u8", {}, {}}};
    // The summary prints the command page as its index, 12, not its position in the list, and
    // counts all three pages.
    app.host_exchange.pages = {{5, 64}, {12, 64}, {9, 8}};
    app.host_exchange.command_page = 12;
    app.host_exchange.calls = {HostCall{"x", 0, 0, {}, {}}, HostCall{"y", 0, 0, {}, {}}};
    const ToolRun run = run_segment_map({write_package(spec)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "tile 40\n"
              "  0xe0000..0xe8000 file=64 memory=32768\n"
              "  0x4c000..0x4c000 file=0 memory=0\n"
              "tile 2\n"
              "host pages=3 command=12 calls=2 outputs=2\n");
}

TEST_F(SegmentMap, ReadsStandardInputFromAFileOrAPipe) {
    const ToolRun from_file = run_segment_map({"/dev/stdin"}, {.stdin_path = write_package(testing::sample_spec())});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, SAMPLE_OUTPUT);
    // A pipe cannot be sized or mapped: the package arrives in pieces.
    const ToolRun from_pipe =
        run_segment_map({"/dev/stdin"}, {.stdin_bytes = testing::build_package(testing::sample_spec())});
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(from_pipe.out, SAMPLE_OUTPUT);
}

TEST_F(SegmentMap, EveryFailureIsOneDiagnosticAndStatus101) {
    testing::PackageSpec rejected = testing::sample_spec();
    rejected.schema_version = 1;
    testing::PackageSpec altered = testing::sample_spec();
    altered.digest = testing::DigestMode::Wrong;
    // Carries two faults at once. The sample's tiles are 3 and 4, so this makes a second tile 3,
    // and the digest is wrong too. The expected message names the tile, which fixes the order of
    // the checks.
    testing::PackageSpec invalid_tiles = testing::sample_spec();
    invalid_tiles.model.tiles[1].physical_tile = 3;
    invalid_tiles.digest = testing::DigestMode::Wrong;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string diagnostic;  // the whole of standard error, or a part of it
        bool exact;
    };
    // Cases marked exact compare the whole of standard error. The others look for a part of it,
    // because the rest holds wording this test does not pin.
    const Case cases[] = {
        {"no argument", {}, "segment_map: package path\n", true},
        {"missing file", {(directory_ / "missing.zel").string()}, "No such file or directory", false},
        {"a directory", {directory_.string()}, "Is a directory", false},
        {"a path that is not UTF-8", {(directory_ / "bad\xFF").string()}, "not UTF-8", false},
        {"empty file", {"/dev/null"}, "segment_map: Capnp(", false},
        {"rejected header", {write_package(rejected)}, "segment_map: Invalid(\"incompatible package header\")\n", true},
        {"wrong build digest", {write_package(altered)}, "segment_map: Invalid(\"build digest mismatch\")\n", true},
        {"structural fault ahead of the digest", {write_package(invalid_tiles)},
         "segment_map: Invalid(\"duplicate physical tile 3\")\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_segment_map(c.args);
        EXPECT_EQ(run.status, 101);
        // Nothing may be printed before the failure is found, so a reader of standard output never
        // gets a partial listing.
        EXPECT_EQ(run.out, "");
        if (c.exact) {
            EXPECT_EQ(run.err, c.diagnostic);
        } else {
            EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
            // The first newline is also the last character, so there is exactly one line. With
            // empty text both sides would be npos and agree; the check before this one rules that
            // out.
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        }
    }
}

TEST_F(SegmentMap, AFailedWriteToStandardOutputIsReportedNotFatal) {
    const std::string path = write_package(testing::sample_spec());
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Status
    // 101 and a diagnostic show that the tool outlives it and reports the failure as it does for
    // the other two modes.
    for (const Stdout mode : {Stdout::Closed, Stdout::Full, Stdout::BrokenPipe}) {
        const ToolRun run = run_segment_map({path}, mode);
        EXPECT_EQ(run.status, 101);
        EXPECT_NE(run.err.find("segment_map: cannot write to standard output"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
}

}  // namespace
}  // namespace zel_package
