// The segment_map tool run as a process: its exact lines, and one diagnostic
// with status 101 for every failure, a failed write to standard output included.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "package_builder.hpp"

namespace zel_package {
namespace {

enum class Stdout { Captured, Closed, Full };

struct ToolRun {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

ToolRun run_segment_map(const std::vector<std::string>& args, Stdout mode = Stdout::Captured,
                    const std::string& stdin_path = "/dev/null") {
    int out_pipe[2];
    int err_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(stdin_path.c_str(), O_RDONLY);
        ::dup2(in, 0);
        if (mode == Stdout::Captured) {
            ::dup2(out_pipe[1], 1);
        } else if (mode == Stdout::Full) {
            ::dup2(::open("/dev/full", O_WRONLY), 1);
        } else {
            ::close(1);
        }
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        std::vector<char*> argv{const_cast<char*>(SEGMENT_MAP_PATH)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(SEGMENT_MAP_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ToolRun run;
    run.out = drain(out_pipe[0]);
    run.err = drain(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

class SegmentMap : public ::testing::Test {
protected:
    std::string write_package(const testing::PackageSpec& spec) {
        const auto bytes = testing::build_package(spec);
        const std::string path = (directory_ / ("package" + std::to_string(count_++) + ".zel")).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void SetUp() override { std::filesystem::create_directories(directory_); }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_ = std::filesystem::temp_directory_path() /
                                       ("segment_map_test." + std::to_string(::getpid()));
    int count_ = 0;
};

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
    app.tiles = {
        TileImage{.physical_tile = 40, .segments = {Segment{0xE0000, 0x8000, 0, 0, 64, 0}, Segment{0x4C000, 0, 0, 0, 0, 0}}},
        TileImage{.physical_tile = 2},
        TileImage{.physical_tile = 1, .segments = {Segment{0x4C000, 16, 0, 0, 0, 0}}},
        TileImage{.physical_tile = 0},
        TileImage{.physical_tile = 7},
    };
    app.outputs = {Binding{"a", "u8", {}, {}}, Binding{"b", "u8", {}, {}}};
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

TEST_F(SegmentMap, ReadsFromAPipe) {
    const ToolRun run = run_segment_map({"/dev/stdin"}, Stdout::Captured, write_package(testing::sample_spec()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, SAMPLE_OUTPUT);
}

TEST_F(SegmentMap, EveryFailureIsOneDiagnosticAndStatus101) {
    testing::PackageSpec rejected = testing::sample_spec();
    rejected.schema_version = 1;
    testing::PackageSpec altered = testing::sample_spec();
    altered.digest = testing::DigestMode::Wrong;
    testing::PackageSpec invalid_tiles = testing::sample_spec();
    invalid_tiles.model.tiles[1].physical_tile = 3;
    invalid_tiles.digest = testing::DigestMode::Wrong;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string diagnostic;  // the whole of standard error, or a part of it
        bool exact;
    };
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
        EXPECT_EQ(run.out, "");
        if (c.exact) {
            EXPECT_EQ(run.err, c.diagnostic);
        } else {
            EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        }
    }
}

TEST_F(SegmentMap, AFailedWriteToStandardOutputIsReportedNotFatal) {
    const std::string path = write_package(testing::sample_spec());
    for (const Stdout mode : {Stdout::Closed, Stdout::Full}) {
        const ToolRun run = run_segment_map({path}, mode);
        EXPECT_EQ(run.status, 101);
        EXPECT_NE(run.err.find("segment_map: cannot write to standard output"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
}

}  // namespace
}  // namespace zel_package
