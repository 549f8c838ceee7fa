// Entry points and device configuration writes into wire builders, for the
// writer and the tests' package builder; their readers are in sections.hpp.

#include "wire/wire_records.hpp"

namespace zel_package::detail {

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
