// The memory comparison of zelpkg diff, for each tile id that both packages
// hold. A tile whose segments are the same placements of the same blobs (by
// digest) loads the same bytes, and is passed over. Otherwise, where both
// tiles' segments can all be placed without overlapping (always, in verified
// packages), each tile's window is a covering of stretches that load blob
// bytes or zeros, and only stretches of different sources are read. Else both
// images are built, into two buffers that serve every tile, as the library
// builds them (a later segment over an earlier, some left out), and compared
// where a segment of either side was placed: elsewhere both hold the fill.

#include "diff_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "numbers.hpp"
#include "zel_package/tile_memory.hpp"

namespace zelpkg {
namespace {

using zel_package::Application;
using zel_package::Segment;
using zel_package::TILE_MEMORY_BASE;
using zel_package::TILE_MEMORY_END;
using zel_package::TILE_MEMORY_SIZE;
using zel_package::TileImage;
using Interval = std::pair<std::size_t, std::size_t>;

// (physical id, index in tiles) ascending by id, the first of a duplicated id only.
std::vector<std::pair<std::uint32_t, std::size_t>> tiles_by_id(const Application& app) {
    std::vector<std::pair<std::uint32_t, std::size_t>> order;
    order.reserve(app.tiles.size());
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        order.emplace_back(app.tiles[t].physical_tile, t);
    }
    std::ranges::sort(order);
    const auto [first, last] = std::ranges::unique(order, {}, &std::pair<std::uint32_t, std::size_t>::first);
    order.erase(first, last);
    return order;
}

// True when both segments place the same bytes, or fail to be placed alike.
bool same_placement(const Segment& a, const Application& app_a, const Segment& b, const Application& app_b) {
    if (a.address != b.address || a.memory_size != b.memory_size || a.file_size != b.file_size ||
        a.blob_offset != b.blob_offset) {
        return false;
    }
    const bool held_a = a.blob < app_a.blobs.size();
    const bool held_b = b.blob < app_b.blobs.size();
    return held_a == held_b && (!held_a || app_a.blobs[a.blob].digest == app_b.blobs[b.blob].digest);
}

bool same_placements(const TileImage& a, const Application& app_a, const TileImage& b, const Application& app_b) {
    return a.segments.size() == b.segments.size() &&
           std::ranges::equal(a.segments, b.segments, [&](const Segment& x, const Segment& y) {
               return same_placement(x, app_a, y, app_b);
           });
}

// What a stretch of tile memory loads: bytes of a blob, or zeros (where a
// segment's file part ends, and where no segment lies: the diff's fill is 0).
struct Piece {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const std::uint8_t* bytes = nullptr;  // null: zeros
    const zel_package::Digest* digest = nullptr;
    std::uint64_t offset = 0;             // of `start` in the blob
};

// The pieces that cover the whole window, ascending, when every segment of
// `tile` can be placed and none overlaps another, as in any verified model;
// false otherwise, and the images are then built and compared.
bool pieces_of(const TileImage& tile, const Application& app, std::vector<Piece>& out) {
    std::vector<Piece> placed;
    for (const Segment& segment : tile.segments) {
        if (segment.memory_size == 0) {
            continue;
        }
        const std::optional<std::uint64_t> size =
            segment.blob < app.blobs.size() ? std::optional{app.blobs[segment.blob].bytes.size()} : std::nullopt;
        const auto placement = zel_package::place_segment(segment, app.blobs.size(), size);
        if (!placement) {
            return false;
        }
        const zel_package::Blob& blob = app.blobs[segment.blob];
        if (placement->file_end != placement->start) {
            placed.push_back({placement->start, placement->file_end, blob.bytes.data() + segment.blob_offset,
                              &blob.digest, segment.blob_offset});
        }
        if (placement->file_end < placement->end) {
            placed.push_back({placement->file_end, placement->end});
        }
    }
    std::ranges::sort(placed, {}, &Piece::start);
    out.clear();
    std::uint64_t at = TILE_MEMORY_BASE;
    for (const Piece& piece : placed) {
        if (piece.start < at) {
            return false;
        }
        if (piece.start > at) {
            out.push_back({at, piece.start});
        }
        out.push_back(piece);
        at = piece.end;
    }
    if (at < TILE_MEMORY_END) {
        out.push_back({at, TILE_MEMORY_END});
    }
    return true;
}

// Adds the window offsets of the segments that the image placed.
void add_placed(const TileImage& tile, const std::vector<zel_package::SkippedSegment>& skipped,
                std::vector<Interval>& out) {
    auto next_skipped = skipped.begin();
    for (std::size_t s = 0; s < tile.segments.size(); ++s) {
        if (next_skipped != skipped.end() && next_skipped->segment == s) {
            ++next_skipped;
            continue;
        }
        const Segment& segment = tile.segments[s];
        if (segment.memory_size != 0) {
            const std::size_t start = segment.address - TILE_MEMORY_BASE;
            out.emplace_back(start, start + segment.memory_size);
        }
    }
}

// A word or a byte at `i`; null bytes read as zeros.
std::uint64_t word_at(const std::uint8_t* bytes, std::size_t i) {
    std::uint64_t word = 0;
    if (bytes != nullptr) {
        std::memcpy(&word, bytes + i, sizeof word);
    }
    return word;
}
std::uint8_t byte_at(const std::uint8_t* bytes, std::size_t i) { return bytes != nullptr ? bytes[i] : 0; }

// Appends the runs of differing bytes in [from, to) of the window, where `a`
// and `b` hold the bytes from `from` on (null: zeros), merged with a run that
// ends where they start.
void add_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to,
                     TileBytesDiff& out) {
    const std::size_t count = to - from;
    std::size_t i = 0;
    while (i < count) {
        while (i + 8 <= count && word_at(a, i) == word_at(b, i)) {
            i += 8;
        }
        while (i < count && byte_at(a, i) == byte_at(b, i)) {
            ++i;
        }
        if (i == count) {
            break;
        }
        const std::size_t start = i;
        while (i < count && byte_at(a, i) != byte_at(b, i)) {
            ++i;
        }
        const auto first = static_cast<std::uint32_t>(TILE_MEMORY_BASE + from + start);
        const auto end = static_cast<std::uint32_t>(TILE_MEMORY_BASE + from + i);
        if (!out.ranges.empty() && out.ranges.back().second == first) {
            out.ranges.back().second = end;
        } else {
            out.ranges.emplace_back(first, end);
        }
        out.bytes += i - start;
    }
}

// Compares two coverings of the window stretch by stretch: bytes of the
// same blob at the same place in it, or zeros on both sides, are equal
// without being read.
void compare_pieces(const std::vector<Piece>& a, const std::vector<Piece>& b, TileBytesDiff& out) {
    auto pa = a.begin();
    auto pb = b.begin();
    std::uint64_t at = TILE_MEMORY_BASE;
    while (pa != a.end() && pb != b.end()) {
        const std::uint64_t end = std::min(pa->end, pb->end);
        const std::uint64_t offset_a = pa->offset + (at - pa->start);
        const std::uint64_t offset_b = pb->offset + (at - pb->start);
        const bool same = pa->bytes == nullptr ? pb->bytes == nullptr
                                               : pb->bytes != nullptr && *pa->digest == *pb->digest &&
                                                     offset_a == offset_b;
        if (!same) {
            add_differences(pa->bytes != nullptr ? pa->bytes + (at - pa->start) : nullptr,
                            pb->bytes != nullptr ? pb->bytes + (at - pb->start) : nullptr, at - TILE_MEMORY_BASE,
                            end - TILE_MEMORY_BASE, out);
        }
        at = end;
        if (pa->end == end) {
            ++pa;
        }
        if (pb->end == end) {
            ++pb;
        }
    }
}

}  // namespace

std::expected<void, zel_package::PackageError> compare_tile_bytes(const Application& before, const Application& after,
                                                                  const TileBytesSink& sink) {
    const auto ids_before = tiles_by_id(before);
    const auto ids_after = tiles_by_id(after);
    std::vector<std::uint8_t> image_before(TILE_MEMORY_SIZE);
    std::vector<std::uint8_t> image_after(TILE_MEMORY_SIZE);
    std::vector<Interval> placed;
    std::vector<Piece> pieces_before;
    std::vector<Piece> pieces_after;
    TileBytesDiff tile;
    auto b = ids_before.begin();
    auto a = ids_after.begin();
    while (b != ids_before.end() || a != ids_after.end()) {
        tile.ranges.clear();
        tile.bytes = 0;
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
        ++b;
        ++a;
        if (same_placements(tile_before, before, tile_after, after)) {
            continue;
        }
        if (pieces_of(tile_before, before, pieces_before) && pieces_of(tile_after, after, pieces_after)) {
            compare_pieces(pieces_before, pieces_after, tile);
            if (tile.bytes != 0) {
                sink(tile);
            }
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
        std::size_t covered_to = 0;  // bytes below it have been compared
        for (const auto& [start, end] : placed) {
            const std::size_t from = std::max(start, covered_to);
            if (from < end) {
                add_differences(image_before.data() + from, image_after.data() + from, from, end, tile);
                covered_to = end;
            }
        }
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
    std::string line = fmt::format("  tile {}: {} in {} {}: ", tile.tile, size_text(tile.bytes), tile.ranges.size(),
                                   tile.ranges.size() == 1 ? "range" : "ranges");
    const std::size_t shown = std::min(tile.ranges.size(), MAX_TEXT_RANGES);
    for (std::size_t r = 0; r < shown; ++r) {
        line += fmt::format("{}{}..{}", r == 0 ? "" : ", ", address_text(tile.ranges[r].first),
                            address_text(tile.ranges[r].second));
    }
    if (shown < tile.ranges.size()) {
        line += fmt::format(" and {} more", tile.ranges.size() - shown);
    }
    line += '\n';
    return line;
}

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
