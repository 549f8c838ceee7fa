#pragma once
// What the SVG of `zelpkg map` and the page of `zelpkg report` share: the
// palette, the legend, and the data- attributes and tooltips of a drawn
// segment or slice. The map writes them itself; the report passes them to its
// page as data. Attributes and tooltips follow the record descriptions: every
// described field of a drawn record becomes a data- attribute, and a tooltip
// that leaves out a field of its record does not compile.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "markup.hpp"
#include "numbers.hpp"
#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/text.hpp"

namespace zelpkg::picture {

inline constexpr std::string_view REJECTED = "#d62728";
inline constexpr std::string_view REJECTED_LIGHT = "#f4a3a4";
inline constexpr std::string_view FREE = "#eeeeee";
inline constexpr std::string_view FREE_STROKE = "#cccccc";
inline constexpr std::string_view ZERO_FILL = "#888888";
inline constexpr std::string_view ZERO_FILL_OPACITY = "0.35";
inline constexpr std::string_view SLICE_STROKE = "#111111";
// Flags carry no meaning of their own: each distinct value gets the next colour.
inline constexpr std::array<std::string_view, 8> FLAG_COLOURS{"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                                              "#76b7b2", "#edc948", "#9c755f", "#17becf"};
// Index 0: an empty tile; then one colour per tenth of the window, light to dark.
inline constexpr std::array<std::string_view, 11> OCCUPANCY_COLOURS{
    "#f7f7f7", "#fde725", "#b5de2b", "#6ece58", "#35b779", "#1f9e89",
    "#26828e", "#31688e", "#3e4989", "#482878", "#440154"};

/// Narrower segments and slices are drawn this wide; their tooltips and
/// data- attributes keep the exact range. Rejected ones are wider still.
inline constexpr double LEAST_WIDTH = 2;
inline constexpr double REJECTED_LEAST_WIDTH = 3;
/// Markers of a tile closer than this are drawn side by side, each leaning
/// towards its address, so that each stays visible and can be hovered.
inline constexpr double MARKER_PITCH = 9;

/// An address of a tile drawn as a marker on its band: a field of `TileImage`.
struct Marker {
    std::string_view kind;
    std::string_view field;
    std::string_view colour;
};
inline constexpr std::array<Marker, 3> MARKERS{{{"entry", "entry_point", "#1b7837"},
                                                {"command", "command_address", "#2166ac"},
                                                {"diagnostic", "diagnostic_address", "#b35806"}}};

/// True when `Record` has a field called `name`.
template <zel_package::DescribedRecord Record>
constexpr bool has_field(std::string_view name) {
    bool found = false;
    zel_package::for_each_field<Record>([&](const auto& field) { found = found || field.name == name; });
    return found;
}

static_assert(std::ranges::all_of(MARKERS, [](const Marker& m) { return has_field<zel_package::TileImage>(m.field); }),
              "a marker names a field that tiles do not have");

/// How a legend entry's swatch is drawn.
enum class Swatch : std::uint8_t { Fill, ZeroFill, Free, Slice, Marker };

struct LegendEntry {
    Swatch swatch;
    std::string_view colour;
    std::string label;
};

[[nodiscard]] inline std::string_view swatch_name(Swatch swatch) {
    switch (swatch) {
        case Swatch::Fill: return "fill";
        case Swatch::ZeroFill: return "zero";
        case Swatch::Free: return "free";
        case Swatch::Slice: return "slice";
        case Swatch::Marker: return "marker";
    }
    return "fill";
}

/// The distinct flag values of the segments, in increasing order; the i-th is
/// drawn in FLAG_COLOURS[i % FLAG_COLOURS.size()].
[[nodiscard]] inline std::vector<std::uint32_t> flag_values(const zel_package::Application& app) {
    std::vector<std::uint32_t> flags;
    for (const zel_package::TileImage& tile : app.tiles) {
        for (const zel_package::Segment& segment : tile.segments) {
            flags.push_back(segment.flags);
        }
    }
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

/// The legend of the band view for segments with these flag values.
[[nodiscard]] inline std::vector<LegendEntry> legend(const std::vector<std::uint32_t>& flags) {
    std::vector<LegendEntry> entries;
    for (std::size_t i = 0; i < flags.size() && i < FLAG_COLOURS.size(); ++i) {
        const bool others = flags.size() > FLAG_COLOURS.size() && i + 1 == FLAG_COLOURS.size();
        entries.push_back(
            {Swatch::Fill, FLAG_COLOURS[i], fmt::format("flags 0x{:x}{}", flags[i], others ? " and others" : "")});
    }
    entries.push_back({Swatch::ZeroFill, ZERO_FILL, "zero-filled (memory beyond file size)"});
    entries.push_back({Swatch::Free, FREE, "free"});
    entries.push_back({Swatch::Slice, SLICE_STROKE, "binding slice"});
    for (const Marker& marker : MARKERS) {
        entries.push_back({Swatch::Marker, marker.colour, fmt::format("{} address", marker.kind)});
    }
    entries.push_back({Swatch::Fill, REJECTED, "rejected by a rule (see its tooltip)"});
    return entries;
}

/// The legend of the occupancy grid: one entry per colour of OCCUPANCY_COLOURS.
[[nodiscard]] inline std::vector<LegendEntry> occupancy_legend() {
    std::vector<LegendEntry> entries;
    for (std::size_t shade = 0; shade < OCCUPANCY_COLOURS.size(); ++shade) {
        entries.push_back({Swatch::Free, OCCUPANCY_COLOURS[shade],
                           shade == 0 ? std::string("empty") : fmt::format("{}-{}%", (shade - 1) * 10, shade * 10)});
    }
    return entries;
}

// Tooltips: a text with {name} for a field of the record, or for a value
// that the caller adds (where the record sits, where it ends). A field that
// the text does not name is shown after it by complete_tooltip, so a field
// added to a record reaches the tooltips of `map` and the report by itself.
inline constexpr std::string_view SEGMENT_TOOLTIP =
    "tile {tile} segment {index}: {address}..{end}, {memory_size} bytes of memory, {file_size} from blob {blob} at "
    "offset {blob_offset}, flags {flags}";
inline constexpr std::array<std::string_view, 3> SEGMENT_TOOLTIP_EXTRAS{"tile", "index", "end"};
inline constexpr std::string_view SLICE_TOOLTIP =
    "{list} {name} slice {slice}: tile {tile}, {tile_address}..{end}, {size} bytes at file offset {file_offset}";
inline constexpr std::array<std::string_view, 4> SLICE_TOOLTIP_EXTRAS{"list", "name", "slice", "end"};

/// True when `tooltip` names `name` as a {name}.
[[nodiscard]] constexpr bool names(std::string_view tooltip, std::string_view name) {
    for (std::size_t at = tooltip.find(name); at != std::string_view::npos; at = tooltip.find(name, at + 1)) {
        if (at > 0 && tooltip[at - 1] == '{' && at + name.size() < tooltip.size() && tooltip[at + name.size()] == '}') {
            return true;
        }
    }
    return false;
}

/// True when every {name} of `tooltip` is a field of `Record` or one of `extras`.
template <zel_package::DescribedRecord Record, std::size_t N>
consteval bool tooltip_known(std::string_view tooltip, const std::array<std::string_view, N>& extras) {
    bool known = true;
    for (std::size_t open = tooltip.find('{'); open != std::string_view::npos; open = tooltip.find('{', open + 1)) {
        const std::size_t close = tooltip.find('}', open);
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view name = tooltip.substr(open + 1, close - open - 1);
        known = known && (has_field<Record>(name) || std::ranges::find(extras, name) != extras.end());
    }
    return known;
}

static_assert(tooltip_known<zel_package::Segment>(SEGMENT_TOOLTIP, SEGMENT_TOOLTIP_EXTRAS),
              "the segment tooltip names something that is neither a field of Segment nor an extra");
static_assert(tooltip_known<zel_package::RegionSlice>(SLICE_TOOLTIP, SLICE_TOOLTIP_EXTRAS),
              "the slice tooltip names something that is neither a field of RegionSlice nor an extra");

/// `tooltip` followed by ", NAME {NAME}" for each number or text field of
/// `Record` that it does not name, in declared order.
template <zel_package::DescribedRecord Record>
[[nodiscard]] std::string complete_tooltip(std::string_view tooltip) {
    std::string text(tooltip);
    zel_package::for_each_field<Record>([&](const auto& field) {
        constexpr zel_package::FieldKind kind = std::remove_cvref_t<decltype(field)>::kind;
        if constexpr (kind != zel_package::FieldKind::Record && kind != zel_package::FieldKind::RecordList) {
            if (!names(tooltip, field.name)) {
                text += fmt::format(", {0} {{{0}}}", field.name);
            }
        }
    });
    return text;
}

/// The tooltips that `map` and the report fill in, every field named.
[[nodiscard]] inline const std::string& segment_tooltip() {
    static const std::string text = complete_tooltip<zel_package::Segment>(SEGMENT_TOOLTIP);
    return text;
}
[[nodiscard]] inline const std::string& slice_tooltip() {
    static const std::string text = complete_tooltip<zel_package::RegionSlice>(SLICE_TOOLTIP);
    return text;
}

/// A field's value as a person reads it: numbers in their notation, a list
/// or payload as its length, a text through the project's escaper.
template <class Field, class Record>
[[nodiscard]] std::string field_text(const Field& field, const Record& record) {
    using zel_package::FieldKind;
    const auto& value = field.of(record);
    constexpr FieldKind kind = Field::kind;
    if constexpr (kind == FieldKind::U32 || kind == FieldKind::U64 || kind == FieldKind::Index) {
        return notation_text(value, field.notation);
    } else if constexpr (kind == FieldKind::Text) {
        return zel_package::escaped(value, false);
    } else if constexpr (kind == FieldKind::Sha256) {
        return zel_package::to_hex(value);
    } else if constexpr (kind == FieldKind::U32List) {
        return fmt::format("{}", fmt::join(value, ","));
    } else if constexpr (kind == FieldKind::Payload || kind == FieldKind::RecordList) {
        return fmt::format("{}", value.size());
    } else {
        static_assert(kind == FieldKind::Record, "a field kind without a text");
        return {};
    }
}

/// " data-NAME=\"VALUE\"" for each field of `record`, NAME its field name
/// with '-' for '_', ready for an XML start tag.
template <zel_package::DescribedRecord Record>
void append_data_attributes(std::string& out, const Record& record) {
    zel_package::for_each_field<Record>([&](const auto& field) {
        if constexpr (std::remove_cvref_t<decltype(field)>::kind != zel_package::FieldKind::Record) {
            out += " data-";
            for (const char c : field.name) {
                out += c == '_' ? '-' : c;
            }
            out += "=\"";
            out += detail::with_entities(field_text(field, record));
            out += '"';
        }
    });
}

/// `tooltip` with each {name} replaced by the value of `record`'s field of
/// that name, or by the text that `extras` gives for it; for XML.
template <zel_package::DescribedRecord Record>
[[nodiscard]] std::string tooltip_text(std::string_view tooltip, const Record& record,
                                       std::initializer_list<std::pair<std::string_view, std::string>> extras) {
    std::string text;
    std::size_t at = 0;
    for (std::size_t open = tooltip.find('{'); open != std::string_view::npos; open = tooltip.find('{', at)) {
        const std::size_t close = tooltip.find('}', open);
        text += tooltip.substr(at, open - at);
        const std::string_view name = tooltip.substr(open + 1, close - open - 1);
        bool found = false;
        for (const auto& [extra, value] : extras) {
            if (!found && extra == name) {
                text += value;
                found = true;
            }
        }
        zel_package::for_each_field<Record>([&](const auto& field) {
            if (!found && field.name == name) {
                text += field_text(field, record);
                found = true;
            }
        });
        at = close + 1;
    }
    text += tooltip.substr(at);
    return detail::with_entities(text);
}

/// Bytes of the tile memory window that the segments of `tile` cover, each
/// byte counted once however many segments cover it.
[[nodiscard]] inline std::uint64_t occupied_bytes(const zel_package::TileImage& tile) {
    constexpr std::uint64_t BASE = zel_package::TILE_MEMORY_BASE;
    constexpr std::uint64_t END = zel_package::TILE_MEMORY_END;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(tile.segments.size());
    for (const zel_package::Segment& segment : tile.segments) {
        const std::uint64_t start = std::clamp<std::uint64_t>(segment.address, BASE, END);
        const std::uint64_t end =
            std::clamp<std::uint64_t>(std::uint64_t{segment.address} + segment.memory_size, BASE, END);
        if (end > start) {
            ranges.emplace_back(start, end);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t used = 0;
    std::uint64_t covered = BASE;  // everything below is counted
    for (const auto& [start, end] : ranges) {
        if (end > covered) {
            used += end - std::max(start, covered);
            covered = end;
        }
    }
    return used;
}

}  // namespace zelpkg::picture
