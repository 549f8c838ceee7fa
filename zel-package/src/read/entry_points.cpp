// Entry points and device configuration writes: copied element by element in
// wire order. Entry point names are checked as UTF-8 and kept as they are:
// duplicates and empty names stay for validation to judge.

#include "read/sections.hpp"
#include "support/text.hpp"

namespace zel_package::detail {

std::expected<std::vector<EntryPoint>, PackageError> read_entry_points(
    capnp::List<wire::EntryPoint>::Reader entry_points, MemoryBudget& budget) {
    if (auto charged = budget.charge_list<EntryPoint>(entry_points.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    std::vector<EntryPoint> result;
    result.reserve(entry_points.size());
    for (wire::EntryPoint::Reader entry : entry_points) {
        auto name = to_text(entry.getName());
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        result.push_back(EntryPoint{std::move(*name), entry.getCommand(), entry.getExternalSyncs()});
    }
    return result;
}

std::expected<std::vector<DeviceConfigWrite>, PackageError> read_device_config_writes(
    capnp::List<wire::DeviceConfigWrite>::Reader writes, MemoryBudget& budget) {
    if (auto charged = budget.charge_list<DeviceConfigWrite>(writes.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    std::vector<DeviceConfigWrite> result;
    result.reserve(writes.size());
    for (wire::DeviceConfigWrite::Reader write : writes) {
        result.push_back(DeviceConfigWrite{write.getOffset(), write.getValue()});
    }
    return result;
}

}  // namespace zel_package::detail
