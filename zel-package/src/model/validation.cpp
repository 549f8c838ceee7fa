// Structural validation of a converted application. The rules run in a fixed
// order and the first violation is reported; each tile and each binding is
// examined completely before the next, so an early bad segment is reported
// ahead of a later duplicate id.
//
// 32-bit end addresses have overflow texts of their own, reported before the
// range tests. 64-bit sums never wrap: an end past the 64-bit range fails the
// test it occurs in.

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/layout_rules.hpp"
#include "model/validation.hpp"
#include "support/u32_map.hpp"
#include "support/working_allocator.hpp"
#include "support/allocation_guard.hpp"
#include "zel_package/binding_lists.hpp"
#include "zel_package/model.hpp"
#include "zel_package/stored_blob.hpp"
#include "zel_package/tile_memory.hpp"

namespace zel_package {
namespace {

// Bytes that must fit in the command page from `command_offset` on.
constexpr std::uint64_t COMMAND_WORD_SIZE = 4;

using Outcome = std::expected<void, PackageError>;
using PageSizes = detail::U32Map<std::uint64_t>;
using IdSet = detail::U32Set;

Outcome fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

// True when offset + size stays within `limit`; a sum past 2^64 never does.
bool fits_within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Subtracting instead of adding avoids a wrapping sum, and the first test must come first so
    // that `limit - offset` cannot go below zero. With limit 12, offset 8 and size 4 fit (4 <= 4),
    // while offset 12 and size 4 do not (4 > 0); offset 12 with size 0 does.
    return offset <= limit && size <= limit - offset;
}

Outcome check_config_writes(std::span<const DeviceConfigWrite> writes) {
    IdSet offsets(writes.size());
    for (const DeviceConfigWrite& write : writes) {
        // `insert` returns false for an offset already in the set. Offsets 0, 4, 4 fail at the
        // third write, and 6 fails at once because 6 % 4 is 2.
        if (write.offset % 4 != 0 || !offsets.insert(write.offset)) {
            return fail("unaligned or duplicate device configuration write");
        }
    }
    return {};
}

}  // namespace

namespace detail {

std::optional<std::string> segment_violation(const Segment& segment, std::uint32_t tile,
                                             const BlobSizes& blobs) {
    // Widened before adding, so the sum shows an overflow instead of wrapping.
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    // Address 0xFFFFFFFF with size 1 ends at 0x100000000 and is refused here. Passing this test is
    // also what lets `check_overlaps` add the same two numbers in 32 bits.
    if (end > std::numeric_limits<std::uint32_t>::max()) {
        return "segment address overflow";
    }
    // The index is tested first because `BlobSizes` does no bounds check of its own. A segment
    // naming no existing blob goes on with no size, leaving the refusal to `place_segment`.
    const auto size = segment.blob < blobs.count() ? std::optional{blobs[segment.blob]} : std::nullopt;
    // Whatever reason `place_segment` gives is dropped; validation reports one text for all of
    // them.
    if (!place_segment(segment, blobs.count(), size)) {
        return fmt::format("invalid segment on tile {}", tile);
    }
    return std::nullopt;
}

std::string overlap_violation(std::uint32_t tile) { return fmt::format("overlapping segments on tile {}", tile); }

std::optional<std::string> region_slice_violation(const RegionSlice& slice, const Binding& binding,
                                                  const U32Set& tile_ids) {
    // Tested before the sum below, so that an oversized slice gets its own text and never enters
    // the addition.
    if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
        return fmt::format("binding {} slice is too large", binding.name);
    }
    const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
    if (end > std::numeric_limits<std::uint32_t>::max()) {
        return "binding address overflow";
    }
    // The end is exclusive, so a slice may stop exactly at TILE_MEMORY_END. `tile_ids` must
    // already hold every tile of the application, or a slice on a valid tile would be refused.
    if (!tile_ids.contains(slice.tile) || slice.tile_address < TILE_MEMORY_BASE || end > TILE_MEMORY_END) {
        return fmt::format("binding {} references invalid tile memory", binding.name);
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

Outcome check_segment(const Segment& segment, std::uint32_t tile, const detail::BlobSizes& blobs) {
    if (auto violation = detail::segment_violation(segment, tile, blobs)) {
        return fail(std::move(*violation));
    }
    return {};
}

// Sorted by start, then end: any overlap shows between neighbours.
Outcome check_overlaps(const TileImage& tile, std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    // The caller hands in the same vector for each tile, so its capacity is reused; the previous
    // tile's ranges must go first.
    ranges.clear();
    for (const Segment& segment : tile.segments) {
        // An empty segment occupies nothing, yet would trip the neighbour test: a range 10 to 10
        // sorted after 5 to 20 would count as overlapping.
        if (segment.memory_size != 0) {
            // This 32-bit sum cannot wrap, since `check_tiles` has passed each segment of the tile
            // through `check_segment` before coming here.
            ranges.emplace_back(segment.address, segment.address + segment.memory_size);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        // Strictly greater, so segments that only touch are accepted: an end of 0x200 followed by
        // a start of 0x200 passes, a start of 0x1FF does not.
        if (ranges[i - 1].second > ranges[i].first) {
            return fail(detail::overlap_violation(tile.physical_tile));
        }
    }
    return {};
}

// Fills `seen` with the physical tile ids; once every tile has passed, that
// is the set of tile ids the bindings are checked against.
Outcome check_tiles(const Application& app, const detail::BlobSizes& blob_sizes, IdSet& seen) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const TileImage& tile : app.tiles) {
        if (!seen.insert(tile.physical_tile)) {
            return fail(fmt::format("duplicate physical tile {}", tile.physical_tile));
        }
        // All segments are checked before the overlap pass, which relies on their ends fitting in
        // 32 bits.
        for (const Segment& segment : tile.segments) {
            if (auto checked = check_segment(segment, tile.physical_tile, blob_sizes); !checked) {
                return checked;
            }
        }
        if (auto checked = check_overlaps(tile, ranges); !checked) {
            return checked;
        }
    }
    return {};
}

Outcome check_region_slice(const RegionSlice& slice, const Binding& binding, const IdSet& tile_ids) {
    if (auto violation = detail::region_slice_violation(slice, binding, tile_ids)) {
        return fail(std::move(*violation));
    }
    return {};
}

Outcome check_bindings(const Application& app, const IdSet& tile_ids) {
    // Names are referred to, not copied: the application outlives the set.
    // absl's flat set inserts the 30,000 names of the benchmark's records
    // package in 0.4-0.5 ms, std::unordered_set in 1.9-2.1 ms.
    absl::flat_hash_set<std::string_view, absl::Hash<std::string_view>, std::equal_to<>,
                        detail::WorkingAllocator<std::string_view>>
        names;
    const auto lists = binding_lists(app);
    // One set serves all three lists, so it is sized for their sum and need not rehash while
    // filling.
    names.reserve(lists[0].bindings.size() + lists[1].bindings.size() + lists[2].bindings.size());
    for (const BindingListView& list : lists) {
        for (const Binding& binding : list.bindings) {
            // A name must be unique across the three lists together, not just within its own. The
            // name is tested before the slices, so a repeated name is reported ahead of a bad
            // slice of the same binding.
            if (binding.name.empty() || !names.insert(binding.name).second) {
                return fail(fmt::format("empty or duplicate binding {}", binding.name));
            }
            for (const RegionSlice& slice : binding.slices) {
                if (auto checked = check_region_slice(slice, binding, tile_ids); !checked) {
                    return checked;
                }
            }
        }
    }
    return {};
}

std::expected<PageSizes, PackageError> check_page_table(const HostExchange& exchange) {
    PageSizes pages(exchange.pages.size());
    for (const HostPage& page : exchange.pages) {
        pages.insert(page.index, page.size);
    }
    // Duplicates show in the count: page indices 0, 1, 1 leave two entries for three pages. Which
    // size a repeated index ends up with does not matter, because the table is refused.
    if (pages.size() < exchange.pages.size()) {
        return std::unexpected(invalid("invalid host page table"));
    }
    // Every index in the attach order must name a page of the table.
    for (std::uint32_t index : exchange.attach_order) {
        if (!pages.contains(index)) {
            return std::unexpected(invalid("invalid host page table"));
        }
    }
    return pages;
}

Outcome check_startup(const HostExchange& exchange, const PageSizes& pages) {
    // Without host calls the command page is not looked up, so its fields may hold anything.
    if (exchange.calls.empty()) {
        return {};
    }
    const std::uint64_t* page_size = pages.find(exchange.command_page);
    // The whole command word must lie in the page: in a page of 12 bytes offset 8 passes, but
    // offset 10 leaves only 2 bytes and fails.
    if (page_size == nullptr || !fits_within(exchange.command_offset, COMMAND_WORD_SIZE, *page_size)) {
        return fail("invalid host startup protocol");
    }
    return {};
}

// Used for a call's inputs and outputs alike; `call` only supplies the name for the message.
Outcome check_host_slices(const HostCall& call, std::span<const HostSlice> slices, const PageSizes& pages) {
    for (const HostSlice& slice : slices) {
        const std::uint64_t* page_size = pages.find(slice.page);
        if (page_size == nullptr) {
            return fail(fmt::format("host call {} references missing page", call.name));
        }
        // In a page of 4096 bytes, a slice at offset 4000 may have 96 bytes but not 97.
        if (!fits_within(slice.page_offset, slice.size, *page_size)) {
            return fail(fmt::format("host call {} exceeds page bounds", call.name));
        }
    }
    return {};
}

Outcome check_host_exchange(const HostExchange& exchange) {
    // Built first because the startup and slice checks both look their pages up in it.
    auto pages = check_page_table(exchange);
    if (!pages) {
        return std::unexpected(std::move(pages.error()));
    }
    if (auto checked = check_startup(exchange, *pages); !checked) {
        return checked;
    }
    for (const HostCall& call : exchange.calls) {
        if (auto checked = check_host_slices(call, call.inputs, *pages); !checked) {
            return checked;
        }
        if (auto checked = check_host_slices(call, call.outputs, *pages); !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace

std::expected<void, PackageError> detail::validate_structure(const Application& app) {
    // `BlobSizes` only points at `app.blobs`, and the temporary lives until the call returns.
    return validate_structure(app, BlobSizes(app.blobs));
}

std::expected<void, PackageError> detail::validate_structure(const Application& app, const BlobSizes& blob_sizes) {
    const auto& tiles = app.tiles;
    const auto& device_config_writes = app.device_config_writes;
    const auto& host_exchange = app.host_exchange;
    if (tiles.empty()) {
        return fail("application has no tiles");
    }
    if (auto checked = check_config_writes(device_config_writes); !checked) {
        return checked;
    }
    std::uint32_t largest_tile = 0;
    for (const TileImage& tile : tiles) {
        largest_tile = std::max(largest_tile, tile.physical_tile);
    }
    // `check_tiles` fills this set and `check_bindings` reads it, so the tiles must be checked
    // before the bindings.
    IdSet tile_ids(tiles.size(), largest_tile);
    if (auto checked = check_tiles(app, blob_sizes, tile_ids); !checked) {
        return checked;
    }
    if (auto checked = check_bindings(app, tile_ids); !checked) {
        return checked;
    }
    return check_host_exchange(host_exchange);
}

std::expected<void, PackageError> Application::validate() const {
    return detail::catching_allocation_failures([&] { return detail::validate_structure(*this); });
}

std::expected<void, PackageError> Application::validate(std::span<const StoredBlob> stored) const {
    return detail::catching_allocation_failures([&] {
        std::vector<std::uint64_t> sizes;
        sizes.reserve(blobs.size());
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            // Sizes are matched to blobs by position. A blob with no stored entry counts as 0
            // bytes, and stored entries beyond the model's blobs are ignored.
            sizes.push_back(i < stored.size() ? stored[i].decoded_size : 0);
        }
        // `BlobSizes` keeps a pointer to `sizes`, which therefore has to stay alive and unchanged
        // until validation returns.
        return detail::validate_structure(*this, detail::BlobSizes(sizes));
    });
}

}  // namespace zel_package
