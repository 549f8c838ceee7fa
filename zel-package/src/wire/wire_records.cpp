// Model records in their wire form. The writer and the tests' package builder
// both fill a message this way; the header, the blobs and the build digest
// are theirs to write, as each has its own rules for them.

#include "wire/wire_records.hpp"

#include <algorithm>

namespace zel_package::detail {

// Borrows the characters without copying, so `text` must outlive the result; the setters given it
// copy the bytes into the message. kj::StringPtr expects a NUL right after the last character,
// which a whole std::string has but a view cut from the middle of one does not.
kj::StringPtr text_of(std::string_view text) { return {text.data(), text.size()}; }

// A bare cast would wrap: with a 64-bit size_t, 4294967301 would become 5 and a short list would
// pass for a whole one. The clamp gives 4294967295 instead.
unsigned list_size(std::size_t size) { return static_cast<unsigned>(std::min<std::size_t>(size, ~0u)); }

namespace {

void fill_segments(capnp::List<wire::Segment>::Builder out, const std::vector<Segment>& segments) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const Segment& segment = segments[i];
        out[i].setAddress(segment.address);
        out[i].setMemorySize(segment.memory_size);
        // The cast keeps the low 32 bits, so an index of 4294967297 would be written as 1; the
        // range has to be checked before the record gets here.
        out[i].setBlobIndex(static_cast<std::uint32_t>(segment.blob));  // 32 bits on the wire; the writer refuses more
        out[i].setBlobOffset(segment.blob_offset);
        out[i].setFileSize(segment.file_size);
        out[i].setFlags(segment.flags);
    }
}

void fill_region_slices(capnp::List<wire::RegionSlice>::Builder out, const std::vector<RegionSlice>& slices) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setTile(slices[i].tile);
        out[i].setTileAddress(slices[i].tile_address);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

void fill_host_slices(capnp::List<wire::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setPage(slices[i].page);
        out[i].setPageOffset(slices[i].page_offset);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

}  // namespace

// `out` must already be initialised to the length of `tiles`: a longer one would read past the
// vector, a shorter one would drop the last tiles. Wire order is the vector's order.
void fill_tiles(capnp::List<wire::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const TileImage& tile = tiles[i];
        out[i].setPhysicalTile(tile.physical_tile);
        out[i].setEntryPoint(tile.entry_point);
        out[i].setCommandAddress(tile.command_address);
        out[i].setDiagnosticAddress(tile.diagnostic_address);
        // The nested list is sized from this tile's own segments just before it is filled, which
        // keeps the bound of fill_segments within the vector.
        fill_segments(out[i].initSegments(list_size(tile.segments.size())), tile.segments);
    }
}

void fill_bindings(capnp::List<wire::Binding>::Builder out, const std::vector<Binding>& bindings) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const Binding& binding = bindings[i];
        out[i].setName(text_of(binding.name));
        out[i].setDtype(text_of(binding.dtype));
        // The braces make a pointer and length over the shape's numbers, and the setter allocates
        // and copies the list in one call, so no init call or loop is needed. An empty shape gives
        // a list of length 0.
        out[i].setShape({binding.shape.data(), binding.shape.size()});
        fill_region_slices(out[i].initSlices(list_size(binding.slices.size())), binding.slices);
    }
}

// Fills a struct the caller has already initialised: plain numbers are set in place, while pages,
// attach order and calls are lists allocated as they are reached.
void fill_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange) {
    out.setStartupMark(exchange.startup_mark);
    out.setCommandPage(exchange.command_page);
    out.setCommandOffset(exchange.command_offset);
    auto pages = out.initPages(list_size(exchange.pages.size()));
    for (unsigned i = 0; i < pages.size(); ++i) {
        pages[i].setIndex(exchange.pages[i].index);
        pages[i].setSize(exchange.pages[i].size);
    }
    out.setAttachOrder({exchange.attach_order.data(), exchange.attach_order.size()});
    auto calls = out.initCalls(list_size(exchange.calls.size()));
    for (unsigned i = 0; i < calls.size(); ++i) {
        const HostCall& call = exchange.calls[i];
        calls[i].setName(text_of(call.name));
        calls[i].setCommand(call.command);
        calls[i].setPhases(call.phases);
        // The two lists stay separate on the wire, so a slice's direction is told by the list that
        // holds it, not by a field of the slice.
        fill_host_slices(calls[i].initInputs(list_size(call.inputs.size())), call.inputs);
        fill_host_slices(calls[i].initOutputs(list_size(call.outputs.size())), call.outputs);
    }
}

void fill_entry_points(capnp::List<wire::EntryPoint>::Builder out, const std::vector<EntryPoint>& entry_points) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setName(text_of(entry_points[i].name));
        out[i].setCommand(entry_points[i].command);
        out[i].setExternalSyncs(entry_points[i].external_syncs);
    }
}

// Writes keep their order, and repeated offsets are kept as separate entries: nothing is sorted or
// merged.
void fill_config_writes(capnp::List<wire::DeviceConfigWrite>::Builder out,
                        const std::vector<DeviceConfigWrite>& writes) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setOffset(writes[i].offset);
        out[i].setValue(writes[i].value);
    }
}

}  // namespace zel_package::detail
