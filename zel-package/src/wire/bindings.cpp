// Bindings both ways. From the wire, a faithful copy of one binding list whose
// pointer fields are read in field order, each completely before the next, so
// a bad name is reported ahead of a malformed slice list; into wire builders
// for the writer and the tests' package builder.

#include "wire/convert_list.hpp"
#include "wire/sections.hpp"
#include "wire/wire_records.hpp"
#include "support/text.hpp"

namespace zel_package::detail {
namespace {

RegionSlice read_region_slice(wire::RegionSlice::Reader slice) {
    return RegionSlice{
        .tile = slice.getTile(),
        .tile_address = slice.getTileAddress(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    };
}

std::uint32_t read_dimension(std::uint32_t dimension) { return dimension; }

std::expected<Binding, PackageError> read_binding(wire::Binding::Reader wire_binding, MemoryBudget& budget) {
    Binding binding;
    auto name = to_text(wire_binding.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    binding.name = std::move(*name);
    auto dtype = to_text(wire_binding.getDtype());
    if (!dtype) {
        return std::unexpected(std::move(dtype.error()));
    }
    binding.dtype = std::move(*dtype);
    auto shape = convert_list<std::uint32_t>(wire_binding.getShape(), budget,
                                             [](auto element) { return read_dimension(element); });
    if (!shape) {
        return std::unexpected(std::move(shape.error()));
    }
    binding.shape = std::move(*shape);
    auto slices = convert_list<RegionSlice>(wire_binding.getSlices(), budget,
                                            [](auto element) { return read_region_slice(element); });
    if (!slices) {
        return std::unexpected(std::move(slices.error()));
    }
    binding.slices = std::move(*slices);
    return binding;
}

void fill_region_slices(capnp::List<wire::RegionSlice>::Builder out, std::span<const RegionSlice> slices) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setTile(slices[i].tile);
        out[i].setTileAddress(slices[i].tile_address);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

}  // namespace

std::expected<ModelVector<Binding>, PackageError> read_bindings(capnp::List<wire::Binding>::Reader bindings,
                                                                MemoryBudget& budget, ListWatcher<Binding>* watcher) {
    return convert_list<Binding>(
        bindings, budget, [&](wire::Binding::Reader binding) { return read_binding(binding, budget); }, watcher);
}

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
