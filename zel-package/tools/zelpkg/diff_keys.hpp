#pragma once
// zelpkg diff's keys: what names a record across two models (its natural
// key: a tile by physical id, a segment by address, a binding by name, ...),
// and where a record is, as text for people and as a JSON object.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "numbers.hpp"
#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zelpkg::diff_keys {

using namespace zel_package;

// ---- Natural keys

/// A JSON member `"name": value` of a key object, after a comma unless it is the first.
inline void add_member(std::string& members, std::string_view name, const std::string& value) {
    members += members.empty() ? "" : ", ";
    members += json_string(name);
    members += ": ";
    members += value;
}

/// How records of one kind are matched: `of` gives the key (compared with ==
/// and <), `text` shows it, `json` adds its fields to a key object, and `noun`
/// names the record at the top of a section. A record without a natural key
/// has one key for all, so that such records are matched in their order and
/// shown by position.
template <class Record>
struct NaturalKey {
    static constexpr std::string_view noun = Description<Record>::name;
    static int of(const Record& /*record*/) { return 0; }
    static std::string text(const Record& /*record*/) { return {}; }
    static void json(const Record& /*record*/, std::string_view /*list*/, std::string& /*members*/) {}
};

template <>
struct NaturalKey<Blob> {
    static constexpr std::string_view noun = "blob";
    static const Digest& of(const Blob& blob) { return blob.digest; }
    static std::string text(const Blob& blob) { return to_hex(blob.digest); }
    static void json(const Blob& blob, std::string_view /*list*/, std::string& members) {
        add_member(members, "digest", json_string(to_hex(blob.digest)));
    }
};

template <>
struct NaturalKey<TileImage> {
    static constexpr std::string_view noun = "tile";
    static std::uint32_t of(const TileImage& tile) { return tile.physical_tile; }
    static std::string text(const TileImage& tile) { return fmt::format("{}", tile.physical_tile); }
    static void json(const TileImage& tile, std::string_view /*list*/, std::string& members) {
        add_member(members, "tile", fmt::format("{}", tile.physical_tile));
    }
};

template <>
struct NaturalKey<Segment> {
    static constexpr std::string_view noun = "segment";
    static std::uint32_t of(const Segment& segment) { return segment.address; }
    static std::string text(const Segment& segment) { return address_text(segment.address); }
    static void json(const Segment& segment, std::string_view /*list*/, std::string& members) {
        add_member(members, "address", fmt::format("{}", segment.address));
    }
};

template <>
struct NaturalKey<RegionSlice> {
    static constexpr std::string_view noun = "slice";
    static std::pair<std::uint32_t, std::uint32_t> of(const RegionSlice& slice) {
        return {slice.tile, slice.tile_address};
    }
    static std::string text(const RegionSlice& slice) {
        return fmt::format("tile {} {}", slice.tile, address_text(slice.tile_address));
    }
    static void json(const RegionSlice& slice, std::string_view /*list*/, std::string& members) {
        add_member(members, "tile", fmt::format("{}", slice.tile));
        add_member(members, "tile_address", fmt::format("{}", slice.tile_address));
    }
};

template <>
struct NaturalKey<Binding> {
    static constexpr std::string_view noun = "";
    static std::string_view of(const Binding& binding) { return binding.name; }
    static std::string text(const Binding& binding) { return zel_package::quoted(binding.name); }
    static void json(const Binding& binding, std::string_view /*list*/, std::string& members) {
        add_member(members, "name", json_string(binding.name));
    }
};

template <>
struct NaturalKey<HostPage> {
    static constexpr std::string_view noun = "page";
    static std::uint32_t of(const HostPage& page) { return page.index; }
    static std::string text(const HostPage& page) { return fmt::format("{}", page.index); }
    static void json(const HostPage& page, std::string_view /*list*/, std::string& members) {
        add_member(members, "page", fmt::format("{}", page.index));
    }
};

template <>
struct NaturalKey<HostSlice> {
    static constexpr std::string_view noun = "slice";
    static std::pair<std::uint32_t, std::uint64_t> of(const HostSlice& slice) {
        return {slice.page, slice.page_offset};
    }
    static std::string text(const HostSlice& slice) {
        return fmt::format("page {} offset {}", slice.page, slice.page_offset);
    }
    // A call holds two lists of slices: the key says which.
    static void json(const HostSlice& slice, std::string_view list, std::string& members) {
        add_member(members, "list", json_string(list));
        add_member(members, "page", fmt::format("{}", slice.page));
        add_member(members, "page_offset", fmt::format("{}", slice.page_offset));
    }
};

template <>
struct NaturalKey<HostCall> {
    static constexpr std::string_view noun = "call";
    static std::string_view of(const HostCall& call) { return call.name; }
    static std::string text(const HostCall& call) { return zel_package::quoted(call.name); }
    static void json(const HostCall& call, std::string_view /*list*/, std::string& members) {
        add_member(members, "call", json_string(call.name));
    }
};

template <>
struct NaturalKey<EntryPoint> {
    static constexpr std::string_view noun = "";
    static std::string_view of(const EntryPoint& entry) { return entry.name; }
    static std::string text(const EntryPoint& entry) { return zel_package::quoted(entry.name); }
    static void json(const EntryPoint& entry, std::string_view /*list*/, std::string& members) {
        add_member(members, "name", json_string(entry.name));
    }
};

template <>
struct NaturalKey<DeviceConfigWrite> {
    static constexpr std::string_view noun = "offset";
    static std::uint32_t of(const DeviceConfigWrite& write) { return write.offset; }
    static std::string text(const DeviceConfigWrite& write) { return address_text(write.offset); }
    static void json(const DeviceConfigWrite& write, std::string_view /*list*/, std::string& members) {
        add_member(members, "offset", fmt::format("{}", write.offset));
    }
};

/// Positions of `records` in key order; records that share a key keep their order.
template <class Record>
std::vector<std::size_t> key_order(const ModelVector<Record>& records) {
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return NaturalKey<Record>::of(records[a]) < NaturalKey<Record>::of(records[b]);
    });
    return order;
}

/// For each record, how many records before it share its key.
template <class Record>
std::vector<std::size_t> occurrences(const ModelVector<Record>& records) {
    std::vector<std::size_t> count(records.size(), 0);
    const std::vector<std::size_t> order = key_order(records);
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (NaturalKey<Record>::of(records[order[i]]) == NaturalKey<Record>::of(records[order[i - 1]])) {
            count[order[i]] = count[order[i - 1]] + 1;
        }
    }
    return count;
}

// ---- Where a record is

/// A record's place in the model, built on the stack as the comparison
/// descends: an element of a list, or a record held by a field. Its key text
/// is made only for a record that differs.
struct Place {
    const Place* parent = nullptr;  ///< null at the top of a section
    std::string_view list;          ///< the list or record field that holds the record
    bool element = false;           ///< an element of a list, shown by its key
    std::string_view noun;
    std::string (*label)(const void* record) = nullptr;
    void (*members)(const void* record, std::string_view list, std::string& members) = nullptr;
    const void* record = nullptr;
    std::size_t occurrence = 0;
};

inline std::string key_text(const Place* place) {
    if (place == nullptr) {
        return {};
    }
    std::string text = key_text(place->parent);
    std::string part;
    if (place->element) {
        std::string label = place->label(place->record);
        if (label.empty()) {
            label = fmt::format("#{}", place->occurrence + 1);
        } else if (place->occurrence > 0) {
            label += fmt::format(" #{}", place->occurrence + 1);
        }
        if (place->parent != nullptr) {
            part = fmt::format("{}[{}]", place->list, label);
        } else {
            part = place->noun.empty() ? label : fmt::format("{} {}", place->noun, label);
        }
    } else if (place->parent != nullptr) {
        part = place->list;
    }
    if (!part.empty()) {
        text += text.empty() ? "" : " ";
        text += part;
    }
    return text;
}

/// The members of a record's JSON key: those of the records that hold it
/// first, then its own; a repeated key adds the record's "occurrence" among
/// those that share it, counted from 1.
inline void key_members(const Place* place, std::string& members) {
    if (place == nullptr) {
        return;
    }
    key_members(place->parent, members);
    if (place->element) {
        place->members(place->record, place->list, members);
        if (place->occurrence > 0) {
            add_member(members, "occurrence", fmt::format("{}", place->occurrence + 1));
        }
    }
}

inline std::string key_json(const Place* place) {
    std::string members;
    key_members(place, members);
    return "{" + members + "}";
}

template <class Record>
Place element_place(const Place* parent, std::string_view list, const Record& record, std::size_t occurrence) {
    return Place{
        .parent = parent,
        .list = list,
        .element = true,
        .noun = NaturalKey<Record>::noun,
        .label = [](const void* of) { return NaturalKey<Record>::text(*static_cast<const Record*>(of)); },
        .members = [](const void* of, std::string_view in, std::string& members) {
            NaturalKey<Record>::json(*static_cast<const Record*>(of), in, members);
        },
        .record = &record,
        .occurrence = occurrence,
    };
}

}  // namespace zelpkg::diff_keys
