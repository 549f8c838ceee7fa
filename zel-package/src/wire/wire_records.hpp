#pragma once
// Model records into their wire form: the tiles, bindings, host exchange,
// entry points and device configuration writes of a message. Each fills a
// list or struct already initialised to the model's size. Each record's
// filler stands beside its reader, in wire/<section>.cpp; the writer and the
// tests' package builder both fill a message this way, and write the header,
// the blobs and the build digest themselves, by rules of their own.

#include <kj/string.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "application.capnp.h"
#include "zel_package/model.hpp"

namespace zel_package::detail {

kj::StringPtr text_of(std::string_view text);

/// A list length for capnp's init calls, clamped to their unsigned type; capnp
/// itself refuses a list too long for a segment.
unsigned list_size(std::size_t size);

void fill_tiles(capnp::List<wire::TileImage>::Builder out, std::span<const TileImage> tiles);
void fill_bindings(capnp::List<wire::Binding>::Builder out, std::span<const Binding> bindings);
void fill_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange);
void fill_entry_points(capnp::List<wire::EntryPoint>::Builder out, std::span<const EntryPoint> entry_points);
void fill_config_writes(capnp::List<wire::DeviceConfigWrite>::Builder out,
                        std::span<const DeviceConfigWrite> writes);

}  // namespace zel_package::detail
