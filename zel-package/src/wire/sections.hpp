#pragma once
// The message's records into owned records, one record at a time. Each is a
// faithful copy in wire order that checks only what reading needs
// (well-formed pointers, UTF-8 texts); the rules about values belong to
// validation. Pointer fields are read in field order, each completely before
// the next, so that the first malformed field is the one reported: a
// binding's name, dtype, shape, then slices; the host exchange's pages,
// attach order, then each call's name, inputs and outputs. Names are kept as
// they are (duplicates and empty names stay for validation to judge).
//
// A record's lists are converted by `lists`, which the read gives:
// `lists.template convert<Record>(wire_list, convert_one)` gives a
// ModelVector<Record> or the error of the first element that fails (the read
// charges its budget with the list before converting it). These readers know
// nothing of the budget, the read's storage or its threads.
//
// These are plain functions over the message: a malformed pointer throws
// kj::Exception out of them, and Application::read's one guard turns it into
// the `Capnp` error. Each record's filler is in wire/<section>.cpp
// (wire_records.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "application.capnp.h"
#include "support/utf8_text.hpp"
#include "zel_package/model.hpp"

namespace zel_package::detail {

/// A wire text into an owned string, checked as UTF-8.
template <class Lists>
[[nodiscard]] std::expected<std::string, PackageError> read_record(capnp::Text::Reader text, Lists&) {
    return to_text(text);
}

/// A number of a list of numbers (a shape's dimension, a page index).
template <class Lists>
[[nodiscard]] std::uint32_t read_record(std::uint32_t number, Lists&) {
    return number;
}

template <class Lists>
[[nodiscard]] Segment read_record(wire::Segment::Reader segment, Lists&) {
    return Segment{
        .address = segment.getAddress(),
        .memory_size = segment.getMemorySize(),
        .blob = std::size_t{segment.getBlobIndex()},  // zero-extended, never changed
        .blob_offset = segment.getBlobOffset(),
        .file_size = segment.getFileSize(),
        .flags = segment.getFlags(),
    };
}

template <class Lists>
[[nodiscard]] RegionSlice read_record(wire::RegionSlice::Reader slice, Lists&) {
    return RegionSlice{
        .tile = slice.getTile(),
        .tile_address = slice.getTileAddress(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    };
}

template <class Lists>
[[nodiscard]] HostSlice read_record(wire::HostSlice::Reader slice, Lists&) {
    return HostSlice{
        .page = slice.getPage(),
        .page_offset = slice.getPageOffset(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    };
}

template <class Lists>
[[nodiscard]] HostPage read_record(wire::HostPage::Reader page, Lists&) {
    return HostPage{.index = page.getIndex(), .size = page.getSize()};
}

template <class Lists>
[[nodiscard]] DeviceConfigWrite read_record(wire::DeviceConfigWrite::Reader write, Lists&) {
    return DeviceConfigWrite{write.getOffset(), write.getValue()};
}

template <class Lists>
[[nodiscard]] std::expected<EntryPoint, PackageError> read_record(wire::EntryPoint::Reader entry, Lists&) {
    auto name = to_text(entry.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    return EntryPoint{std::move(*name), entry.getCommand(), entry.getExternalSyncs()};
}

// The records with lists of their own, defined below.
template <class Lists>
[[nodiscard]] std::expected<TileImage, PackageError> read_record(wire::TileImage::Reader tile, Lists& lists);
template <class Lists>
[[nodiscard]] std::expected<Binding, PackageError> read_record(wire::Binding::Reader wire_binding, Lists& lists);
template <class Lists>
[[nodiscard]] std::expected<HostCall, PackageError> read_record(wire::HostCall::Reader wire_call, Lists& lists);

/// The list `list` of `Record`s, each element read by its read_record.
template <class Record, class Lists, class WireList>
[[nodiscard]] std::expected<ModelVector<Record>, PackageError> read_list(WireList list, Lists& lists) {
    return lists.template convert<Record>(list, [&](auto element) { return read_record(element, lists); });
}

template <class Lists>
[[nodiscard]] std::expected<TileImage, PackageError> read_record(wire::TileImage::Reader tile, Lists& lists) {
    auto segments = read_list<Segment>(tile.getSegments(), lists);
    if (!segments) {
        return std::unexpected(std::move(segments.error()));
    }
    return TileImage{
        .physical_tile = tile.getPhysicalTile(),
        .entry_point = tile.getEntryPoint(),
        .command_address = tile.getCommandAddress(),
        .diagnostic_address = tile.getDiagnosticAddress(),
        .segments = std::move(*segments),
    };
}

template <class Lists>
[[nodiscard]] std::expected<Binding, PackageError> read_record(wire::Binding::Reader wire_binding, Lists& lists) {
    Binding binding;
    auto name = to_text(wire_binding.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    binding.name = std::move(*name);
    auto dtype = to_text(wire_binding.getDtype());
    if (!dtype) {
        return std::unexpected(std::move(dtype.error()));
    }
    binding.dtype = std::move(*dtype);
    auto shape = read_list<std::uint32_t>(wire_binding.getShape(), lists);
    if (!shape) {
        return std::unexpected(std::move(shape.error()));
    }
    binding.shape = std::move(*shape);
    auto slices = read_list<RegionSlice>(wire_binding.getSlices(), lists);
    if (!slices) {
        return std::unexpected(std::move(slices.error()));
    }
    binding.slices = std::move(*slices);
    return binding;
}

template <class Lists>
[[nodiscard]] std::expected<HostCall, PackageError> read_record(wire::HostCall::Reader wire_call, Lists& lists) {
    HostCall call;
    auto name = to_text(wire_call.getName());
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    call.name = std::move(*name);
    call.command = wire_call.getCommand();
    call.phases = wire_call.getPhases();
    auto inputs = read_list<HostSlice>(wire_call.getInputs(), lists);
    if (!inputs) {
        return std::unexpected(std::move(inputs.error()));
    }
    call.inputs = std::move(*inputs);
    auto outputs = read_list<HostSlice>(wire_call.getOutputs(), lists);
    if (!outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    call.outputs = std::move(*outputs);
    return call;
}

template <class Lists>
[[nodiscard]] std::expected<HostExchange, PackageError> read_record(wire::HostExchange::Reader exchange,
                                                                  Lists& lists) {
    HostExchange result;
    result.startup_mark = exchange.getStartupMark();
    result.command_page = exchange.getCommandPage();
    result.command_offset = exchange.getCommandOffset();
    auto pages = read_list<HostPage>(exchange.getPages(), lists);
    if (!pages) {
        return std::unexpected(std::move(pages.error()));
    }
    result.pages = std::move(*pages);
    auto attach_order = read_list<std::uint32_t>(exchange.getAttachOrder(), lists);
    if (!attach_order) {
        return std::unexpected(std::move(attach_order.error()));
    }
    result.attach_order = std::move(*attach_order);
    auto calls = read_list<HostCall>(exchange.getCalls(), lists);
    if (!calls) {
        return std::unexpected(std::move(calls.error()));
    }
    result.calls = std::move(*calls);
    return result;
}

template <auto A, auto B>
inline constexpr bool SAME_MEMBER = false;
template <auto A>
inline constexpr bool SAME_MEMBER<A, A> = true;

/// The wire of the model's top-level field `Member`, read from the message's
/// root only when asked for, in the read's order. A top-level field of
/// Application without its line here does not compile.
template <auto Member>
[[nodiscard]] auto wire_section(wire::Application::Reader root) {
    if constexpr (SAME_MEMBER<Member, &Application::compiler_version>) {
        return root.getCompilerVersion();
    } else if constexpr (SAME_MEMBER<Member, &Application::blobs>) {
        return root.getBlobs();
    } else if constexpr (SAME_MEMBER<Member, &Application::tiles>) {
        return root.getTiles();
    } else if constexpr (SAME_MEMBER<Member, &Application::inputs>) {
        return root.getInputs();
    } else if constexpr (SAME_MEMBER<Member, &Application::outputs>) {
        return root.getOutputs();
    } else if constexpr (SAME_MEMBER<Member, &Application::weights>) {
        return root.getWeights();
    } else if constexpr (SAME_MEMBER<Member, &Application::host_exchange>) {
        return root.getHostExchange();
    } else if constexpr (SAME_MEMBER<Member, &Application::entry_points>) {
        return root.getEntryPoints();
    } else if constexpr (SAME_MEMBER<Member, &Application::device_config_writes>) {
        return root.getDeviceConfigWrites();
    } else {
        static_assert(sizeof(decltype(Member)) == 0, "a top-level field of Application without its wire section");
    }
}

}  // namespace zel_package::detail
