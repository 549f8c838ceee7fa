// Tile images: a field-for-field copy. Nothing is checked here; validation
// judges the numbers afterwards.

#include "wire/capnp_guard.hpp"
#include "read/sections.hpp"

namespace zel_package::detail {
namespace {

Segment read_segment(wire::Segment::Reader segment) {
    return Segment{
        .address = segment.getAddress(),
        .memory_size = segment.getMemorySize(),
        .blob = std::size_t{segment.getBlobIndex()},  // zero-extended, never changed
        .blob_offset = segment.getBlobOffset(),
        .file_size = segment.getFileSize(),
        .flags = segment.getFlags(),
    };
}

}  // namespace

std::expected<std::vector<TileImage>, PackageError> read_tiles(capnp::List<wire::TileImage>::Reader tiles) {
    return catching_capnp([&]() -> std::expected<std::vector<TileImage>, PackageError> {
        std::vector<TileImage> result;
        result.reserve(tiles.size());
        for (wire::TileImage::Reader tile : tiles) {
            TileImage& image = result.emplace_back();
            image.physical_tile = tile.getPhysicalTile();
            image.entry_point = tile.getEntryPoint();
            image.command_address = tile.getCommandAddress();
            image.diagnostic_address = tile.getDiagnosticAddress();
            const auto segments = tile.getSegments();
            image.segments.reserve(segments.size());
            for (wire::Segment::Reader segment : segments) {
                image.segments.push_back(read_segment(segment));
            }
        }
        return result;
    });
}

}  // namespace zel_package::detail
