// The host exchange into wire builders, for the writer and the tests' package
// builder; its reader is in sections.hpp.

#include "wire/wire_records.hpp"

namespace zel_package::detail {
namespace {

// The loop runs to the length of `out`, so `slices` must hold at least that many records;
// fill_host_exchange sizes both lists from the same vector. An empty list writes nothing.
void fill_host_slices(capnp::List<wire::HostSlice>::Builder out, std::span<const HostSlice> slices) {
    for (unsigned i = 0; i < out.size(); ++i) {
        out[i].setPage(slices[i].page);
        out[i].setPageOffset(slices[i].page_offset);
        out[i].setFileOffset(slices[i].file_offset);
        out[i].setSize(slices[i].size);
    }
}

}  // namespace

void fill_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange) {
    out.setStartupMark(exchange.startup_mark);
    out.setCommandPage(exchange.command_page);
    out.setCommandOffset(exchange.command_offset);
    // The init call allocates the list inside the message at a fixed length, so the count has to
    // be known before the first element is set.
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
        // Inputs and outputs share one filler, each with a list of its own initialised in this
        // call's struct. With 2 inputs and 0 outputs, the first loop runs twice and the second not
        // at all.
        fill_host_slices(calls[i].initInputs(list_size(call.inputs.size())), call.inputs);
        fill_host_slices(calls[i].initOutputs(list_size(call.outputs.size())), call.outputs);
    }
}

}  // namespace zel_package::detail
