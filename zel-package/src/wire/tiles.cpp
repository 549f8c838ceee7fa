// Tile images both ways: from the wire, a field-for-field copy that checks
// nothing (validation judges the numbers afterwards); into wire builders for
// the writer and the tests' package builder.

#include "wire/convert_list.hpp"
#include "wire/sections.hpp"
#include "wire/wire_records.hpp"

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

std::expected<TileImage, PackageError> read_tile(wire::TileImage::Reader tile, MemoryBudget& budget) {
    auto segments = convert_list<Segment>(tile.getSegments(), budget,
                                          [](auto element) { return read_segment(element); });
    if (!segments) {
        return std::unexpected(std::move(segments.error()));
    }
    return TileImage{
        .physical_tile = tile.getPhysicalTile(),
        .entry_point = tile.getEntryPoint(),
        .command_address = tile.getCommandAddress(),
        .diagnostic_address = tile.getDiagnosticAddress(),
        .segments = std::move(*segments),
    };
}

void fill_segments(capnp::List<wire::Segment>::Builder out, std::span<const Segment> segments) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const Segment& segment = segments[i];
        out[i].setAddress(segment.address);
        out[i].setMemorySize(segment.memory_size);
        out[i].setBlobIndex(static_cast<std::uint32_t>(segment.blob));  // 32 bits on the wire; the writer refuses more
        out[i].setBlobOffset(segment.blob_offset);
        out[i].setFileSize(segment.file_size);
        out[i].setFlags(segment.flags);
    }
}

}  // namespace

std::expected<ModelVector<TileImage>, PackageError> read_tiles(capnp::List<wire::TileImage>::Reader tiles,
                                                               MemoryBudget& budget, ListWatcher<TileImage>* watcher) {
    return convert_list<TileImage>(
        tiles, budget, [&](wire::TileImage::Reader tile) { return read_tile(tile, budget); }, watcher);
}

void fill_tiles(capnp::List<wire::TileImage>::Builder out, std::span<const TileImage> tiles) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const TileImage& tile = tiles[i];
        out[i].setPhysicalTile(tile.physical_tile);
        out[i].setEntryPoint(tile.entry_point);
        out[i].setCommandAddress(tile.command_address);
        out[i].setDiagnosticAddress(tile.diagnostic_address);
        fill_segments(out[i].initSegments(list_size(tile.segments.size())), tile.segments);
    }
}

}  // namespace zel_package::detail
