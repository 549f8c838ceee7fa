// Every element that the tile memory rules reject, not only the first. The
// rules and their texts are those of validation (model/layout_rules.hpp).
//
// Overlaps are found by one sweep over a tile's segments sorted by start:
// a segment starting before the furthest end seen so far overlaps the
// segment holding that end. Ends are 64-bit here, since a package read
// without verification may hold segments whose 32-bit end wraps.

#include <algorithm>
#include <utility>

#include "model/layout_rules.hpp"
#include "support/allocation_guard.hpp"
#include "zel_package/layout_check.hpp"

namespace zel_package {
namespace {

void add_overlaps(const Application& app, std::size_t tile_index, std::vector<SegmentViolation>& out) {
    const TileImage& tile = app.tiles[tile_index];
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < tile.segments.size(); ++i) {
        if (tile.segments[i].memory_size != 0) {
            order.push_back(i);
        }
    }
    const auto end_of = [&](std::size_t i) {
        return std::uint64_t{tile.segments[i].address} + tile.segments[i].memory_size;
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(tile.segments[a].address, end_of(a)) < std::pair(tile.segments[b].address, end_of(b));
    });
    std::vector<bool> overlapping(tile.segments.size(), false);
    bool any = false;
    for (std::size_t k = 1, furthest = order.empty() ? 0 : order[0]; k < order.size(); ++k) {
        const std::size_t current = order[k];
        if (tile.segments[current].address < end_of(furthest)) {
            overlapping[current] = overlapping[furthest] = any = true;
        }
        if (end_of(current) > end_of(furthest)) {
            furthest = current;
        }
    }
    if (!any) {
        return;
    }
    for (std::size_t i = 0; i < overlapping.size(); ++i) {
        if (overlapping[i]) {
            out.push_back({tile_index, i, detail::overlap_violation(tile.physical_tile)});
        }
    }
}

LayoutViolations collect(const Application& app) {
    LayoutViolations found;
    detail::U32Set tile_ids(app.tiles.size());
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        const TileImage& tile = app.tiles[t];
        tile_ids.insert(tile.physical_tile);
        for (std::size_t s = 0; s < tile.segments.size(); ++s) {
            if (auto violation = detail::segment_violation(tile.segments[s], tile.physical_tile, app.blobs)) {
                found.segments.push_back({t, s, std::move(*violation)});
            }
        }
        add_overlaps(app, t, found.segments);
    }
    for (const BindingListView& list : binding_lists(app)) {
        for (std::size_t b = 0; b < list.bindings.size(); ++b) {
            const Binding& binding = list.bindings[b];
            for (std::size_t s = 0; s < binding.slices.size(); ++s) {
                if (auto violation = detail::region_slice_violation(binding.slices[s], binding, tile_ids)) {
                    found.slices.push_back({list.list, b, s, std::move(*violation)});
                }
            }
        }
    }
    return found;
}

}  // namespace

std::expected<LayoutViolations, PackageError> layout_violations(const Application& app) {
    return detail::catching_allocation_failures([&]() -> std::expected<LayoutViolations, PackageError> { return collect(app); });
}

}  // namespace zel_package
