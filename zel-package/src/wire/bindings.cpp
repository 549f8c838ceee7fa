// Bindings into wire builders, for the writer and the tests' package builder;
// their reader is in sections.hpp.

#include "wire/wire_records.hpp"

namespace zel_package::detail {
namespace {

void fill_region_slices(capnp::List<wire::RegionSlice>::Builder out, std::span<const RegionSlice> slices) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setTile(slices[i].tile);
        out[i].setTileAddress(slices[i].tile_address);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

}  // namespace

void fill_bindings(capnp::List<wire::Binding>::Builder out, std::span<const Binding> bindings) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const Binding& binding = bindings[i];
        out[i].setName(text_of(binding.name));
        out[i].setDtype(text_of(binding.dtype));
        out[i].setShape({binding.shape.data(), binding.shape.size()});
        fill_region_slices(out[i].initSlices(list_size(binding.slices.size())), binding.slices);
    }
}

}  // namespace zel_package::detail
