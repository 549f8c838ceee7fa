// Tile images into wire builders, for the writer and the tests' package
// builder; their reader is in sections.hpp.

#include "wire/wire_records.hpp"

namespace zel_package::detail {
namespace {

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
