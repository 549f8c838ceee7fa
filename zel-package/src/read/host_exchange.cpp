// Host exchange: a faithful copy of the page table, attach order and calls.
// Steps run in wire-field order so that the first malformed field is the one
// reported: pages, attach order, then each call's name, inputs and outputs.

#include "read/convert_list.hpp"
#include "read/sections.hpp"
#include "support/text.hpp"

namespace zel_package::detail {
namespace {

// Copies the four fields unchecked and never adds an offset to `size`, so values near a type's
// limit cannot wrap here.
HostSlice read_host_slice(wire::HostSlice::Reader slice) {
    return HostSlice{
        .page = slice.getPage(),
        .page_offset = slice.getPageOffset(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    };
}

// `index` is the value the wire carries, not the position in the list, so repeated or out-of-order
// pages keep their own numbers.
HostPage read_host_page(wire::HostPage::Reader page) {
    return HostPage{.index = page.getIndex(), .size = page.getSize()};
}

// An index that matches no page passes through unchanged; the function only gives the attach order
// the per-element converter that `convert_list` takes.
std::uint32_t read_page_index(std::uint32_t index) { return index; }

// Fills the call step by step and drops it whole on the first error: with a bad name, neither
// slice list is converted or reaches `budget`.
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
    // Draws on the same budget after the inputs, so large inputs leave less room for outputs.
    auto outputs = read_host_slices(wire_call.getOutputs(), budget);
    if (!outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    call.outputs = std::move(*outputs);
    return call;
}

}  // namespace

// The element converter returns a plain HostSlice, so an error can come only from `convert_list`
// itself, not from a slice's contents.
std::expected<std::vector<HostSlice>, PackageError> read_host_slices(capnp::List<wire::HostSlice>::Reader slices,
                                                                     MemoryBudget& budget) {
    return convert_list<HostSlice>(slices, budget, [](auto element) { return read_host_slice(element); });
}

// The three scalars cannot fail; each list after them returns its error at once, discarding what
// was built.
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
    // `budget` is captured by reference because each call converts two nested lists: with a copy
    // per call, two calls could each spend all that remains.
    auto calls = convert_list<HostCall>(exchange.getCalls(), budget,
                                        [&](wire::HostCall::Reader call) { return read_host_call(call, budget); });
    if (!calls) {
        return std::unexpected(std::move(calls.error()));
    }
    result.calls = std::move(*calls);
    return result;
}

}  // namespace zel_package::detail
