#pragma once
// The loaded image of one tile: what a loader leaves in the tile memory
// window `TILE_MEMORY_BASE` .. `TILE_MEMORY_BASE + TILE_MEMORY_SIZE` after
// placing the tile's segments. Each segment's first `file_size` bytes come
// from its blob at `blob_offset`, the rest of its `memory_size` is zero, and
// bytes that no segment covers hold the fill byte (zero by default).
//
// A verified model has no segment that overlaps another or leaves the window
// or its blob. A model read with `ReadOptions::verify` off may: its segments
// are placed in order, a later one over an earlier, and one that cannot be
// placed is left out and listed with the reason.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zel_package/model.hpp"

namespace zel_package {

/// Why a segment is left out of its tile's image.
enum class SkipReason : std::uint8_t {
    OutsideTileMemory,  ///< its range leaves the tile memory window
    FileSizeTooLarge,   ///< its `file_size` exceeds its `memory_size`
    NoSuchBlob,         ///< its blob index names no blob
    OutsideBlob,        ///< `blob_offset + file_size` passes its blob's end
};

/// What one segment places in the window: its blob's `file_size` bytes from
/// `blob_offset` at [start, file_end), then zeros up to `end`.
struct SegmentPlacement {
    std::uint64_t start = 0;
    std::uint64_t file_end = 0;
    std::uint64_t end = 0;
    bool operator==(const SegmentPlacement&) const = default;
};

/// Where `segment` lies in a model of `blob_count` blobs, or why it cannot be
/// placed, the reasons tested in their declared order. `blob_size` is that of
/// the segment's blob; without it (bytes not held) the blob range is not tested.
/// The one placement rule: images, the structural rules and `zelpkg diff` apply it.
/// Inline: validation applies it to every segment of a package.
[[nodiscard]] inline std::expected<SegmentPlacement, SkipReason> place_segment(
    const Segment& segment, std::size_t blob_count, std::optional<std::uint64_t> blob_size) noexcept {
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    if (segment.address < TILE_MEMORY_BASE || end > TILE_MEMORY_END) {
        return std::unexpected(SkipReason::OutsideTileMemory);
    }
    if (segment.file_size > segment.memory_size) {
        return std::unexpected(SkipReason::FileSizeTooLarge);
    }
    if (segment.blob >= blob_count) {
        return std::unexpected(SkipReason::NoSuchBlob);
    }
    // Check before adding: an offset near 2^64 must not wrap past the size.
    if (blob_size && (segment.blob_offset > *blob_size || segment.file_size > *blob_size - segment.blob_offset)) {
        return std::unexpected(SkipReason::OutsideBlob);
    }
    return SegmentPlacement{segment.address, std::uint64_t{segment.address} + segment.file_size, end};
}

/// A short text for `reason`, as tools print it.
[[nodiscard]] std::string_view skip_reason_text(SkipReason reason) noexcept;

/// A segment left out: `tiles[t].segments[segment]` of the tile imaged.
struct SkippedSegment {
    std::size_t segment = 0;
    SkipReason reason = SkipReason::OutsideTileMemory;
    bool operator==(const SkippedSegment&) const = default;
};

/// The image of one tile, `TILE_MEMORY_SIZE` bytes from `TILE_MEMORY_BASE`,
/// and the segments it leaves out, in segment order.
struct TileMemory {
    Bytes image;
    std::vector<SkippedSegment> skipped;
};

/// The image of the tile whose physical id is `physical_tile` (the first such
/// tile, should a model read unverified hold two). An error if the model holds
/// no such tile, or if a segment needs bytes of a blob that the model does not
/// hold (a read with `ReadOptions::keep_blob_bytes` false); a failed
/// allocation is `Io`.
[[nodiscard]] std::expected<TileMemory, PackageError> tile_memory(const Application& app, std::uint32_t physical_tile,
                                                                  std::uint8_t fill = 0);

/// As above for `app.tiles[tile]`, written into `image`, which must hold
/// exactly `TILE_MEMORY_SIZE` bytes, so that one buffer serves tile after
/// tile; returns the segments left out.
[[nodiscard]] std::expected<std::vector<SkippedSegment>, PackageError> build_tile_memory(const Application& app,
                                                                                       std::size_t tile,
                                                                                       std::span<std::uint8_t> image,
                                                                                       std::uint8_t fill = 0);

}  // namespace zel_package
