// The memory comparison of zelpkg diff. For each tile id held by both
// packages, both images are built into two buffers that serve every tile,
// and compared only where a segment of either side was placed: elsewhere
// both hold the fill. A tile whose segments are the same placements of the
// same blobs (by digest) loads the same bytes, and is passed over unbuilt.

#include "memory_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zel_package/tile_memory.hpp"

namespace zelpkg {
namespace {

using zel_package::Application;
using zel_package::Segment;
using zel_package::TILE_MEMORY_BASE;
using zel_package::TILE_MEMORY_SIZE;
using zel_package::TileImage;
using Interval = std::pair<std::size_t, std::size_t>;

// (physical id, index in tiles) ascending by id, the first of a duplicated id only.
std::vector<std::pair<std::uint32_t, std::size_t>> tiles_by_id(const Application& app) {
    // Each pair keeps the tile's position in `app.tiles`, because sorting by id loses the package
    // order that the image builder's index refers to.
    std::vector<std::pair<std::uint32_t, std::size_t>> order;
    order.reserve(app.tiles.size());
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        order.emplace_back(app.tiles[t].physical_tile, t);
    }
    // Pairs with equal ids sort by index, so the earliest tile of a duplicated id comes first and
    // is the one that `unique` keeps. Ids 7, 3, 7 sort to (3,1), (7,0), (7,2) and end as (3,1),
    // (7,0).
    std::ranges::sort(order);
    const auto [first, last] = std::ranges::unique(order, {}, &std::pair<std::uint32_t, std::size_t>::first);
    order.erase(first, last);
    return order;
}

// True when both segments place the same bytes, or fail to be placed alike.
bool same_placement(const Segment& a, const Application& app_a, const Segment& b, const Application& app_b) {
    // Blob indices are left out of this test because the same bytes may stand at different
    // positions in the two packages; the digests below decide instead.
    if (a.address != b.address || a.memory_size != b.memory_size || a.file_size != b.file_size ||
        a.blob_offset != b.blob_offset) {
        return false;
    }
    // A blob index may lie past the end of its list, so it is checked before any lookup. Two
    // segments that both lack their blob count as alike, while one held and one missing blob
    // differ.
    const bool held_a = a.blob < app_a.blobs.size();
    const bool held_b = b.blob < app_b.blobs.size();
    return held_a == held_b && (!held_a || app_a.blobs[a.blob].digest == app_b.blobs[b.blob].digest);
}

// Segments are compared pairwise in list order. The same segments in another order give false,
// which only costs building both images; the byte comparison still decides what is reported.
bool same_placements(const TileImage& a, const Application& app_a, const TileImage& b, const Application& app_b) {
    return a.segments.size() == b.segments.size() &&
           std::ranges::equal(a.segments, b.segments, [&](const Segment& x, const Segment& y) {
               return same_placement(x, app_a, y, app_b);
           });
}

// Adds the window offsets of the segments that the image placed.
void add_placed(const TileImage& tile, const std::vector<zel_package::SkippedSegment>& skipped,
                std::vector<Interval>& out) {
    // Walks the skipped list in step with the segments, which relies on its entries ascending by
    // segment index. With segment 1 of three skipped, segments 0 and 2 are added.
    auto next_skipped = skipped.begin();
    for (std::size_t s = 0; s < tile.segments.size(); ++s) {
        if (next_skipped != skipped.end() && next_skipped->segment == s) {
            ++next_skipped;
            continue;
        }
        const Segment& segment = tile.segments[s];
        if (segment.memory_size != 0) {
            // Turns the address into an offset in the image buffer. Skipped segments must be
            // passed over before this point, since an address below the window base would wrap to
            // a huge offset.
            const std::size_t start = segment.address - TILE_MEMORY_BASE;
            out.emplace_back(start, start + segment.memory_size);
        }
    }
}

// Copying with memcpy allows a read at any alignment. Byte order does not matter, as the words are
// only tested for equality.
std::uint64_t word_at(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Appends the runs of differing bytes in [from, to), merged with a run that
// ends where they start.
void add_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to,
                     TileBytesDiff& out) {
    std::size_t i = from;
    while (i < to) {
        // Passes over equal bytes eight at a time; the bound keeps the word read inside the
        // interval. The byte loop after it finds the exact first difference, or finishes a tail
        // shorter than eight bytes.
        while (i + 8 <= to && word_at(a + i) == word_at(b + i)) {
            i += 8;
        }
        while (i < to && a[i] == b[i]) {
            ++i;
        }
        if (i == to) {
            break;
        }
        const std::size_t start = i;
        // A run ends at the first equal byte, so one equal byte splits a range. Differences at
        // offsets 10, 11 and 13 give [10, 12) and [13, 14), three bytes in all.
        while (i < to && a[i] != b[i]) {
            ++i;
        }
        const auto first = static_cast<std::uint32_t>(TILE_MEMORY_BASE + start);
        const auto end = static_cast<std::uint32_t>(TILE_MEMORY_BASE + i);
        // Joins a difference that crosses the border of two touching intervals. With [0, 16) and
        // [16, 32) and bytes 14 to 17 differing, 14..16 is extended to 14..18. This needs
        // intervals to arrive ascending and without overlap.
        if (!out.ranges.empty() && out.ranges.back().second == first) {
            out.ranges.back().second = end;
        } else {
            out.ranges.emplace_back(first, end);
        }
        out.bytes += i - start;
    }
}

}  // namespace

// Merges the two id-sorted lists, so the sink is called in ascending tile id. One record is reused
// for all calls, so a sink that keeps a result must copy it. On an error, the tiles already passed
// to the sink stay reported.
std::expected<void, zel_package::PackageError> compare_tile_bytes(const Application& before, const Application& after,
                                                                  const TileBytesSink& sink) {
    const auto ids_before = tiles_by_id(before);
    const auto ids_after = tiles_by_id(after);
    std::vector<std::uint8_t> image_before(TILE_MEMORY_SIZE);
    std::vector<std::uint8_t> image_after(TILE_MEMORY_SIZE);
    std::vector<Interval> placed;
    TileBytesDiff tile;
    auto b = ids_before.begin();
    auto a = ids_after.begin();
    while (b != ids_before.end() || a != ids_after.end()) {
        tile.ranges.clear();
        tile.bytes = 0;
        // The smaller id, or what remains of the longer list, belongs to one side only. Ids 1, 3
        // before and 1, 2 after give 1 as shared, then 2 only after, then 3 only before.
        if (a == ids_after.end() || (b != ids_before.end() && b->first < a->first)) {
            tile.tile = b->first;
            tile.presence = TileBytesDiff::Presence::OnlyBefore;
            sink(tile);
            ++b;
            continue;
        }
        if (b == ids_before.end() || a->first < b->first) {
            tile.tile = a->first;
            tile.presence = TileBytesDiff::Presence::OnlyAfter;
            sink(tile);
            ++a;
            continue;
        }
        const TileImage& tile_before = before.tiles[b->second];
        const TileImage& tile_after = after.tiles[a->second];
        tile.tile = b->first;
        tile.presence = TileBytesDiff::Presence::Both;
        const std::size_t index_before = b->second;
        const std::size_t index_after = a->second;
        // Both iterators move on before the comparison, so the early `continue` cannot loop on the
        // same tile; the indices were saved above for the builder.
        ++b;
        ++a;
        if (same_placements(tile_before, before, tile_after, after)) {
            continue;
        }
        auto skipped_before = zel_package::build_tile_memory(before, index_before, image_before);
        if (!skipped_before) {
            return std::unexpected(std::move(skipped_before.error()));
        }
        auto skipped_after = zel_package::build_tile_memory(after, index_after, image_after);
        if (!skipped_after) {
            return std::unexpected(std::move(skipped_after.error()));
        }
        placed.clear();
        add_placed(tile_before, *skipped_before, placed);
        add_placed(tile_after, *skipped_after, placed);
        std::ranges::sort(placed);
        // Keeps overlapping segments, within one side or across both, from being counted twice.
        // For [0, 100), [50, 80), [90, 120) it compares 0 to 100, nothing for the second, then 100
        // to 120.
        std::size_t covered_to = 0;  // bytes below it have been compared
        for (const auto& [start, end] : placed) {
            const std::size_t from = std::max(start, covered_to);
            if (from < end) {
                add_differences(image_before.data(), image_after.data(), from, end, tile);
                covered_to = end;
            }
        }
        // Different placements can still load the same bytes, and such a tile is not reported.
        if (tile.bytes != 0) {
            sink(tile);
        }
    }
    return {};
}

std::string memory_line(const TileBytesDiff& tile) {
    switch (tile.presence) {
        case TileBytesDiff::Presence::OnlyBefore:
            return fmt::format("  tile {}: only in A\n", tile.tile);
        case TileBytesDiff::Presence::OnlyAfter:
            return fmt::format("  tile {}: only in B\n", tile.tile);
        case TileBytesDiff::Presence::Both:
            break;
    }
    std::string line = fmt::format("  tile {}: {} {} in {} {}: ", tile.tile, tile.bytes, tile.bytes == 1 ? "byte" : "bytes",
                                   tile.ranges.size(), tile.ranges.size() == 1 ? "range" : "ranges");
    // Only the listing is cut at this limit; the byte and range counts before it cover the whole
    // tile. Range ends are exclusive, so 0x4c010..0x4c014 stands for four bytes.
    const std::size_t shown = std::min(tile.ranges.size(), MAX_TEXT_RANGES);
    for (std::size_t r = 0; r < shown; ++r) {
        line += fmt::format("{}{:#x}..{:#x}", r == 0 ? "" : ", ", tile.ranges[r].first, tile.ranges[r].second);
    }
    if (shown < tile.ranges.size()) {
        line += fmt::format(" and {} more", tile.ranges.size() - shown);
    }
    line += '\n';
    return line;
}

// Unlike the text line, this lists every range without a limit and writes addresses in decimal, as
// JSON has no hexadecimal numbers: 0x4c010 becomes 311312. Doubled braces in the formats print as
// single ones.
std::string memory_json(const TileBytesDiff& tile) {
    switch (tile.presence) {
        case TileBytesDiff::Presence::OnlyBefore:
            return fmt::format("{{\"tile\": {}, \"only_in\": \"A\"}}", tile.tile);
        case TileBytesDiff::Presence::OnlyAfter:
            return fmt::format("{{\"tile\": {}, \"only_in\": \"B\"}}", tile.tile);
        case TileBytesDiff::Presence::Both:
            break;
    }
    std::string text = fmt::format("{{\"tile\": {}, \"ranges\": [", tile.tile);
    for (std::size_t r = 0; r < tile.ranges.size(); ++r) {
        text += fmt::format("{}[{}, {}]", r == 0 ? "" : ", ", tile.ranges[r].first, tile.ranges[r].second);
    }
    text += fmt::format("], \"bytes\": {}}}", tile.bytes);
    return text;
}

}  // namespace zelpkg
