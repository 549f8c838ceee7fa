// Application::validate: each rule at its boundaries, and the order in which
// the rules run, since the first violation is the one reported.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "package_builder.hpp"
#include "zel_package/application.hpp"

namespace zel_package {
namespace {

// Builds small applications in memory, breaks one or two things in them, and compares the message
// that validation gives with an exact expected text. Most tests start from a fresh valid
// application, let a case edit it and pass the result to `outcome`, which turns success into an
// empty string. The last two tests go through the package builder and the reader instead, to show
// that reading reports the same messages. Since one message can stand for several faults, a case
// has to be valid in all other respects, or it would pass for the wrong reason.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t TILE = 26;  // decimal and hex differ, so the messages show which is used
constexpr std::size_t BLOB_SIZE = 0x200;

// "" when the application is valid, otherwise the Invalid text; any other
// kind of error is shown by its diagnostic so that the comparison fails.
std::string outcome(const Application& app) {
    // The result holds either a value or an error, so `error()` may be used only after the success
    // test below has failed.
    const auto result = app.validate();
    if (result) {
        return "";
    }
    // This check has to come before the `std::get` below, which throws `std::bad_variant_access`
    // when the error is of another kind. The "unexpected " prefix keeps such an error from
    // equalling an expected text.
    if (!result.error().is<PackageError::Invalid>()) {
        return "unexpected " + result.error().diagnostic();
    }
    return std::get<PackageError::Invalid>(result.error().value).message;
}

// The same for a read through the reader.
std::string read_outcome(const testing::PackageSpec& spec) {
    // The spec is turned into package bytes and read back, so a case here also depends on the
    // builder. An error from an earlier stage of reading, if it is not of the `Invalid` kind,
    // shows up with the "unexpected " prefix.
    const auto read = testing::read_bytes(testing::build_package(spec));
    if (read) {
        return "";
    }
    if (!read.error().is<PackageError::Invalid>()) {
        return "unexpected " + read.error().diagnostic();
    }
    return std::get<PackageError::Invalid>(read.error().value).message;
}

// The defaults describe a segment of zeros only: no file bytes, at offset 0 of blob 0. The blob
// index is checked even when there are no file bytes, as the "blob index equals number of blobs"
// case expects, so an application using these defaults must hold at least one blob.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size = 0, std::size_t blob = 0,
                std::uint64_t blob_offset = 0) {
    return Segment{.address = address,
                   .memory_size = memory_size,
                   .blob = blob,
                   .blob_offset = blob_offset,
                   .file_size = file_size};
}

// `size` is 64 bits wide while the address has 32, which lets the cases ask for a slice of 2^32
// bytes or more.
RegionSlice region(std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
    return RegionSlice{.tile = tile, .tile_address = address, .file_offset = 0, .size = size};
}

// The shape stays empty whatever the slices hold. Cases with 0x100-byte slices are expected to
// pass, so validation must not compare the slice sizes with the shape; if such a rule were added,
// this helper would have to change.
Binding binding(std::string name, ModelVector<RegionSlice> slices = {}) {
    return Binding{.name = std::move(name), .dtype = "u8", .shape = {}, .slices = std::move(slices)};
}

// The argument order is page, offset in that page, then length: `host_slice(0, 4000, 96)` covers
// bytes 4000 to 4095 of page 0.
HostSlice host_slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size) {
    return HostSlice{.page = page, .page_offset = page_offset, .file_offset = 0, .size = size};
}

TileImage tile(std::uint32_t id, ModelVector<Segment> segments = {}) {
    return TileImage{.physical_tile = id, .segments = std::move(segments)};
}

// One tile with no segments and one blob of BLOB_SIZE bytes: valid.
Application one_tile() {
    Application app;
    app.blobs.push_back(Blob{.digest = {}, .bytes = Bytes(BLOB_SIZE, 0)});
    app.tiles.push_back(tile(TILE));
    return app;
}

// A case that edits `one_tile()` and expects `error` ("" for valid).
struct EditCase {
    const char* name;
    // Runs on a fresh `one_tile()` application and may replace whole lists in it. Edits may
    // capture locals of the test by reference, because `check_edits` calls them before it returns.
    std::function<void(Application&)> edit;
    // Compared as a whole, so a changed word or a lost trailing space in a message fails the case.
    std::string error;
};

void check_edits(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no edit can leak into the next one.
        Application app = one_tile();
        c.edit(app);
        EXPECT_EQ(outcome(app), c.error);
    }
}

TEST(ValidateTiles, ApplicationWithoutTilesFailsWhateverElseItHolds) {
    Application empty;
    EXPECT_EQ(outcome(empty), "application has no tiles");

    // Faults of every later step are present too; the missing tiles come first.
    Application faulty;
    // Offset 2 is both unaligned and repeated. The lines below add empty and repeated binding
    // names, a page index used twice, and a call slice on page 9, which is not in the table.
    faulty.device_config_writes = {{2, 0}, {2, 0}};
    faulty.inputs = {binding(""), binding("")};
    faulty.host_exchange.pages = {{0, 4}, {0, 4}};
    faulty.host_exchange.calls = {HostCall{.name = "c", .inputs = {host_slice(9, 0, 1)}}};
    EXPECT_EQ(outcome(faulty), "application has no tiles");
}

// There are no blobs here either, so a tile without segments must not require one.
TEST(ValidateTiles, SingleTileWithoutSegmentsPasses) {
    Application app;
    app.tiles.push_back(tile(0));
    EXPECT_EQ(outcome(app), "");
}

// Offset 4 passes and offset 2 fails, so the offsets go in steps of four bytes. Only the offset
// counts for a duplicate: equal values at 8 and 12 are fine, while 0x10 twice is refused even with
// the same value. The repeat in 0, 4, 0 is not adjacent, so comparing neighbours in stored order
// would miss it. Both faults share one message.
TEST(ValidateConfigWrites, OffsetsMustBeAlignedAndDistinct) {
    struct Case {
        const char* name;
        ModelVector<DeviceConfigWrite> writes;
        bool valid;
    } cases[] = {
        {"none", {}, true},
        {"offsets 0 and 4", {{0, 1}, {4, 2}}, true},
        {"same value at distinct offsets", {{8, 5}, {12, 5}}, true},
        {"offset 2", {{2, 0}}, false},
        {"offset 1 after a good one", {{0, 0}, {1, 0}}, false},
        {"top offset not aligned", {{0xFFFFFFFF, 0}}, false},
        {"same offset twice, same value", {{0x10, 7}, {0x10, 7}}, false},
        {"same offset twice, different values", {{0x10, 1}, {0x10, 2}}, false},
        {"repeat not adjacent", {{0, 0}, {4, 0}, {0, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = one_tile();
        app.device_config_writes = c.writes;
        EXPECT_EQ(outcome(app), c.valid ? "" : "unaligned or duplicate device configuration write");
    }
}

TEST(ValidateTiles, SegmentsOfOneTile) {
    // One text covers three rules: the address window, file size against memory size, and the blob
    // index and range. The window runs from 0x4C000 up to, not including, 0xE8000, since 0x4C000 +
    // 0x9C000 = 0xE8000. The blob range must not wrap: offset 2^64 - 0x11 plus 0x20 bytes would
    // come out as 0xF in 64 bits and look as if it fitted the 0x200-byte blob.
    const std::string invalid_segment = "invalid segment on tile 26";
    // The end address must fit in 32 bits: 0xFFFFFFF0 + 0x10 is exactly 2^32 and overflows, while
    // adding 0x0F gives 0xFFFFFFFF, which fits but lies outside the window. Overflow is tested
    // ahead of the other rules for the same segment, as the case with a file larger than memory
    // shows.
    const std::string overflow = "segment address overflow";
    // Ranges are half open, so 0x4C000 + 0x1000 touches 0x4D000 without overlap, and 0x1001 bytes
    // share one. In the case with four segments, the clash is between the second and the fourth
    // (0x4C000 to 0x4D000 and 0x4C800 to 0x4D800), so a check of neighbours in stored order would
    // not find it. Empty segments have to be left out of the test, or one at 0x4C800 inside a
    // larger range would count as a clash.
    const std::string overlap = "overlapping segments on tile 26";
    struct Case {
        const char* name;
        ModelVector<Segment> segments;
        std::string error;
    } cases[] = {
        // Address range of tile memory.
        {"whole tile memory", {segment(0x4C000, 0x9C000)}, ""},
        {"starts one below tile memory", {segment(0x4BFFF, 0x10)}, invalid_segment},
        {"ends one past tile memory", {segment(0x4C000, 0x9C001)}, invalid_segment},
        {"zero size at the end of tile memory", {segment(0xE8000, 0)}, ""},
        {"zero size below tile memory", {segment(0x4BFFF, 0)}, invalid_segment},
        {"end past 32 bits", {segment(0xFFFFFFF0, 0x20)}, overflow},
        {"end exactly 2^32", {segment(0xFFFFFFF0, 0x10)}, overflow},
        {"end 2^32 - 1 is out of memory, no overflow", {segment(0xFFFFFFF0, 0x0F)}, invalid_segment},
        {"overflow with file larger than memory", {segment(0xFFFFFFFF, 1, 2)}, overflow},
        // File size against memory size.
        {"file size equals memory size", {segment(0x4C000, 0x100, 0x100)}, ""},
        {"file size one above memory size", {segment(0x4C000, 0x100, 0x101)}, invalid_segment},
        {"zero memory size with one file byte", {segment(0x4C000, 0, 1)}, invalid_segment},
        // Blob index and range.
        {"blob index equals number of blobs", {segment(0x4C000, 0x10, 0, 1)}, invalid_segment},
        {"largest blob index", {segment(0x4C000, 0x10, 0, std::numeric_limits<std::size_t>::max())}, invalid_segment},
        {"file ends at the blob end", {segment(0x4C000, 0x100, 0x80, 0, BLOB_SIZE - 0x80)}, ""},
        {"file ends one past the blob end", {segment(0x4C000, 0x100, 0x80, 0, BLOB_SIZE - 0x7F)}, invalid_segment},
        {"empty file at the blob end", {segment(0x4C000, 0x100, 0, 0, BLOB_SIZE)}, ""},
        {"empty file past the blob end", {segment(0x4C000, 0x100, 0, 0, BLOB_SIZE + 1)}, invalid_segment},
        {"blob range end past 2^64", {segment(0x4C000, 0x100, 0x20, 0, U64_MAX - 0x10)}, invalid_segment},
        {"largest blob offset", {segment(0x4C000, 0x100, 1, 0, U64_MAX)}, invalid_segment},
        // Overlap of non-empty ranges.
        {"touching", {segment(0x4C000, 0x1000), segment(0x4D000, 0x1000)}, ""},
        {"touching, stored in reverse", {segment(0x4D000, 0x1000), segment(0x4C000, 0x1000)}, ""},
        {"identical", {segment(0x4C000, 0x1000), segment(0x4C000, 0x1000)}, overlap},
        {"nested", {segment(0x4C000, 0x4000), segment(0x4D000, 0x1000)}, overlap},
        {"nested, stored inner first", {segment(0x4D000, 0x1000), segment(0x4C000, 0x4000)}, overlap},
        {"same start, different ends", {segment(0x4C000, 0x2000), segment(0x4C000, 0x1000)}, overlap},
        {"one byte shared", {segment(0x4C000, 0x1001), segment(0x4D000, 0x1000)}, overlap},
        {"overlap among several, out of order",
         {segment(0x60000, 0x1000), segment(0x4C000, 0x1000), segment(0x50000, 0x100), segment(0x4C800, 0x1000)},
         overlap},
        // Zero-size segments take no memory.
        {"zero size inside another", {segment(0x4C000, 0x1000), segment(0x4C800, 0)}, ""},
        {"zero size inside, between overlap-free neighbours",
         {segment(0x4C000, 0x2000), segment(0x4D000, 0), segment(0x4E000, 0x1000)}, ""},
        {"two zero-size at one address", {segment(0x4C000, 0), segment(0x4C000, 0)}, ""},
        {"zero size at the start of another", {segment(0x4D000, 0), segment(0x4D000, 0x100)}, ""},
        // Within a tile every segment is checked before the overlap test.
        {"overlap then invalid segment", {segment(0x4C000, 0x1000), segment(0x4C000, 0x1000), segment(0x4B000, 1)},
         invalid_segment},
        {"invalid segment then overflow", {segment(0x4B000, 1), segment(0xFFFFFFFF, 1)}, invalid_segment},
        {"overflow then invalid segment", {segment(0xFFFFFFFF, 1), segment(0x4B000, 1)}, overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = one_tile();
        // Only the segments are replaced. Tile 26 and the single 0x200-byte blob remain, and the
        // expected texts and blob limits above rely on both.
        app.tiles[0].segments = c.segments;
        EXPECT_EQ(outcome(app), c.error);
    }
}

// Tiles are finished one at a time in stored order: first the id against the earlier ids, then the
// segments, then their overlap. That is why an overlap on the first tile 5 is reported before the
// second tile 5, while a repeated tile 7 is reported before its own bad segment.
TEST(ValidateTiles, PhysicalTileIdsAndTheOrderOfTiles) {
    // Starts 0x1000 below tile memory, so it is invalid on whichever tile holds it.
    const Segment bad = segment(0x4B000, 0x10);
    const Segment a = segment(0x4C000, 0x1000);
    // The edits replace the tile list but keep the blob of `one_tile()`, which the segments refer
    // to by index 0.
    check_edits({
        {"distinct ids", [](Application& app) { app.tiles = {tile(7), tile(8), tile(0)}; }, ""},
        {"duplicate id", [](Application& app) { app.tiles = {tile(7), tile(8), tile(7)}; },
         "duplicate physical tile 7"},
        {"duplicate id in decimal", [](Application& app) { app.tiles = {tile(26), tile(26)}; },
         "duplicate physical tile 26"},
        {"sparse distinct ids", [](Application& app) { app.tiles = {tile(0xFFFFFFFF), tile(0), tile(1 << 20)}; }, ""},
        {"duplicate of the largest id",
         [](Application& app) { app.tiles = {tile(0xFFFFFFFF), tile(8), tile(0xFFFFFFFF)}; },
         "duplicate physical tile 4294967295"},
        {"same segments on two tiles", [&](Application& app) { app.tiles = {tile(1, {a}), tile(2, {a})}; }, ""},
        {"bad segment of an earlier tile ahead of a later duplicate",
         [&](Application& app) { app.tiles = {tile(5, {bad}), tile(9), tile(9)}; }, "invalid segment on tile 5"},
        {"overlap on an earlier tile ahead of a later duplicate",
         [&](Application& app) { app.tiles = {tile(5, {a, a}), tile(5)}; }, "overlapping segments on tile 5"},
        {"duplicate id ahead of its own bad segment",
         [&](Application& app) { app.tiles = {tile(7), tile(7, {bad})}; }, "duplicate physical tile 7"},
        {"fault reported on the tile that holds it",
         [&](Application& app) { app.tiles = {tile(1, {a}), tile(300, {a, bad})}; }, "invalid segment on tile 300"},
    });
}

// The three lists share one set of names, taken in the order inputs, outputs, weights. Names are
// compared exactly, so "x" and "X" differ. An empty name and a repeated one give the same text
// with the name at its end, which is why the text for an empty name ends in a space.
TEST(ValidateBindings, NamesAreUniqueAcrossInputsOutputsAndWeights) {
    check_edits({
        {"distinct names", [](Application& app) {
             app.inputs = {binding("a")};
             app.outputs = {binding("b")};
             app.weights = {binding("c")};
         }, ""},
        {"names differing in case", [](Application& app) {
             app.inputs = {binding("x")};
             app.weights = {binding("X")};
         }, ""},
        {"input and weight share a name", [](Application& app) {
             app.inputs = {binding("x")};
             app.outputs = {binding("y")};
             app.weights = {binding("x")};
         }, "empty or duplicate binding x"},
        {"output and input share a name", [](Application& app) {
             app.inputs = {binding("x")};
             app.outputs = {binding("x")};
         }, "empty or duplicate binding x"},
        {"repeat within one list", [](Application& app) { app.outputs = {binding("y"), binding("z"), binding("y")}; },
         "empty or duplicate binding y"},
        {"empty name", [](Application& app) { app.weights = {binding("")}; }, "empty or duplicate binding "},
        {"name kept as stored", [](Application& app) { app.inputs = {binding("a {}"), binding("a {}")}; },
         "empty or duplicate binding a {}"},
        {"first of two faults wins", [](Application& app) {
             // The empty name is met while the inputs are still being checked, before the second
             // "p" turns up in the outputs. If the lists were taken in another order, the text
             // would end in "p".
             app.inputs = {binding("p"), binding("")};
             app.outputs = {binding("p")};
         }, "empty or duplicate binding "},
    });
}

// The rules for a slice run in a fixed order: size below 2^32, end address within 32 bits, then a
// known tile and its memory window. A 2^32-byte slice on unknown tile 99 is therefore "too large",
// not invalid memory. Address 1 plus 0xFFFFFFFF reaches 2^32 and overflows, while address 0 plus
// the same size ends at 2^32 - 1 and fails only on the memory window.
TEST(ValidateBindings, SlicesLieInTheMemoryOfAKnownTile) {
    const std::string invalid_memory = "binding x references invalid tile memory";
    const auto with_slice = [](RegionSlice slice) {
        // The slice is captured by value because the returned edit outlives the parameter.
        return [slice](Application& app) {
            // Tile 4 is stored after tile 26, so the ids are not in ascending order. A lookup that
            // assumed sorted tiles could miss one of them.
            app.tiles.push_back(tile(4));
            app.inputs = {binding("x", {slice})};
        };
    };
    check_edits({
        {"slice in the first tile", with_slice(region(TILE, 0x4C000, 0x100)), ""},
        {"slice in the second tile", with_slice(region(4, 0x4C000, 0x100)), ""},
        {"size 2^32", with_slice(region(TILE, 0x4C000, 0x100000000)), "binding x slice is too large"},
        {"size 2^32 on an unknown tile", with_slice(region(99, 0, 0x100000000)), "binding x slice is too large"},
        {"largest size", with_slice(region(TILE, 0x4C000, U64_MAX)), "binding x slice is too large"},
        {"end past 32 bits", with_slice(region(TILE, 0x4C000, 0xFFFFFFFF)), "binding address overflow"},
        {"end past 32 bits on an unknown tile", with_slice(region(99, 1, 0xFFFFFFFF)), "binding address overflow"},
        {"end 2^32 - 1 is out of memory, no overflow", with_slice(region(TILE, 0, 0xFFFFFFFF)), invalid_memory},
        {"unknown tile", with_slice(region(99, 0x4C000, 0x10)), invalid_memory},
        {"unknown tile past every id", with_slice(region(0xFFFFFFFF, 0x4C000, 0x10)), invalid_memory},
        {"tile of the largest id", [](Application& app) {
             // The largest 32-bit id is an ordinary tile id here, so it cannot be used to mean "no
             // tile".
             app.tiles.push_back(tile(0xFFFFFFFF));
             app.inputs = {binding("x", {region(0xFFFFFFFF, 0x4C000, 0x100)})};
         }, ""},
        {"starts one below tile memory", with_slice(region(TILE, 0x4BFFF, 1)), invalid_memory},
        {"ends at the end of tile memory", with_slice(region(TILE, 0xE7F00, 0x100)), ""},
        {"ends one past tile memory", with_slice(region(TILE, 0xE7F00, 0x101)), invalid_memory},
        {"zero size at the end of tile memory", with_slice(region(TILE, 0xE8000, 0)), ""},
        {"zero size past tile memory", with_slice(region(TILE, 0xE8001, 0)), invalid_memory},
        {"second slice bad", [](Application& app) {
             // The first slice is good and the second starts at 0x40000, below tile memory, so
             // stopping after the first slice would let the fault through.
             app.inputs = {binding("x", {region(TILE, 0x4C000, 0x10), region(TILE, 0x40000, 0x10)})};
         }, invalid_memory},
        {"bad slice of a weight", [](Application& app) { app.weights = {binding("w", {region(1, 0x4C000, 1)})}; },
         "binding w references invalid tile memory"},
        {"slice checked before the next binding's name", [](Application& app) {
             // Each binding is completed, name and then slices, before the next one starts. The
             // bad slice of the first "a" thus comes before the repeated name among the weights.
             app.inputs = {binding("a", {region(99, 0x4C000, 1)})};
             app.weights = {binding("a")};
         }, "binding a references invalid tile memory"},
        {"name checked before its own slices", [](Application& app) {
             // The second "a" has both faults, and its name is tested before its slice on the
             // unknown tile.
             app.inputs = {binding("a"), binding("a", {region(99, 0x4C000, 1)})};
         }, "empty or duplicate binding a"},
    });
}

// A valid host exchange: page 0 of 4096 bytes and page 1 of 16 bytes, one call
// "print" whose command word is at the start of page 0.
void add_host_call(Application& app) {
    // The cases count on these sizes: a four-byte command word fits last at offset 4092 in page 0
    // and at 12 in page 1.
    app.host_exchange.pages = {{0, 4096}, {1, 16}};
    app.host_exchange.attach_order = {0, 1};
    app.host_exchange.command_page = 0;
    app.host_exchange.command_offset = 0;
    app.host_exchange.calls = {HostCall{.name = "print", .command = 1, .phases = 1}};
}

// Page indices must be unique but need not be consecutive. The attach order is looser: it may be
// empty, leave pages out, reorder them or name one twice, as long as each entry names a page in
// the table. A repeated index is a fault even when the attach order is empty.
TEST(ValidateHostExchange, PageTable) {
    const std::string bad_table = "invalid host page table";
    const auto pages = [](ModelVector<HostPage> table, ModelVector<std::uint32_t> attach) {
        return [table, attach](Application& app) {
            app.host_exchange.pages = table;
            app.host_exchange.attach_order = attach;
        };
    };
    check_edits({
        {"no pages", pages({}, {}), ""},
        {"empty attach order", pages({{0, 8}, {1, 8}}, {}), ""},
        {"partial attach order", pages({{0, 8}, {1, 8}}, {1}), ""},
        {"attach order reversed", pages({{0, 8}, {1, 8}}, {1, 0}), ""},
        {"attach order repeats", pages({{0, 8}, {1, 8}}, {1, 1}), ""},
        {"sparse indices", pages({{5, 8}, {100, 8}}, {100, 5}), ""},
        {"index twice, empty attach order", pages({{0, 8}, {1, 8}, {1, 8}}, {}), bad_table},
        {"index twice with different sizes", pages({{3, 8}, {3, 16}}, {3}), bad_table},
        {"attach order names no page", pages({{0, 8}, {1, 8}}, {0, 7}), bad_table},
        {"attach order without pages", pages({}, {0}), bad_table},
    });
}

// The word takes four bytes, so 4092 + 4 = 4096 just fits page 0 and 4093 does not. The sum must
// not wrap: offset 2^64 - 2 plus 4 would come out as 2 and seem to be inside the page.
TEST(ValidateHostExchange, CommandWordLiesInTheCommandPageWhenThereAreCalls) {
    const std::string bad_startup = "invalid host startup protocol";
    const auto command = [](std::uint32_t page, std::uint64_t offset) {
        return [page, offset](Application& app) {
            add_host_call(app);
            app.host_exchange.command_page = page;
            app.host_exchange.command_offset = offset;
        };
    };
    check_edits({
        {"no calls, command page names no page", [](Application& app) {
             // Without calls the command page and offset are not checked, so a missing page 9 and
             // the largest offset still pass.
             app.host_exchange.pages = {{0, 4096}};
             app.host_exchange.command_page = 9;
             app.host_exchange.command_offset = U64_MAX;
         }, ""},
        {"no calls, no pages", [](Application& app) { app.host_exchange.command_page = 3; }, ""},
        {"last word of the page", command(0, 4092), ""},
        {"one byte past the page", command(0, 4093), bad_startup},
        {"offset at the page end", command(0, 4096), bad_startup},
        {"offset whose end passes 2^64", command(0, U64_MAX - 1), bad_startup},
        {"command page names no page", command(9, 0), bad_startup},
        {"second page, last word", command(1, 12), ""},
        {"second page, past its end", command(1, 13), bad_startup},
        {"page smaller than a word", [](Application& app) {
             add_host_call(app);
             // With three bytes, even offset 0 is too far. A check written as page size minus four
             // in unsigned arithmetic would wrap to a huge limit here and accept it.
             app.host_exchange.pages = {{0, 3}};
             // The order from `add_host_call` names page 1, which is no longer in the table. Left
             // in place, it would produce the page table error before the command word is looked
             // at.
             app.host_exchange.attach_order = {};
         }, bad_startup},
    });
}

// A slice may end exactly at the page end (4000 + 96 = 4096), and an empty one may start there.
// Sums must not wrap: offset 2^64 - 1 plus 2 would become 1, and 8 plus size 2^64 - 1 would become
// 7, both within page 0. Inputs are checked before outputs, each list in stored order, and the
// first fault decides the text.
TEST(ValidateHostExchange, CallSlicesLieInTheirPages) {
    const std::string exceeds = "host call print exceeds page bounds";
    const std::string missing = "host call print references missing page";
    const auto slices = [](ModelVector<HostSlice> inputs, ModelVector<HostSlice> outputs) {
        return [inputs, outputs](Application& app) {
            add_host_call(app);
            app.host_exchange.calls[0].inputs = inputs;
            app.host_exchange.calls[0].outputs = outputs;
        };
    };
    check_edits({
        {"input ends at the page end", slices({host_slice(0, 4000, 96)}, {}), ""},
        {"input ends one past the page end", slices({host_slice(0, 4000, 97)}, {}), exceeds},
        {"output ends at the end of the small page", slices({}, {host_slice(1, 0, 16)}), ""},
        {"output one past the small page", slices({}, {host_slice(1, 8, 9)}), exceeds},
        {"empty slice at the page end", slices({host_slice(1, 16, 0)}, {}), ""},
        {"input on a missing page", slices({host_slice(5, 0, 1)}, {}), missing},
        {"output on a missing page", slices({host_slice(0, 0, 1)}, {host_slice(5, 0, 1)}), missing},
        {"offset whose end passes 2^64", slices({host_slice(0, U64_MAX, 2)}, {}), exceeds},
        {"size whose end passes 2^64", slices({}, {host_slice(0, 8, U64_MAX)}), exceeds},
        {"inputs before outputs", slices({host_slice(0, 4096, 1)}, {host_slice(5, 0, 1)}), exceeds},
        {"stored order within inputs", slices({host_slice(0, 0, 1), host_slice(5, 0, 1), host_slice(0, 4096, 1)}, {}),
         missing},
        {"fault named by the call that holds it", [](Application& app) {
             add_host_call(app);
             app.host_exchange.calls.push_back(HostCall{.name = "second", .outputs = {host_slice(1, 0, 17)}});
         }, "host call second exceeds page bounds"},
        {"earlier call first", [](Application& app) {
             add_host_call(app);
             // Page 2 does not exist, while the second call runs one byte past page 1. The
             // different texts show which call was reported.
             app.host_exchange.calls[0].outputs = {host_slice(2, 0, 1)};
             app.host_exchange.calls.push_back(HostCall{.name = "second", .inputs = {host_slice(1, 0, 17)}});
         }, missing},
    });
}

TEST(ValidateOrder, EarlierStepWins) {
    // Each case holds faults of two steps over an application with a valid
    // host call; the earlier step's text is reported.
    const auto bad_config = [](Application& app) { app.device_config_writes = {{1, 0}}; };
    const auto duplicate_tile = [](Application& app) { app.tiles.push_back(tile(TILE)); };
    const auto bad_binding = [](Application& app) { app.outputs = {binding("")}; };
    const auto bad_table = [](Application& app) { app.host_exchange.attach_order = {42}; };
    const auto bad_startup = [](Application& app) { app.host_exchange.command_page = 42; };
    // Writes to the first call, so `add_host_call` must have run before it.
    const auto bad_call = [](Application& app) { app.host_exchange.calls[0].inputs = {host_slice(42, 0, 1)}; };
    // Each pair joins two neighbouring steps, and together the pairs fix the whole order from
    // config writes to call slices. The later fault is applied first, but this does not affect the
    // result, because the edits touch separate fields.
    const auto both = [](auto earlier, auto later) {
        return [earlier, later](Application& app) {
            add_host_call(app);
            later(app);
            earlier(app);
        };
    };
    check_edits({
        {"config write before tiles", both(bad_config, duplicate_tile),
         "unaligned or duplicate device configuration write"},
        {"tiles before bindings", both(duplicate_tile, bad_binding), "duplicate physical tile 26"},
        {"bindings before the page table", both(bad_binding, bad_table), "empty or duplicate binding "},
        {"page table before the startup protocol", both(bad_table, bad_startup), "invalid host page table"},
        {"startup protocol before call slices", both(bad_startup, bad_call), "invalid host startup protocol"},
        {"a call slice alone", both(bad_call, [](Application&) {}), "host call print references missing page"},
    });
}

TEST(ValidateOrder, RepeatedValidationGivesTheSameOutcome) {
    Application valid = testing::expected_application(testing::sample_spec());
    Application faulty = valid;
    // Tile 3 already has 200 file bytes at 0x4C000, reaching to 0x4C0C8, so the added range from
    // 0x4C080 to 0x4C090 lies inside them.
    faulty.tiles[0].segments.push_back(segment(0x4C080, 0x10));
    // Pointers are used so that the repeated calls validate the very same object. Listing the
    // applications by value would copy them.
    for (const Application* app : {&valid, &faulty}) {
        const std::string first = outcome(*app);
        EXPECT_EQ(outcome(*app), first);
    }
    EXPECT_EQ(outcome(valid), "");
    EXPECT_EQ(outcome(faulty), "overlapping segments on tile 3");
}

TEST(ValidateThroughReader, ValidationErrorComesBeforeTheBuildDigest) {
    // The same text is expected in both modes. With the wrong digest the package has two faults,
    // and the duplicate tile must still be the one reported.
    for (const testing::DigestMode mode : {testing::DigestMode::Correct, testing::DigestMode::Wrong}) {
        SCOPED_TRACE(mode == testing::DigestMode::Correct ? "correct digest" : "wrong digest");
        testing::PackageSpec spec = testing::sample_spec();
        // The sample already has a tile 3, so this adds a duplicate id.
        spec.model.tiles.push_back(tile(3));
        spec.digest = mode;
        EXPECT_EQ(read_outcome(spec), "duplicate physical tile 3");
    }
}

TEST(ValidateThroughReader, SegmentsAreCheckedAgainstDecodedBlobLength) {
    // The stored payload is compressed and shorter than the content; a segment
    // may reach to the end of the decoded bytes and no further.
    struct Case {
        std::uint64_t blob_offset;
        // With 0x100 file bytes, offset 0xF00 ends at 0x1000, the decoded length, and passes.
        // Offset 0xF01 ends at 0x1001 and fails.
        std::string error;
    } cases[] = {{0x1000 - 0x100, ""}, {0x1000 - 0xFF, "invalid segment on tile 3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob_offset);
        testing::PackageSpec spec = testing::sample_spec();
        // One byte value repeated 0x1000 times compresses very well, so a check against the stored
        // length would wrongly refuse the first case.
        spec.blobs = {testing::zstd_blob(std::vector<std::uint8_t>(0x1000, 0xAB))};
        spec.model.tiles[0].segments = {Segment{
            .address = 0x4C000, .memory_size = 0x100, .blob = 0, .blob_offset = c.blob_offset, .file_size = 0x100}};
        EXPECT_EQ(read_outcome(spec), c.error);
    }
}

}  // namespace
}  // namespace zel_package
