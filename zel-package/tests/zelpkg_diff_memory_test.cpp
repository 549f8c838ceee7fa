// zelpkg diff --memory as a user runs it: the address ranges whose loaded
// bytes differ between two packages, in text and JSON, whatever the layout
// of the segments that load them, and the tiles that one package holds alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "package_builder.hpp"
#include "test_files.hpp"
#include "tool_run.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

const testing::ByteVector CODE = testing::pattern(0x400, 3);

Blob blob_of(testing::ByteVector bytes) { return make_blob(Bytes(bytes.begin(), bytes.end())).value(); }

Segment seg(std::uint32_t address, std::uint32_t memory_size, std::uint64_t offset, std::uint32_t file_size) {
    return Segment{.address = address, .memory_size = memory_size, .blob = 0, .blob_offset = offset,
                   .file_size = file_size};
}

// Tile 1: 0x4C000 (0x200 bytes, 0x180 from the blob), 0x50000 (0x100); tile 2: 0x60000 (0x40).
Application base() {
    Application app;
    app.blobs.push_back(blob_of(CODE));
    app.tiles.push_back(TileImage{.physical_tile = 1,
                                  .segments = {seg(0x4C000, 0x200, 0, 0x180), seg(0x50000, 0x100, 0x200, 0x100)}});
    app.tiles.push_back(TileImage{.physical_tile = 2, .segments = {seg(0x60000, 0x40, 0x300, 0x40)}});
    return app;
}

// The first segment of tile 1 as two that load the same bytes.
void split(Application& app) {
    app.tiles[0].segments[0] = seg(0x4C000, 0x100, 0, 0x100);
    app.tiles[0].segments.insert(app.tiles[0].segments.begin() + 1, seg(0x4C100, 0x100, 0x100, 0x80));
}

// The blob with the bytes at `offsets` changed.
void flip(Application& app, std::initializer_list<std::size_t> offsets) {
    testing::ByteVector bytes = CODE;
    for (const std::size_t offset : offsets) {
        bytes[offset] ^= 0xFF;
    }
    app.blobs[0] = blob_of(bytes);
}

struct Case {
    const char* name;
    std::function<void(Application&)> edit;
    int status;
    std::vector<std::string> text;  // the memory section's lines
    Json memory;
};

const Case CASES[] = {
    {"the same package", [](Application&) {}, 0, {"Loaded tile memory: no byte differs"}, Json::array()},
    {"segments laid out anew over the same bytes", split, 1, {"Loaded tile memory: no byte differs"}, Json::array()},
    {"one byte changed",
     [](Application& app) { flip(app, {0x10}); },
     1,
     {"Loaded tile memory:", "  tile 1: 1 byte in 1 range: 0x4c010..0x4c011"},
     Json::parse(R"([{"tile": 1, "ranges": [[311312, 311313]], "bytes": 1}])")},
    {"a run across two segments that touch, and bytes past the blob's part unchanged",
     [](Application& app) {
         split(app);
         flip(app, {0xFF, 0x100, 0x190});
     },
     1,
     {"Loaded tile memory:", "  tile 1: 2 bytes in 1 range: 0x4c0ff..0x4c101"},
     Json::parse(R"([{"tile": 1, "ranges": [[311551, 311553]], "bytes": 2}])")},
    {"the first eight ranges, then a count",
     [](Application& app) { flip(app, {0x20, 0x21, 0x40, 0x42, 0x44, 0x46, 0x48, 0x4A, 0x4C, 0x4E, 0x50, 0x210}); },
     1,
     {"Loaded tile memory:",
      "  tile 1: 12 bytes in 11 ranges: 0x4c020..0x4c022, 0x4c040..0x4c041, 0x4c042..0x4c043, 0x4c044..0x4c045, "
      "0x4c046..0x4c047, 0x4c048..0x4c049, 0x4c04a..0x4c04b, 0x4c04c..0x4c04d and 3 more"},
     Json::parse(R"([{"tile": 1, "ranges": [[311328, 311330], [311360, 311361], [311362, 311363], [311364, 311365],
                      [311366, 311367], [311368, 311369], [311370, 311371], [311372, 311373], [311374, 311375],
                      [311376, 311377], [327696, 327697]], "bytes": 12}])")},
    {"a file part cut short: its bytes become zeros",
     [](Application& app) { app.tiles[1].segments[0].file_size = 0x20; },
     1,
     {"Loaded tile memory:", "  tile 2: 32 bytes in 1 range: 0x60020..0x60040"},
     Json::parse(R"([{"tile": 2, "ranges": [[393248, 393280]], "bytes": 32}])")},
    {"tiles added and removed",
     [](Application& app) {
         app.tiles.erase(app.tiles.begin() + 1);
         app.tiles.insert(app.tiles.begin(), TileImage{.physical_tile = 5});
     },
     1,
     {"Loaded tile memory:", "  tile 2: only in A", "  tile 5: only in B", "  no byte differs in the tiles that both hold"},
     Json::parse(R"([{"tile": 2, "only_in": "A"}, {"tile": 5, "only_in": "B"}])")},
};

class DiffMemoryTest : public ::testing::Test {
protected:
    fs::path write(const Application& app, const std::string& name) const {
        const fs::path path = dir_ / name;
        const auto written = write_package_file(app, path);
        EXPECT_TRUE(written.has_value()) << written.error().diagnostic();
        return path;
    }

    static testing::ToolRun diff(std::vector<std::string> args) {
        args.insert(args.begin(), "diff");
        return testing::run_tool(ZELPKG_PATH, args);
    }

    testing::TemporaryDirectory directory_{"zelpkg_diff_memory_test_"};
    fs::path dir_ = directory_.path();
};

// The memory section follows the record changes; the exit status follows
// the content, so a new layout of the same bytes is still "different".
TEST_F(DiffMemoryTest, RangesOfDifferingBytesPerTile) {
    const fs::path before = write(base(), "a.zel");
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        Application edited = base();
        c.edit(edited);
        const fs::path after = write(edited, "b.zel");

        const testing::ToolRun text = diff({"--memory", before.string(), after.string()});
        EXPECT_EQ(text.status, c.status) << text.err;
        std::vector<std::string> lines = testing::lines_of(text.out);
        const auto section = std::ranges::find_if(lines, [](const std::string& line) {
            return line.starts_with("Loaded tile memory");
        });
        ASSERT_NE(section, lines.end()) << text.out;
        EXPECT_EQ(std::vector<std::string>(section, lines.end()), c.text);
        EXPECT_EQ(section[-1], "");

        const testing::ToolRun json = diff({"--memory", "--json", before.string(), after.string()});
        EXPECT_EQ(json.status, c.status) << json.err;
        const Json parsed = Json::parse(json.out);
        EXPECT_EQ(parsed["memory"], c.memory);
        EXPECT_EQ(parsed["equal"], c.status == 0);

        const testing::ToolRun plain = diff({before.string(), after.string()});
        EXPECT_EQ(plain.status, c.status);
        EXPECT_THAT(plain.out, Not(HasSubstr("Loaded tile memory")));
    }
}

// Packages that only --no-verify reads: the later of two overlapping
// segments lies over the earlier, as the library builds the image.
TEST_F(DiffMemoryTest, OverlappingSegmentsUnderNoVerify) {
    const fs::path before = write(base(), "a.zel");
    Application overlapping = base();
    overlapping.tiles[0].segments.push_back(seg(0x4C010, 4, 0x300, 4));
    const fs::path after = dir_ / "b.zel";
    ASSERT_TRUE(write_package_file(overlapping, after, {.validate = false}).has_value());
    EXPECT_EQ(diff({"--memory", before.string(), after.string()}).status, 2);
    const testing::ToolRun run = diff({"--memory", "--no-verify", before.string(), after.string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nLoaded tile memory:\n  tile 1: 4 bytes in 1 range: 0x4c010..0x4c014\n"));
    // The other way round, and with the overlap on both sides: the same bytes.
    EXPECT_THAT(diff({"--memory", "--no-verify", after.string(), before.string()}).out,
                HasSubstr("  tile 1: 4 bytes in 1 range: 0x4c010..0x4c014\n"));
    Application also = overlapping;
    also.tiles[0].segments[0].flags = 1;
    const fs::path again = dir_ / "c.zel";
    ASSERT_TRUE(write_package_file(also, again, {.validate = false}).has_value());
    EXPECT_THAT(diff({"--memory", "--no-verify", after.string(), again.string()}).out,
                HasSubstr("\nLoaded tile memory: no byte differs\n"));
}

// Overlapping segments listed in the other order load other bytes: the
// records differ in their order, so the words, the JSON and the exit status
// say "different", with --memory or without. Segments that do not overlap
// may come in any order: their storage differs, not their content.
TEST_F(DiffMemoryTest, OverlappingSegmentsInTheOtherOrder) {
    Application first = base();
    first.tiles[0].segments.push_back(seg(0x4C010, 4, 0x300, 4));
    Application second = first;
    std::swap(second.tiles[0].segments[0], second.tiles[0].segments[2]);
    const fs::path a = dir_ / "a.zel";
    const fs::path b = dir_ / "b.zel";
    ASSERT_TRUE(write_package_file(first, a, {.validate = false}).has_value());
    ASSERT_TRUE(write_package_file(second, b, {.validate = false}).has_value());
    for (const bool memory : {false, true}) {
        std::vector<std::string> args{"--no-verify", a.string(), b.string()};
        if (memory) {
            args.insert(args.begin(), "--memory");
        }
        const testing::ToolRun text = diff(args);
        EXPECT_EQ(text.status, 1) << text.err;
        EXPECT_THAT(text.out, Not(HasSubstr("same content")));
        EXPECT_THAT(text.out, HasSubstr("tile 1: overlapping segment order 0x4c000, 0x4c010 -> 0x4c010, 0x4c000\n"));
        args.insert(args.begin(), "--json");
        const testing::ToolRun json = diff(args);
        EXPECT_EQ(json.status, 1) << json.err;
        const Json parsed = Json::parse(json.out);
        EXPECT_EQ(parsed["equal"], false);
        EXPECT_EQ(parsed["changes"].size(), 1U) << json.out;
        EXPECT_EQ(parsed["changes"][0]["old"], Json::parse("[311296, 311312]"));
        EXPECT_EQ(parsed["changes"][0]["new"], Json::parse("[311312, 311296]"));
        if (memory) {
            EXPECT_THAT(text.out, HasSubstr("  tile 1: 4 bytes in 1 range: 0x4c010..0x4c014\n"));
            EXPECT_EQ(parsed["memory"].size(), 1U);
        }
    }
    // Tile 1's segments that do not overlap, swapped: the same content.
    Application apart = base();
    std::swap(apart.tiles[0].segments[0], apart.tiles[0].segments[1]);
    const testing::ToolRun same = diff({"--memory", write(base(), "c.zel").string(), write(apart, "d.zel").string()});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_THAT(same.out, HasSubstr("same content\n"));
    EXPECT_THAT(same.out, HasSubstr("\nLoaded tile memory: no byte differs\n"));
}

// A segment that takes no bytes from its (empty) blob loads zeros: the same
// bytes as no segment at all.
TEST_F(DiffMemoryTest, ZeroFilledSegmentAgainstNone) {
    Application empty;
    empty.blobs.push_back(blob_of({}));
    empty.tiles.push_back(TileImage{.physical_tile = 4});
    Application bss = empty;
    bss.tiles[0].segments.push_back(Segment{.address = 0x4C000, .memory_size = 8});
    const testing::ToolRun run = diff({"--memory", write(empty, "a.zel").string(), write(bss, "b.zel").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nLoaded tile memory: no byte differs\n"));
}

}  // namespace
}  // namespace zel_package
