// Tile memory images. Segments are placed in model order; whether one can be
// placed is decided by `place_segment`, which the structural rules
// (model/layout_rules.hpp) apply too, so that a verified model never skips
// one. Sums are 64-bit: a segment of a model read unverified may end past 32
// bits.

#include <algorithm>
#include <cstring>
#include <string>

#include "support/allocation_guard.hpp"
#include "zel_package/tile_memory.hpp"

namespace zel_package {
namespace {

// SHA-256 of no bytes. A blob whose bytes are empty but whose digest is not
// this one had its bytes dropped by the read (`keep_blob_bytes` off).
constexpr Digest EMPTY_DIGEST = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                 0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// A read that keeps no bytes says so; a model built or edited by hand may
// also name a digest without giving the bytes.
PackageError bytes_not_held(const Application& app, std::size_t blob) {
    return invalid("blob " + std::to_string(blob) +
                   (app.read_without_blob_bytes() ? " holds no bytes: the package was read without them"
                                                  : " holds no bytes, and its digest is not that of no bytes"));
}

std::expected<std::vector<SkippedSegment>, PackageError> place_segments(const Application& app, const TileImage& tile,
                                                                        std::span<std::uint8_t> image,
                                                                        std::uint8_t fill) {
    std::memset(image.data(), fill, image.size());
    std::vector<SkippedSegment> skipped;
    for (std::size_t s = 0; s < tile.segments.size(); ++s) {
        const Segment& segment = tile.segments[s];
        const Blob* blob = segment.blob < app.blobs.size() ? &app.blobs[segment.blob] : nullptr;
        // Without the blob's bytes, a segment that takes none from it is
        // still placed: a verifying read checked its range in the blob.
        const bool held = blob == nullptr || !blob->bytes.empty() || blob->digest == EMPTY_DIGEST;
        const std::optional<std::uint64_t> size =
            held && blob != nullptr ? std::optional{blob->bytes.size()} : std::nullopt;
        const auto placement = place_segment(segment, app.blobs.size(), size);
        if (!placement) {
            skipped.push_back({s, placement.error()});
            continue;
        }
        if (!held && segment.file_size != 0) {
            return std::unexpected(bytes_not_held(app, segment.blob));
        }
        std::uint8_t* at = image.data() + (placement->start - TILE_MEMORY_BASE);
        if (segment.file_size != 0) {
            std::memcpy(at, blob->bytes.data() + segment.blob_offset, segment.file_size);
        }
        std::memset(at + segment.file_size, 0, placement->end - placement->file_end);
    }
    return skipped;
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) noexcept {
    switch (reason) {
        case SkipReason::OutsideTileMemory:
            return "outside tile memory";
        case SkipReason::FileSizeTooLarge:
            return "file size exceeds memory size";
        case SkipReason::NoSuchBlob:
            return "no such blob";
        case SkipReason::OutsideBlob:
            return "past the end of its blob";
    }
    return "unknown";
}

std::expected<std::vector<SkippedSegment>, PackageError> build_tile_memory(const Application& app, std::size_t tile,
                                                                           std::span<std::uint8_t> image,
                                                                           std::uint8_t fill) {
    if (tile >= app.tiles.size()) {
        return std::unexpected(invalid("no tile at index " + std::to_string(tile)));
    }
    if (image.size() != TILE_MEMORY_SIZE) {
        return std::unexpected(invalid("a tile memory image holds " + std::to_string(TILE_MEMORY_SIZE) + " bytes"));
    }
    return detail::catching_allocation_failures([&] { return place_segments(app, app.tiles[tile], image, fill); });
}

std::expected<TileMemory, PackageError> tile_memory(const Application& app, std::uint32_t physical_tile,
                                                    std::uint8_t fill) {
    const auto found = std::ranges::find(app.tiles, physical_tile, &TileImage::physical_tile);
    if (found == app.tiles.end()) {
        return std::unexpected(invalid("no tile " + std::to_string(physical_tile) + " in the package"));
    }
    return detail::catching_allocation_failures([&]() -> std::expected<TileMemory, PackageError> {
        TileMemory memory;
        memory.image.resize_for_overwrite(TILE_MEMORY_SIZE);
        auto skipped = place_segments(app, *found, memory.image, fill);
        if (!skipped) {
            return std::unexpected(std::move(skipped.error()));
        }
        memory.skipped = std::move(*skipped);
        return memory;
    });
}

}  // namespace zel_package
