// zelpkg image as a user runs it: the bytes it writes for one tile or for
// every tile, the fill byte, packages that only --no-verify opens, and the
// command lines and tile ids it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "package_builder.hpp"
#include "rich_application.hpp"
#include "test_files.hpp"
#include "tool_run.hpp"
#include "zel_package/text.hpp"
#include "zel_package/tile_memory.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the built zelpkg binary's image command and compares what it writes, byte for byte, with
// what tile_memory gives for the same application, tile and fill. The expected bytes come from the
// library at run time, so the tests check how the command line, the output path and the package
// reach it. The fixture writes a package into a temporary directory, runs the tool and hands back
// its status and both output streams. The refused package is built from a PackageSpec instead, and
// the application it is compared with comes from that same spec.
std::string image_of(const Application& app, std::uint32_t tile, std::uint8_t fill = 0) {
    const auto memory = tile_memory(app, tile, fill);
    // error() is reached only when the check fails, since gtest streams the message on that branch
    // alone. The check does not end the function, so the return tests the value again.
    EXPECT_TRUE(memory.has_value()) << memory.error().diagnostic();
    return memory ? std::string(reinterpret_cast<const char*>(memory->image.data()), memory->image.size()) : "";
}

class ImageTest : public ::testing::Test {
protected:
    // A failed write is recorded as a failure but the path is still returned, so the test runs on.
    fs::path write(const Application& app, const std::string& name, WriteOptions options = {}) const {
        const fs::path path = dir_ / name;
        const auto written = write_package_file(app, path, options);
        EXPECT_TRUE(written.has_value()) << written.error().diagnostic();
        return path;
    }

    // Callers pass only what follows the command name.
    static testing::ToolRun image(std::vector<std::string> args) {
        args.insert(args.begin(), "image");
        return testing::run_tool(ZELPKG_PATH, args);
    }

    // Must stay above dir_: members are initialised in declaration order and dir_ reads its path.
    testing::TemporaryDirectory directory_{"zelpkg_image_test_"};
    fs::path dir_ = directory_.path();
    Application app_ = testing::rich_application();
};

// The bytes are the library's image; a file and standard output get the
// same; the fill reaches it in either notation.
TEST_F(ImageTest, WritesOneTileToAFileOrStandardOutput) {
    const fs::path package = write(app_, "rich.zel");
    const std::uint32_t tile = app_.tiles.front().physical_tile;
    const std::string id = std::to_string(tile);
    const std::string expected = image_of(app_, tile);
    // image_of returns an empty string after a failure; this stops the test before that is taken
    // for the expected output.
    ASSERT_EQ(expected.size(), TILE_MEMORY_SIZE);
    ASSERT_NE(expected, std::string(TILE_MEMORY_SIZE, '\0'));  // it holds a segment's bytes

    const testing::ToolRun to_file = image({package.string(), "--tile", id, "-o", (dir_ / "t.bin").string()});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_THAT(to_file.out, IsEmpty());
    EXPECT_EQ(read_text(dir_ / "t.bin"), expected);

    const testing::ToolRun to_stdout = image({package.string(), "--tile", id, "-o", "-"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, expected);

    // All three spell one byte: 0xA5 is 10 * 16 + 5 = 165.
    for (const char* fill : {"165", "0xA5", "0xa5"}) {
        SCOPED_TRACE(fill);
        const testing::ToolRun filled = image({package.string(), "--tile", id, "--fill", fill, "-o", "-"});
        EXPECT_EQ(filled.status, 0) << filled.err;
        EXPECT_EQ(filled.out, image_of(app_, tile, 0xA5));
    }
}

TEST_F(ImageTest, AllWritesEveryTileIntoTheDirectory) {
    const fs::path package = write(app_, "rich.zel");
    // Neither level exists yet, so the command has to create both.
    const fs::path out = dir_ / "images" / "deeper";
    const testing::ToolRun run = image({package.string(), "--all", "-o", out.string(), "--fill", "7"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    for (const TileImage& tile : app_.tiles) {
        const std::string name = "tile-" + std::to_string(tile.physical_tile) + ".bin";
        // Lines are gathered in the order of app_.tiles and compared as a list, so the command
        // must keep that order.
        lines.push_back("tile " + std::to_string(tile.physical_tile) + " -> " + (out / name).string());
        EXPECT_EQ(read_text(out / name), image_of(app_, tile.physical_tile, 7)) << name;
    }
    EXPECT_EQ(lines_of(run.out), lines);
    // The loop looks only at the names it expects; counting the directory's entries catches an
    // extra file.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator())),
              app_.tiles.size());
}

// A package that verification refuses is refused, unless --no-verify: then
// the later of two overlapping segments wins, and a segment past its blob's
// end is left out and named; a tile id twice keeps the first.
TEST_F(ImageTest, NoVerifyImagesARefusedPackageAndNamesWhatItLeavesOut) {
    testing::PackageSpec spec = testing::sample_spec();
    Application& model = spec.model;
    // The second segment covers 0x4C008 to 0x4C00B, inside the first one's 0x4C000 to 0x4C00F. The
    // third asks for blob bytes 510 to 517, which run past the end of blob 0.
    model.tiles[1].segments = {Segment{.address = 0x4C000, .memory_size = 16, .blob = 0, .file_size = 16},
                               Segment{.address = 0x4C008, .memory_size = 4, .blob = 0, .blob_offset = 100, .file_size = 4},
                               Segment{.address = 0x4D000, .memory_size = 8, .blob = 0, .blob_offset = 510, .file_size = 8}};
    // This second tile 3, at index 2, has no segments, so its image would differ from the first
    // one's if it were taken.
    model.tiles.push_back(TileImage{.physical_tile = 3});
    const fs::path package = dir_ / "refused.zel";
    {
        const auto bytes = testing::build_package(spec);
        testing::write_text(package, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Without --no-verify the refusal must come before the output file is created.
    const testing::ToolRun refused = image({package.string(), "--tile", "4", "-o", (dir_ / "t.bin").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("invalid segment on tile 4"));
    EXPECT_FALSE(fs::exists(dir_ / "t.bin"));

    const Application app = testing::expected_application(spec);
    const testing::ToolRun one = image({package.string(), "--tile", "4", "--no-verify", "-o", "-"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, image_of(app, 4));
    const auto blob = spec.blobs[0].content;
    // Offset 8 is address 0x4C008, where the later segment put blob byte 100 over blob byte 8;
    // offset 7 still belongs to the first segment.
    EXPECT_EQ(static_cast<std::uint8_t>(one.out[8]), blob[100]);
    EXPECT_EQ(static_cast<std::uint8_t>(one.out[7]), blob[7]);
    EXPECT_THAT(lines_of(one.err),
                ElementsAre("zelpkg: " + package.string() + ": tile 4: segment 2 left out: past the end of its blob"));

    // Neither problem stops the run or changes its status, and the two messages follow the order
    // of the tiles: index 1, then index 2.
    const testing::ToolRun all = image({package.string(), "--all", "--no-verify", "-o", (dir_ / "all").string()});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(read_text(dir_ / "all" / "tile-3.bin"), image_of(app, 3));
    EXPECT_THAT(lines_of(all.err),
                ElementsAre("zelpkg: " + package.string() + ": tile 4: segment 2 left out: past the end of its blob",
                            "zelpkg: " + package.string() + ": tile 3 appears again (tile index 2): its first image is kept"));
}

TEST_F(ImageTest, RefusesUnknownTilesAndWrongCommandLines) {
    // The newline in the name makes the expected message depend on escaped().
    const fs::path package = write(app_, "odd\nname.zel");
    const std::string out = (dir_ / "t.bin").string();
    // 77777 is a well-formed id, so this is status 1, not the 2 of a wrong command line.
    const testing::ToolRun missing = image({package.string(), "--tile", "77777", "-o", out});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "zelpkg: " + escaped(package.string()) + ": no tile 77777 in the package\n");
    EXPECT_FALSE(fs::exists(out));

    // The numbers sit at the edges: 4294967296 is 2^32, one more than 32 bits hold, and 256 and
    // 0x100 are one more than a byte holds. "0x" has no digits after its prefix, and "1e" has a
    // hexadecimal digit without the prefix.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } usage[] = {
        {{"-o", out}, "give --tile ID or --all"},
        {{"--tile", "1", "--all", "-o", out}, "excludes"},
        {{"--all", "-o", "-"}, "--all writes files into a directory"},
        {{"--tile", "-1", "-o", out}, "-1 is not a tile id"},
        {{"--tile", "4294967296", "-o", out}, "is not a tile id"},
        {{"--tile", "1", "--fill", "256", "-o", out}, "256 is not a byte"},
        {{"--tile", "1", "--fill", "0x", "-o", out}, "0x is not a byte"},
        {{"--tile", "1", "--fill", "0x100", "-o", out}, "0x100 is not a byte"},
        {{"--tile", "1", "--fill", "1e", "-o", out}, "1e is not a byte"},
    };
    for (const auto& c : usage) {
        std::vector<std::string> args{package.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testing::ToolRun run = image(args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
    // One check serves the whole table, because the rows that name a file share this path.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace zel_package
