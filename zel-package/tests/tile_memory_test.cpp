// Tile memory images: where each segment's bytes land, what fills the rest,
// which segments a model read unverified has left out and why, and the
// errors: a tile the package does not hold, a model read without blob bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "package_builder.hpp"
#include "zel_package/tile_memory.hpp"

namespace zel_package {
namespace {

using testing::ByteVector;
using testing::pattern;

constexpr std::uint32_t END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;

// Bytes expected at `address`; every byte not named by a Placed is the fill.
struct Placed {
    std::uint32_t address;
    ByteVector bytes;
};

const ByteVector BLOB0 = pattern(256, 1);
const ByteVector BLOB1 = pattern(64, 2);

ByteVector part(const ByteVector& bytes, std::size_t offset, std::size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

ByteVector zeros(std::size_t count) { return ByteVector(count, 0); }

ByteVector joined(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Segment seg(std::uint32_t address, std::uint32_t memory_size, std::size_t blob, std::uint64_t offset,
            std::uint32_t file_size) {
    return Segment{.address = address, .memory_size = memory_size, .blob = blob, .blob_offset = offset,
                   .file_size = file_size};
}

// Physical tile 7 holding `segments`, over blobs 0 and 1; tile 9 holds an empty image.
Application model_with(ModelVector<Segment> segments) {
    Application app;
    app.blobs.push_back(Blob{testing::digest_of(BLOB0), Bytes(BLOB0.begin(), BLOB0.end())});
    app.blobs.push_back(Blob{testing::digest_of(BLOB1), Bytes(BLOB1.begin(), BLOB1.end())});
    app.tiles.push_back(TileImage{.physical_tile = 9});
    app.tiles.push_back(TileImage{.physical_tile = 7, .segments = std::move(segments)});
    return app;
}

struct Case {
    const char* name;
    ModelVector<Segment> segments;
    std::uint8_t fill;
    std::vector<Placed> expected;
    std::vector<SkippedSegment> skipped;
    bool verifies = true;  // whether validate accepts the model
};

const Case CASES[] = {
    {"no segments: all fill", {}, 0, {}, {}},
    {"the rest of memory_size is zero, not the fill",
     {seg(0x4C000, 48, 0, 0, 16)},
     0xA5,
     {{0x4C000, joined(part(BLOB0, 0, 16), zeros(32))}},
     {}},
    {"from two blobs at offsets, a gap between",
     {seg(0x50000, 8, 1, 40, 8), seg(0x4C100, 16, 0, 200, 16)},
     0x00,
     {{0x50000, part(BLOB1, 40, 8)}, {0x4C100, part(BLOB0, 200, 16)}},
     {}},
    {"the window's first and last bytes; an empty segment places nothing",
     {seg(TILE_MEMORY_BASE, 1, 0, 255, 1), seg(END - 4, 4, 1, 60, 4), seg(0x60000, 0, 0, 0, 0)},
     0xFF,
     {{TILE_MEMORY_BASE, part(BLOB0, 255, 1)}, {END - 4, part(BLOB1, 60, 4)}},
     {}},
    {"a whole blob, then bss only",
     {seg(0x70000, 64, 1, 0, 64), seg(0x70040, 32, 0, 256, 0)},
     0x11,
     {{0x70000, joined(BLOB1, zeros(32))}},
     {}},
    // Refused by verification: what a read with verify off gives.
    {"overlap: the later segment lies over the earlier",
     {seg(0x4C000, 32, 0, 0, 32), seg(0x4C010, 32, 1, 0, 8)},
     0x00,
     {{0x4C000, joined(joined(part(BLOB0, 0, 16), part(BLOB1, 0, 8)), zeros(24))}},
     {},
     false},
    {"outside the window: below, across its end, past 32 bits",
     {seg(0x1000, 16, 0, 0, 16), seg(END - 8, 16, 0, 0, 16), seg(0xFFFFFFF0, 0x20, 0, 0, 0),
      seg(0x4C000, 4, 0, 4, 4)},
     0x00,
     {{0x4C000, part(BLOB0, 4, 4)}},
     {{0, SkipReason::OutsideTileMemory}, {1, SkipReason::OutsideTileMemory}, {2, SkipReason::OutsideTileMemory}},
     false},
    {"past the blob's end, blob index out of range, file_size over memory_size",
     {seg(0x4C000, 16, 0, 250, 16), seg(0x4D000, 16, 2, 0, 0), seg(0x4E000, 8, 1, 0, 16), seg(0x4F000, 2, 1, 0, 2),
      seg(0x4F100, 2, 0, 257, 0)},
     0x77,
     {{0x4F000, part(BLOB1, 0, 2)}},
     {{0, SkipReason::OutsideBlob},
      {1, SkipReason::NoSuchBlob},
      {2, SkipReason::FileSizeTooLarge},
      {4, SkipReason::OutsideBlob}},
     false},
};

// The one placement rule: the reasons in their order, a blob whose size is not
// known (its bytes not held) left unranged, an offset near 2^64 that must not wrap.
TEST(TileMemory, PlaceSegmentSaysWhereASegmentLiesOrWhyNot) {
    using Placement = std::expected<SegmentPlacement, SkipReason>;
    constexpr std::uint32_t BASE = TILE_MEMORY_BASE;
    constexpr std::uint64_t FAR = std::numeric_limits<std::uint64_t>::max() - 2;
    const struct {
        const char* name;
        Segment segment;
        std::optional<std::uint64_t> blob_size;
        Placement expected;
    } cases[] = {
        {"file bytes, then zeros", seg(BASE + 16, 32, 0, 8, 24), 256,
         SegmentPlacement{BASE + 16, BASE + 40, BASE + 48}},
        {"up to the window's end", seg(END - 4, 4, 1, 0, 0), 0, SegmentPlacement{END - 4, END - 4, END}},
        {"below the window", seg(BASE - 1, 1, 0, 0, 0), 256, std::unexpected(SkipReason::OutsideTileMemory)},
        {"past the window, whatever else", seg(END - 4, 8, 5, 0, 16), 0,
         std::unexpected(SkipReason::OutsideTileMemory)},
        {"file size first", seg(BASE, 8, 5, 0, 16), 256, std::unexpected(SkipReason::FileSizeTooLarge)},
        {"no such blob", seg(BASE, 8, 2, 0, 8), 256, std::unexpected(SkipReason::NoSuchBlob)},
        {"past its blob's end", seg(BASE, 8, 0, 250, 8), 256, std::unexpected(SkipReason::OutsideBlob)},
        {"an offset near 2^64", seg(BASE, 8, 0, FAR, 8), 256, std::unexpected(SkipReason::OutsideBlob)},
        {"a blob of unknown size", seg(BASE, 8, 0, FAR, 8), std::nullopt, SegmentPlacement{BASE, BASE + 8, BASE + 8}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(place_segment(c.segment, 2, c.blob_size) == c.expected) << c.name;
    }
}

TEST(TileMemory, PlacesSegmentsOverTheFill) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Application app = model_with(c.segments);
        const auto memory = tile_memory(app, 7, c.fill);
        ASSERT_TRUE(memory.has_value()) << memory.error().diagnostic();
        ByteVector expected(TILE_MEMORY_SIZE, c.fill);
        for (const Placed& placed : c.expected) {
            std::ranges::copy(placed.bytes, expected.begin() + (placed.address - TILE_MEMORY_BASE));
        }
        ASSERT_EQ(memory->image.size(), TILE_MEMORY_SIZE);
        EXPECT_TRUE(std::ranges::equal(memory->image, expected));
        EXPECT_EQ(memory->skipped, c.skipped);
        EXPECT_EQ(app.validate().has_value(), c.verifies);

        // Into a buffer that an earlier, different image left dirty: the same bytes.
        ByteVector buffer(TILE_MEMORY_SIZE, 0xC3);
        const auto skipped = build_tile_memory(app, 1, buffer, c.fill);
        ASSERT_TRUE(skipped.has_value());
        EXPECT_EQ(buffer, expected);
        EXPECT_EQ(*skipped, c.skipped);
    }
}

TEST(TileMemory, ImagesAPackageAsRead) {
    testing::PackageSpec spec = testing::sample_spec();
    const ByteVector blob = spec.blobs[0].content;
    const auto app = testing::read_bytes(testing::build_package(spec));
    ASSERT_TRUE(app.has_value()) << app.error().diagnostic();
    const auto memory = tile_memory(*app, 3);
    ASSERT_TRUE(memory.has_value()) << memory.error().diagnostic();
    ByteVector expected(TILE_MEMORY_SIZE, 0);
    std::ranges::copy(part(blob, 0, 200), expected.begin());
    std::ranges::copy(part(blob, 256, 256), expected.begin() + 0x1000);
    EXPECT_TRUE(std::ranges::equal(memory->image, expected));
    const auto empty = tile_memory(*app, 4, 0x5A);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(std::ranges::all_of(empty->image, [](std::uint8_t b) { return b == 0x5A; }));
}

TEST(TileMemory, TheFirstOfTwoTilesWithOneId) {
    Application app = model_with({seg(0x4C000, 1, 0, 0, 1)});
    app.tiles.push_back(TileImage{.physical_tile = 7, .segments = {seg(0x4C000, 1, 1, 0, 1)}});
    const auto memory = tile_memory(app, 7);
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->image[0], BLOB0[0]);
}

TEST(TileMemory, Refusals) {
    const Application app = model_with({seg(0x4C000, 16, 0, 0, 16)});
    EXPECT_EQ(tile_memory(app, 8).error(), invalid("no tile 8 in the package"));
    ByteVector buffer(TILE_MEMORY_SIZE);
    EXPECT_EQ(build_tile_memory(app, 2, buffer).error(), invalid("no tile at index 2"));
    ByteVector short_buffer(TILE_MEMORY_SIZE - 1);
    EXPECT_EQ(build_tile_memory(app, 1, short_buffer).error(), invalid("a tile memory image holds 638976 bytes"));
}

// A model built by hand that names a blob's digest without its bytes was not
// read at all: the error says what is missing, not that a read dropped it.
TEST(TileMemory, AHandBuiltBlobWithoutBytes) {
    Application app = model_with({seg(0x4C000, 16, 0, 0, 16)});
    app.blobs[0].bytes = Bytes();
    EXPECT_FALSE(app.read_without_blob_bytes());
    EXPECT_EQ(tile_memory(app, 7).error(), invalid("blob 0 holds no bytes, and its digest is not that of no bytes"));
}

// A read that keeps no blob bytes leaves a model whose images cannot be
// built; segments that need no bytes still can be, and an empty blob is one
// whose bytes are all there.
TEST(TileMemory, AModelReadWithoutBlobBytes) {
    testing::PackageSpec spec = testing::sample_spec();
    spec.blobs.push_back(testing::raw_blob({}));
    spec.model.tiles[1].segments = {seg(0x4C000, 64, 1, 0, 0), seg(0x4D000, 64, 0, 8, 0)};
    const auto app = Application::read(testing::build_package(spec), ReadOptions{.keep_blob_bytes = false});
    ASSERT_TRUE(app.has_value()) << app.error().diagnostic();
    EXPECT_TRUE(app->read_without_blob_bytes());
    EXPECT_TRUE(Application(*app).read_without_blob_bytes());
    EXPECT_EQ(tile_memory(*app, 3).error(),
              invalid("blob 0 holds no bytes: the package was read without them"));
    const auto bss = tile_memory(*app, 4, 0xEE);
    ASSERT_TRUE(bss.has_value()) << bss.error().diagnostic();
    EXPECT_EQ(bss->image[0], 0);
    EXPECT_EQ(bss->image[64], 0xEE);
    EXPECT_TRUE(bss->skipped.empty());
}

}  // namespace
}  // namespace zel_package
