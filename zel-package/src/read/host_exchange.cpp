// Host exchange: a faithful copy of the page table, attach order and calls.
// Steps run in wire-field order so that the first malformed field is the one
// reported: pages, attach order, then each call's name, inputs and outputs.

#include "read/sections.hpp"
#include "support/text.hpp"

namespace zel_package::detail {
namespace {

std::expected<HostCall, PackageError> read_host_call(wire::HostCall::Reader wire_call, MemoryBudget& budget) {
    HostCall call;
    auto name = to_text(wire_call.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    call.name = std::move(*name);
    call.command = wire_call.getCommand();
    call.phases = wire_call.getPhases();
    auto inputs = read_host_slices(wire_call.getInputs(), budget);
    if (!inputs) {
        return std::unexpected(std::move(inputs.error()));
    }
    call.inputs = std::move(*inputs);
    auto outputs = read_host_slices(wire_call.getOutputs(), budget);
    if (!outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    call.outputs = std::move(*outputs);
    return call;
}

}  // namespace

std::expected<std::vector<HostSlice>, PackageError> read_host_slices(capnp::List<wire::HostSlice>::Reader slices,
                                                                     MemoryBudget& budget) {
    if (auto charged = budget.charge_list<HostSlice>(slices.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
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

std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader exchange,
                                                             MemoryBudget& budget) {
    HostExchange result;
    result.startup_mark = exchange.getStartupMark();
    result.command_page = exchange.getCommandPage();
    result.command_offset = exchange.getCommandOffset();

    const auto pages = exchange.getPages();
    if (auto charged = budget.charge_list<HostPage>(pages.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    result.pages.reserve(pages.size());
    for (wire::HostPage::Reader page : pages) {
        result.pages.push_back(HostPage{.index = page.getIndex(), .size = page.getSize()});
    }

    const auto attach_order = exchange.getAttachOrder();
    if (auto charged = budget.charge_list<std::uint32_t>(attach_order.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    result.attach_order.reserve(attach_order.size());
    for (std::uint32_t index : attach_order) {
        result.attach_order.push_back(index);
    }

    const auto calls = exchange.getCalls();
    if (auto charged = budget.charge_list<HostCall>(calls.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    result.calls.reserve(calls.size());
    for (wire::HostCall::Reader call : calls) {
        auto record = read_host_call(call, budget);
        if (!record) {
            return std::unexpected(std::move(record.error()));
        }
        result.calls.push_back(std::move(*record));
    }
    return result;
}

}  // namespace zel_package::detail
