// Tile images: a field-for-field copy. Nothing is checked here; validation
// judges the numbers afterwards.

#include "read/convert_list.hpp"
#include "read/sections.hpp"

namespace zel_package::detail {
namespace {

// The blob index is carried over without comparing it to the length of the blob list, so code that
// indexes with it before validation must check the range itself.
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

// Converts the segments first, because that is the step that can fail: on an error no TileImage is
// built, and the error goes up through read_tiles. The budget comes by reference, so the segments
// of one tile and of the next count against the same limit.
std::expected<TileImage, PackageError> read_tile(wire::TileImage::Reader tile, MemoryBudget& budget) {
    auto segments = convert_list<Segment>(tile.getSegments(), budget,
                                          [](auto element) { return read_segment(element); });
    if (!segments) {
        return std::unexpected(std::move(segments.error()));
    }
    // The check above makes the dereference valid, and the move hands the vector over without
    // copying its segments.
    return TileImage{
        .physical_tile = tile.getPhysicalTile(),
        .entry_point = tile.getEntryPoint(),
        .command_address = tile.getCommandAddress(),
        .diagnostic_address = tile.getDiagnosticAddress(),
        .segments = std::move(*segments),
    };
}

}  // namespace

std::expected<std::vector<TileImage>, PackageError> read_tiles(capnp::List<wire::TileImage>::Reader tiles,
                                                               MemoryBudget& budget) {
    return convert_list<TileImage>(tiles, budget,
                                   [&](wire::TileImage::Reader tile) { return read_tile(tile, budget); });
}

}  // namespace zel_package::detail
