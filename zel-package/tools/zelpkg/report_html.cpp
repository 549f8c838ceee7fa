// The report's data is written straight as compact JSON: a table is a list
// of column descriptions (from the record descriptions in fields.hpp) and a
// list of rows, each row an array. Numbers beyond 2^53 are written as decimal
// strings, since a page's numbers are doubles. Before it goes into the page,
// every '<' (only ever inside a JSON string) becomes \u003c, so that no text
// of the package can end or confuse the script element that holds the data.

#include "report_html.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "map_svg.hpp"
#include "markup.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

constexpr std::string_view TEMPLATE =
#include "report_template.inc"
    ;

constexpr std::uint64_t EXACT_IN_PAGE = (std::uint64_t{1} << 53) - 1;

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void number(std::uint64_t value) {
        if (value > EXACT_IN_PAGE) {
            fmt::format_to(std::back_inserter(out_), "\"{}\"", value);
        } else {
            fmt::format_to(std::back_inserter(out_), "{}", value);
        }
    }
    void text(std::string_view value) {
        out_ += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    void raw(std::string_view json) { out_ += json; }
    void key(std::string_view name) {
        text(name);
        out_ += ':';
    }

private:
    std::string& out_;
};

// The columns of a record's table: its fields in order, a nested list shown
// as its length. "hex" asks for hexadecimal; a size in bytes is told by name.
template <class Record>
void write_columns(JsonWriter& json, std::initializer_list<std::string_view> leading = {}) {
    json.raw("[");
    bool first = true;
    for (std::string_view name : leading) {
        json.raw(first ? "{" : ",{");
        json.key("name");
        json.text(name);
        json.raw("}");
        first = false;
    }
    for_each_field<Record>([&](const auto& field) {
        json.raw(first ? "{" : ",{");
        first = false;
        json.key("name");
        json.text(field.name);
        if (field.notation == Notation::Hex) {
            json.raw(",\"hex\":true");
        }
        if constexpr (field.kind == FieldKind::Payload || field.kind == FieldKind::RecordList) {
            json.raw(",\"count\":true");
        }
        json.raw("}");
    });
    json.raw("]");
}

// The values of one record, after the row has been opened by the caller
// and, where `separate`, its leading cells written.
template <class Record>
void write_values(JsonWriter& json, const Record& record, bool separate) {
    for_each_field<Record>([&](const auto& field) {
        json.raw(separate ? "," : "");
        separate = true;
        const auto& value = field.of(record);
        constexpr FieldKind kind = std::remove_cvref_t<decltype(field)>::kind;
        if constexpr (kind == FieldKind::U32 || kind == FieldKind::U64 || kind == FieldKind::Index) {
            json.number(value);
        } else if constexpr (kind == FieldKind::Text) {
            json.text(value);
        } else if constexpr (kind == FieldKind::Sha256) {
            json.text(to_hex(value));
        } else if constexpr (kind == FieldKind::Payload || kind == FieldKind::RecordList) {
            json.number(value.size());
        } else if constexpr (kind == FieldKind::U32List) {
            json.raw("[");
            for (std::size_t i = 0; i < value.size(); ++i) {
                json.raw(i == 0 ? "" : ",");
                json.number(value[i]);
            }
            json.raw("]");
        } else {
            static_assert(kind == FieldKind::Record, "a field kind without a cell");
            json.raw("null");
        }
    });
}

// A table: "name": {"columns": [...], "rows": [[lead..., values...], ...]}.
// `lead` writes the leading cells of a row (without a trailing comma).
template <class Record, class Rows, class Lead>
void write_table(JsonWriter& json, std::string_view name, std::initializer_list<std::string_view> leading,
                 const Rows& rows, Lead&& lead) {
    json.key(name);
    json.raw("{\"columns\":");
    write_columns<Record>(json, leading);
    json.raw(",\"rows\":[");
    std::size_t index = 0;
    bool first = true;
    for (const auto& entry : rows) {
        json.raw(first ? "[" : ",[");
        first = false;
        const Record& record = lead(index++, entry);
        write_values(json, record, leading.size() != 0);
        json.raw("]");
    }
    json.raw("]}");
}

}  // namespace

std::string report_data_json(const Application& app, const std::filesystem::path& package, bool verified,
                             const LayoutViolations& violations) {
    std::string out;
    JsonWriter json(out);
    const auto checked = verified ? std::expected<void, PackageError>{} : app.validate();

    json.raw("{");
    json.key("file");
    json.text(package.string());
    json.raw(",");
    json.key("compiler_version");
    json.text(app.compiler_version);
    json.raw(",");
    json.key("target");
    json.text(TARGET);
    json.raw(",\"schema_version\":");
    json.number(SCHEMA_VERSION);
    json.raw(",\"window\":[");
    json.number(TILE_MEMORY_BASE);
    json.raw(",");
    json.number(std::uint64_t{TILE_MEMORY_BASE} + TILE_MEMORY_SIZE);
    json.raw("],");
    json.key("build_digest");
    json.text(to_hex(app.build_digest()));
    json.raw(verified ? ",\"verified\":true," : ",\"verified\":false,");
    json.key("first_violation");
    if (checked) {
        json.raw("null");
    } else {
        json.text(checked.error().diagnostic());
    }
    json.raw(",");

    write_table<Blob>(json, "blobs", {"index"}, app.blobs, [&](std::size_t i, const Blob& blob) -> const Blob& {
        json.number(i);
        return blob;
    });
    json.raw(",");
    // A tile row ends with the bytes of the window its segments cover.
    write_table<TileImage>(json, "tiles", {"index", "occupied"}, app.tiles,
                           [&](std::size_t i, const TileImage& tile) -> const TileImage& {
                               json.number(i);
                               json.raw(",");
                               json.number(occupied_bytes(tile));
                               return tile;
                           });
    json.raw(",");
    // Segments in model order, tile by tile: row k of tile t follows from the counts.
    struct SegmentRef {
        std::size_t tile;
        std::size_t index;
    };
    std::vector<SegmentRef> segments;
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        for (std::size_t s = 0; s < app.tiles[t].segments.size(); ++s) {
            segments.push_back({t, s});
        }
    }
    write_table<Segment>(json, "segments", {"tile", "index"}, segments,
                         [&](std::size_t, const SegmentRef& ref) -> const Segment& {
                             json.number(app.tiles[ref.tile].physical_tile);
                             json.raw(",");
                             json.number(ref.index);
                             return app.tiles[ref.tile].segments[ref.index];
                         });
    json.raw(",");
    struct BindingRef {
        BindingList list;
        const Binding* binding;
    };
    std::vector<BindingRef> bindings;
    for (const auto& [list, source] : {std::pair{BindingList::Inputs, &app.inputs},
                                       std::pair{BindingList::Outputs, &app.outputs},
                                       std::pair{BindingList::Weights, &app.weights}}) {
        for (const Binding& binding : *source) {
            bindings.push_back({list, &binding});
        }
    }
    write_table<Binding>(json, "bindings", {"list"}, bindings, [&](std::size_t, const BindingRef& ref) -> const Binding& {
        json.text(binding_list_name(ref.list));
        return *ref.binding;
    });
    json.raw(",");
    struct SliceRef {
        std::size_t binding;
        const RegionSlice* slice;
    };
    std::vector<SliceRef> slices;
    for (std::size_t b = 0; b < bindings.size(); ++b) {
        for (const RegionSlice& slice : bindings[b].binding->slices) {
            slices.push_back({b, &slice});
        }
    }
    write_table<RegionSlice>(json, "slices", {"binding"}, slices,
                             [&](std::size_t, const SliceRef& ref) -> const RegionSlice& {
                                 json.number(ref.binding);
                                 return *ref.slice;
                             });
    json.raw(",");
    write_table<HostPage>(json, "host_pages", {}, app.host_exchange.pages,
                          [](std::size_t, const HostPage& page) -> const HostPage& { return page; });
    json.raw(",");
    write_table<HostCall>(json, "host_calls", {"index"}, app.host_exchange.calls,
                          [&](std::size_t i, const HostCall& call) -> const HostCall& {
                              json.number(i);
                              return call;
                          });
    json.raw(",");
    struct HostSliceRef {
        std::size_t call;
        std::string_view direction;
        const HostSlice* slice;
    };
    std::vector<HostSliceRef> host_slices;
    for (std::size_t c = 0; c < app.host_exchange.calls.size(); ++c) {
        for (const HostSlice& slice : app.host_exchange.calls[c].inputs) {
            host_slices.push_back({c, "input", &slice});
        }
        for (const HostSlice& slice : app.host_exchange.calls[c].outputs) {
            host_slices.push_back({c, "output", &slice});
        }
    }
    write_table<HostSlice>(json, "host_slices", {"call", "direction"}, host_slices,
                           [&](std::size_t, const HostSliceRef& ref) -> const HostSlice& {
                               json.number(ref.call);
                               json.raw(",");
                               json.text(ref.direction);
                               return *ref.slice;
                           });
    json.raw(",");
    // The host exchange's own values: one row.
    write_table<HostExchange>(json, "host_exchange", {}, std::array{&app.host_exchange},
                              [](std::size_t, const HostExchange* exchange) -> const HostExchange& {
                                  return *exchange;
                              });
    json.raw(",");
    write_table<EntryPoint>(json, "entry_points", {}, app.entry_points,
                            [](std::size_t, const EntryPoint& entry) -> const EntryPoint& { return entry; });
    json.raw(",");
    write_table<DeviceConfigWrite>(json, "config_writes", {}, app.device_config_writes,
                                   [](std::size_t, const DeviceConfigWrite& write) -> const DeviceConfigWrite& {
                                       return write;
                                   });
    // Rejected elements by row: segment rows count from the first tile, slice
    // rows from the first binding of the inputs.
    json.raw(",\"segment_violations\":[");
    std::vector<std::size_t> first_segment_row(app.tiles.size() + 1, 0);
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        first_segment_row[t + 1] = first_segment_row[t] + app.tiles[t].segments.size();
    }
    bool first = true;
    for (const SegmentViolation& v : violations.segments) {
        json.raw(first ? "[" : ",[");
        first = false;
        json.number(first_segment_row[v.tile] + v.segment);
        json.raw(",");
        json.text(v.message);
        json.raw("]");
    }
    json.raw("],\"slice_violations\":[");
    const std::size_t list_offsets[] = {0, app.inputs.size(), app.inputs.size() + app.outputs.size()};
    std::vector<std::size_t> first_slice_row(bindings.size() + 1, 0);
    for (std::size_t b = 0; b < bindings.size(); ++b) {
        first_slice_row[b + 1] = first_slice_row[b] + bindings[b].binding->slices.size();
    }
    first = true;
    for (const SliceViolation& v : violations.slices) {
        json.raw(first ? "[" : ",[");
        first = false;
        json.number(first_slice_row[list_offsets[static_cast<std::size_t>(v.list)] + v.binding] + v.slice);
        json.raw(",");
        json.text(v.message);
        json.raw("]");
    }
    json.raw("]}");
    return out;
}

std::string report_html(const Application& app, const std::filesystem::path& package, bool verified,
                        const LayoutViolations& violations) {
    std::string data = report_data_json(app, package, verified, violations);
    std::string safe;
    safe.reserve(data.size());
    for (const char c : data) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe += c;
        }
    }
    constexpr std::string_view DATA_MARK = "/*ZEL_REPORT_DATA*/";
    constexpr std::string_view TITLE_MARK = "<!--ZEL_REPORT_TITLE-->";
    const std::size_t data_at = TEMPLATE.find(DATA_MARK);
    const std::size_t title_at = TEMPLATE.find(TITLE_MARK);
    std::string html;
    html.reserve(TEMPLATE.size() + safe.size() + 256);
    html += TEMPLATE.substr(0, title_at);
    html += xml_text(package.string());
    html += TEMPLATE.substr(title_at + TITLE_MARK.size(), data_at - title_at - TITLE_MARK.size());
    html += safe;
    html += TEMPLATE.substr(data_at + DATA_MARK.size());
    return html;
}

}  // namespace zelpkg
