// The host exchange both ways. From the wire, a faithful copy of the page
// table, attach order and calls, in wire-field order so that the first
// malformed field is the one reported: pages, attach order, then each call's
// name, inputs and outputs. Into wire builders for the writer and the tests'
// package builder.

#include "wire/convert_list.hpp"
#include "wire/sections.hpp"
#include "wire/wire_records.hpp"
#include "support/text.hpp"

namespace zel_package::detail {
namespace {

HostSlice read_host_slice(wire::HostSlice::Reader slice) {
    return HostSlice{
        .page = slice.getPage(),
        .page_offset = slice.getPageOffset(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    };
}

HostPage read_host_page(wire::HostPage::Reader page) {
    return HostPage{.index = page.getIndex(), .size = page.getSize()};
}

std::uint32_t read_page_index(std::uint32_t index) { return index; }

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

void fill_host_slices(capnp::List<wire::HostSlice>::Builder out, std::span<const HostSlice> slices) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setPage(slices[i].page);
        out[i].setPageOffset(slices[i].page_offset);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

}  // namespace

std::expected<ModelVector<HostSlice>, PackageError> read_host_slices(capnp::List<wire::HostSlice>::Reader slices,
                                                                     MemoryBudget& budget) {
    return convert_list<HostSlice>(slices, budget, [](auto element) { return read_host_slice(element); });
}

std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader exchange,
                                                             MemoryBudget& budget) {
    HostExchange result;
    result.startup_mark = exchange.getStartupMark();
    result.command_page = exchange.getCommandPage();
    result.command_offset = exchange.getCommandOffset();
    auto pages = convert_list<HostPage>(exchange.getPages(), budget,
                                        [](auto element) { return read_host_page(element); });
    if (!pages) {
        return std::unexpected(std::move(pages.error()));
    }
    result.pages = std::move(*pages);
    auto attach_order = convert_list<std::uint32_t>(exchange.getAttachOrder(), budget,
                                                    [](auto element) { return read_page_index(element); });
    if (!attach_order) {
        return std::unexpected(std::move(attach_order.error()));
    }
    result.attach_order = std::move(*attach_order);
    auto calls = convert_list<HostCall>(exchange.getCalls(), budget,
                                        [&](wire::HostCall::Reader call) { return read_host_call(call, budget); });
    if (!calls) {
        return std::unexpected(std::move(calls.error()));
    }
    result.calls = std::move(*calls);
    return result;
}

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
        fill_host_slices(calls[i].initInputs(list_size(call.inputs.size())), call.inputs);
        fill_host_slices(calls[i].initOutputs(list_size(call.outputs.size())), call.outputs);
    }
}

}  // namespace zel_package::detail
