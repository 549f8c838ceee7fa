// Bindings: a faithful copy of one binding list. The pointer fields of a
// binding are read in field order, each completely before the next, so a bad
// name is reported ahead of a malformed slice list.

#include "wire/capnp_guard.hpp"
#include "read/sections.hpp"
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

std::expected<Binding, PackageError> read_binding(wire::Binding::Reader wire_binding) {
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
    const auto shape = wire_binding.getShape();
    binding.shape.reserve(shape.size());
    for (std::uint32_t dimension : shape) {
        binding.shape.push_back(dimension);
    }
    const auto slices = wire_binding.getSlices();
    binding.slices.reserve(slices.size());
    for (wire::RegionSlice::Reader slice : slices) {
        binding.slices.push_back(read_region_slice(slice));
    }
    return binding;
}

}  // namespace

std::expected<std::vector<Binding>, PackageError> read_bindings(capnp::List<wire::Binding>::Reader bindings) {
    return catching_capnp([&]() -> std::expected<std::vector<Binding>, PackageError> {
        std::vector<Binding> result;
        result.reserve(bindings.size());
        for (wire::Binding::Reader binding : bindings) {
            auto record = read_binding(binding);
            if (!record) {
                return std::unexpected(std::move(record.error()));
            }
            result.push_back(std::move(*record));
        }
        return result;
    });
}

}  // namespace zel_package::detail
