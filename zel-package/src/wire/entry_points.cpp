// Entry points and device configuration writes both ways. From the wire,
// copied element by element in wire order, entry point names checked as UTF-8
// and kept as they are (duplicates and empty names stay for validation to
// judge); into wire builders for the writer and the tests' package builder.

#include "wire/convert_list.hpp"
#include "wire/sections.hpp"
#include "wire/wire_records.hpp"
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

std::expected<ModelVector<EntryPoint>, PackageError> read_entry_points(
    capnp::List<wire::EntryPoint>::Reader entry_points, MemoryBudget& budget, ListWatcher<EntryPoint>* watcher) {
    return convert_list<EntryPoint>(
        entry_points, budget, [](auto element) { return read_entry_point(element); }, watcher);
}

std::expected<ModelVector<DeviceConfigWrite>, PackageError> read_device_config_writes(
    capnp::List<wire::DeviceConfigWrite>::Reader writes, MemoryBudget& budget,
    ListWatcher<DeviceConfigWrite>* watcher) {
    return convert_list<DeviceConfigWrite>(
        writes, budget, [](auto element) { return read_config_write(element); }, watcher);
}

void fill_entry_points(capnp::List<wire::EntryPoint>::Builder out, std::span<const EntryPoint> entry_points) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setName(text_of(entry_points[i].name));
        out[i].setCommand(entry_points[i].command);
        out[i].setExternalSyncs(entry_points[i].external_syncs);
    }
}

void fill_config_writes(capnp::List<wire::DeviceConfigWrite>::Builder out,
                        std::span<const DeviceConfigWrite> writes) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setOffset(writes[i].offset);
        out[i].setValue(writes[i].value);
    }
}

}  // namespace zel_package::detail
