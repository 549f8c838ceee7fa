#pragma once
// The message's sections into owned records. Each is a faithful copy in wire
// order that checks only what reading needs (well-formed pointers, UTF-8
// texts); the rules about values belong to validation. Each list's records
// are charged to the read's memory budget before the list is converted.
//
// Each is defined beside the same record's wire filler, in wire/<section>.cpp.
// A top-level list may be watched while it is converted: see convert_list.hpp.
//
// These are plain functions over the message: a malformed pointer throws
// kj::Exception out of them, and Application::read's one guard turns it into
// the `Capnp` error.

#include <expected>
#include <vector>

#include "application.capnp.h"
#include "support/memory_budget.hpp"
#include "wire/convert_list.hpp"
#include "zel_package/application.hpp"

namespace zel_package::detail {

/// Tile images and their segments.
[[nodiscard]] std::expected<ModelVector<TileImage>, PackageError> read_tiles(
    capnp::List<wire::TileImage>::Reader tiles, MemoryBudget& budget, ListWatcher<TileImage>* watcher = nullptr);

/// One of the three binding lists.
[[nodiscard]] std::expected<ModelVector<Binding>, PackageError> read_bindings(
    capnp::List<wire::Binding>::Reader bindings, MemoryBudget& budget, ListWatcher<Binding>* watcher = nullptr);

/// The host exchange with its pages, attach order and calls.
[[nodiscard]] std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader exchange,
                                                                         MemoryBudget& budget);

/// One slice list of a host call; the list pointer has already been read.
[[nodiscard]] std::expected<ModelVector<HostSlice>, PackageError> read_host_slices(
    capnp::List<wire::HostSlice>::Reader slices, MemoryBudget& budget);

/// The entry points, each name checked as UTF-8.
[[nodiscard]] std::expected<ModelVector<EntryPoint>, PackageError> read_entry_points(
    capnp::List<wire::EntryPoint>::Reader entry_points, MemoryBudget& budget,
    ListWatcher<EntryPoint>* watcher = nullptr);

/// The device configuration writes.
[[nodiscard]] std::expected<ModelVector<DeviceConfigWrite>, PackageError> read_device_config_writes(
    capnp::List<wire::DeviceConfigWrite>::Reader writes, MemoryBudget& budget,
    ListWatcher<DeviceConfigWrite>* watcher = nullptr);

}  // namespace zel_package::detail
