// Entry points and device configuration writes: copied element by element in
// wire order. Entry point names are checked as UTF-8 and kept as they are:
// duplicates and empty names stay for validation to judge.

#include "read/convert_list.hpp"
#include "read/sections.hpp"
#include "support/text.hpp"

namespace zel_package::detail {
namespace {

std::expected<EntryPoint, PackageError> read_entry_point(wire::EntryPoint::Reader entry) {
    auto name = to_text(entry.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    return EntryPoint{std::move(*name), entry.getCommand(), entry.getExternalSyncs()};
}

DeviceConfigWrite read_config_write(wire::DeviceConfigWrite::Reader write) {
    return DeviceConfigWrite{write.getOffset(), write.getValue()};
}

}  // namespace

std::expected<std::vector<EntryPoint>, PackageError> read_entry_points(
    capnp::List<wire::EntryPoint>::Reader entry_points, MemoryBudget& budget) {
    return convert_list<EntryPoint>(entry_points, budget, [](auto element) { return read_entry_point(element); });
}

std::expected<std::vector<DeviceConfigWrite>, PackageError> read_device_config_writes(
    capnp::List<wire::DeviceConfigWrite>::Reader writes, MemoryBudget& budget) {
    return convert_list<DeviceConfigWrite>(writes, budget, [](auto element) { return read_config_write(element); });
}

}  // namespace zel_package::detail
