// Host exchange: a faithful copy of the page table, attach order and calls.
// Steps run in wire-field order so that the first malformed field is the one
// reported: pages, attach order, then each call's name, inputs and outputs.

#include "wire/capnp_guard.hpp"
#include "read/sections.hpp"
#include "support/text.hpp"

namespace zel_package::detail {
namespace {

std::expected<HostCall, PackageError> read_host_call(wire::HostCall::Reader wire_call) {
    HostCall call;
    auto name = to_text(wire_call.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    call.name = std::move(*name);
    call.command = wire_call.getCommand();
    call.phases = wire_call.getPhases();
    call.inputs = read_host_slices(wire_call.getInputs());
    call.outputs = read_host_slices(wire_call.getOutputs());
    return call;
}

}  // namespace

std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader slices) {
    std::vector<HostSlice> result;
    result.reserve(slices.size());
    for (wire::HostSlice::Reader slice : slices) {
        result.push_back(HostSlice{
            .page = slice.getPage(),
            .page_offset = slice.getPageOffset(),
            .file_offset = slice.getFileOffset(),
            .size = slice.getSize(),
        });
    }
    return result;
}

std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader exchange) {
    return catching_capnp([&]() -> std::expected<HostExchange, PackageError> {
        HostExchange result;
        result.startup_mark = exchange.getStartupMark();
        result.command_page = exchange.getCommandPage();
        result.command_offset = exchange.getCommandOffset();

        const auto pages = exchange.getPages();
        result.pages.reserve(pages.size());
        for (wire::HostPage::Reader page : pages) {
            result.pages.push_back(HostPage{.index = page.getIndex(), .size = page.getSize()});
        }

        const auto attach_order = exchange.getAttachOrder();
        result.attach_order.reserve(attach_order.size());
        for (std::uint32_t index : attach_order) {
            result.attach_order.push_back(index);
        }

        const auto calls = exchange.getCalls();
        result.calls.reserve(calls.size());
        for (wire::HostCall::Reader call : calls) {
            auto record = read_host_call(call);
            if (!record) {
                return std::unexpected(std::move(record.error()));
            }
            result.calls.push_back(std::move(*record));
        }
        return result;
    });
}

}  // namespace zel_package::detail
