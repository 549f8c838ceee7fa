// The page of zelpkg report: its data (the model's tables, in the columns of
// report_columns.hpp, and what the page draws with) spliced into the template
// report_template.html. Before it goes into the page, every '<' of the data
// (only ever inside a JSON string) becomes \u003c, so that no text of the
// package can end or confuse the script element that holds the data.

#include "report_html.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "markup.hpp"
#include "numbers.hpp"
#include "picture.hpp"
#include "report_columns.hpp"
#include "zel_package/binding_lists.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;
using namespace report;

// The include expands inside the initialiser, so the page's text is compiled into the tool and no
// template file has to be found at run time.
constexpr std::string_view TEMPLATE =
#include "report_template.inc"
    ;

// "picture": what the page draws with, from the same source as the SVG of
// `map`: colours, the legends, the markers and the tooltips' texts.
void write_picture(JsonWriter& json, const Application& app) {
    // Writes a JSON array of strings from anything whose items convert to string_view, so that it
    // serves both the colour lists and the three-part markers below. An empty list gives [].
    const auto texts = [&](const auto& list) {
        json.raw("[");
        bool first = true;
        for (std::string_view item : list) {
            json.raw(first ? "" : ",");
            first = false;
            json.text(item);
        }
        json.raw("]");
    };
    // Writes legend entries as an array of objects. The comma goes out together with the opening
    // brace of each entry after the first, so nothing has to be taken back at the end.
    const auto legend = [&](const std::vector<picture::LegendEntry>& entries) {
        json.raw("[");
        bool first = true;
        for (const picture::LegendEntry& entry : entries) {
            json.raw(first ? "{" : ",{");
            first = false;
            json.key("swatch");
            json.text(picture::swatch_name(entry.swatch));
            json.raw(",");
            json.key("colour");
            json.text(entry.colour);
            json.raw(",");
            json.key("label");
            json.text(entry.label);
            json.raw("}");
        }
        json.raw("]");
    };
    // Worked out once and used twice: as "flag_values" and as the input of the legend, so that the
    // two parts of the page cannot disagree about which flags there are.
    const std::vector<std::uint32_t> flags = picture::flag_values(app);
    json.key("picture");
    json.raw("{");
    // Each member here ends with a comma without a test for the last one, which is valid only
    // because "least_width" follows the loop. Key and value are both strings; the numbers come
    // after.
    for (const auto& [name, colour] : {std::pair{"rejected", picture::REJECTED},
                                       std::pair{"rejected_light", picture::REJECTED_LIGHT},
                                       std::pair{"free", picture::FREE},
                                       std::pair{"free_stroke", picture::FREE_STROKE},
                                       std::pair{"zero_fill", picture::ZERO_FILL},
                                       std::pair{"zero_fill_opacity", picture::ZERO_FILL_OPACITY},
                                       std::pair{"slice_stroke", picture::SLICE_STROKE}}) {
        json.key(name);
        json.text(colour);
        json.raw(",");
    }
    json.raw("\"least_width\":");
    // Three numbers, written without quotes. The trailing comma belongs to the "flag_colours" key
    // that comes next.
    json.raw(fmt::format("{},\"rejected_least_width\":{},\"marker_pitch\":{},", picture::LEAST_WIDTH,
                         picture::REJECTED_LEAST_WIDTH, picture::MARKER_PITCH));
    json.key("flag_colours");
    texts(picture::FLAG_COLOURS);
    json.raw(",");
    json.key("occupancy_colours");
    texts(picture::OCCUPANCY_COLOURS);
    json.raw(",\"flag_values\":[");
    for (std::size_t i = 0; i < flags.size(); ++i) {
        json.raw(i == 0 ? "" : ",");
        json.number(flags[i]);
    }
    json.raw("],\"markers\":[");
    for (std::size_t i = 0; i < picture::MARKERS.size(); ++i) {
        json.raw(i == 0 ? "" : ",");
        // A marker is an array of three strings told apart by position alone: kind, field, colour.
        // Changing their order here changes what the page's script reads.
        texts(std::array{picture::MARKERS[i].kind, picture::MARKERS[i].field, picture::MARKERS[i].colour});
    }
    json.raw("],");
    json.key("legend");
    legend(picture::legend(flags));
    json.raw(",");
    json.key("occupancy_legend");
    legend(picture::occupancy_legend());
    json.raw(",\"tooltips\":{");
    json.key("segment");
    json.text(picture::segment_tooltip());
    json.raw(",");
    json.key("slice");
    json.text(picture::slice_tooltip());
    // Closes "tooltips" and "picture". Unlike the table writers, this function leaves the comma
    // after its member to the caller.
    json.raw("}}");
}

// The members before the tables: the package, its header values and the
// first rule it breaks, if read without them.
void write_head(JsonWriter& json, const Application& app, const std::filesystem::path& package, bool verified) {
    // A verified package is not validated a second time: a default std::expected<void> holds
    // success, so "first_violation" becomes null. Otherwise validate() runs here, and the
    // diagnostic of its error, if there is one, is written.
    const auto checked = verified ? std::expected<void, PackageError>{} : app.validate();

    // Opens the object that holds the whole report. It stays open through all the other writers
    // and is closed at the end of report_data_json.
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
    // The tile memory window as an array of two numbers, base first and end second.
    json.raw(",\"window\":[");
    json.number(TILE_MEMORY_BASE);
    json.raw(",");
    json.number(TILE_MEMORY_END);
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
}

// The tables of blobs, tiles and segments.
void write_tile_tables(JsonWriter& json, const Application& app, std::span<const StoredBlob> stored) {
    // A blob row shows what `zelpkg info` shows of it.
    write_table<Blob>(json, "blobs", {"index", "codec", "stored_size", "decoded_size", "ratio"}, app.blobs,
                      [&](Cells& row, std::size_t i, const Blob& blob) -> const Blob& {
                          // `stored` is matched to the blobs by position and may be shorter than
                          // app.blobs. A blob past its end gets a default StoredBlob instead of a
                          // read out of bounds.
                          const StoredBlob storage = i < stored.size() ? stored[i] : StoredBlob{};
                          row.number(i);
                          row.text(storage.codec == BlobCodec::Zstd ? "zstd" : "raw");
                          row.number(storage.stored_size);
                          row.number(storage.decoded_size);
                          row.text(ratio_text(storage.decoded_size, storage.stored_size));
                          // The lambda fills the leading cells named in the list above and returns
                          // the record itself, from which write_table takes the remaining columns.
                          // The cells must be written in the order of those names.
                          return blob;
                      });
    json.raw(",");
    // A tile row ends with the bytes of the window its segments cover.
    write_table<TileImage>(json, "tiles", {"index", "occupied"}, app.tiles,
                           [&](Cells& row, std::size_t i, const TileImage& tile) -> const TileImage& {
                               row.number(i);
                               row.number(picture::occupied_bytes(tile));
                               return tile;
                           });
    json.raw(",");
    // Segments in model order, tile by tile: row k of tile t follows from the counts.
    struct SegmentRef {
        // write_table walks one flat sequence, while segments are nested in their tiles. Keeping
        // both positions lets a row reach its tile's number as well as the segment, without
        // copying either.
        std::size_t tile;
        std::size_t index;
    };
    std::vector<SegmentRef> segments;
    // This order fixes the row number of each segment. write_violations computes the same numbers
    // from the segment counts, so the two loops have to change together.
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        for (std::size_t s = 0; s < app.tiles[t].segments.size(); ++s) {
            segments.push_back({t, s});
        }
    }
    write_table<Segment>(json, "segments", {"tile", "index"}, segments,
                         [&](Cells& row, std::size_t, const SegmentRef& ref) -> const Segment& {
                             // The "tile" column holds the physical tile number, not the position
                             // in app.tiles, so the two differ wherever the tiles are not numbered
                             // from 0 without gaps.
                             row.number(app.tiles[ref.tile].physical_tile);
                             row.number(ref.index);
                             return app.tiles[ref.tile].segments[ref.index];
                         });
    json.raw(",");
}

// A binding row of the report, in the order of binding_lists.
struct BindingRef {
    BindingList list;
    // Points at a binding held by the Application, so the rows must not be used after the
    // Application is gone or its binding lists have changed.
    const Binding* binding;
};

// The tables of bindings and their slices; returns the binding rows.
std::vector<BindingRef> write_binding_tables(JsonWriter& json, const Application& app) {
    // The lists laid end to end. A binding's place here is its row number, which the slice table
    // refers to and from which write_violations counts.
    std::vector<BindingRef> bindings;
    for (const BindingListView& list : binding_lists(app)) {
        for (const Binding& binding : list.bindings) {
            bindings.push_back({list.list, &binding});
        }
    }
    write_table<Binding>(json, "bindings", {"list"}, bindings,
                         [&](Cells& row, std::size_t, const BindingRef& ref) -> const Binding& {
                             row.text(binding_list(app, ref.list).singular);
                             return *ref.binding;
                         });
    json.raw(",");
    struct SliceRef {
        // The row number in the "bindings" table, counted over all lists, not the position within
        // one list. With 2 bindings in the first list, the first binding of the second list is 2.
        std::size_t binding;
        const RegionSlice* slice;
    };
    // Grouped by binding row and, within one binding, in the order of its slices; write_violations
    // depends on this order to find a slice's row.
    std::vector<SliceRef> slices;
    for (std::size_t b = 0; b < bindings.size(); ++b) {
        for (const RegionSlice& slice : bindings[b].binding->slices) {
            slices.push_back({b, &slice});
        }
    }
    write_table<RegionSlice>(json, "slices", {"binding"}, slices,
                             [&](Cells& row, std::size_t, const SliceRef& ref) -> const RegionSlice& {
                                 row.number(ref.binding);
                                 return *ref.slice;
                             });
    json.raw(",");
    // Handed back so that write_violations counts over the same rows that were just written,
    // instead of collecting them again.
    return bindings;
}

// The tables of the host exchange, the entry points and the configuration writes.
void write_host_tables(JsonWriter& json, const Application& app) {
    // No leading columns: the lambda writes no cells and only returns the record, so the row
    // consists of the record's own columns.
    write_table<HostPage>(json, "host_pages", {}, app.host_exchange.pages,
                          [](Cells&, std::size_t, const HostPage& page) -> const HostPage& { return page; });
    json.raw(",");
    write_table<HostCall>(json, "host_calls", {"index"}, app.host_exchange.calls,
                          [&](Cells& row, std::size_t i, const HostCall& call) -> const HostCall& {
                              row.number(i);
                              return call;
                          });
    json.raw(",");
    struct HostSliceRef {
        std::size_t call;
        // Refers to one of the string literals below, which live as long as the program, so no
        // text is copied per slice.
        std::string_view direction;
        const HostSlice* slice;
    };
    std::vector<HostSliceRef> host_slices;
    // For each call the inputs come first, then the outputs. The "direction" cell is what tells
    // them apart, since both are HostSlice records in one table.
    for (std::size_t c = 0; c < app.host_exchange.calls.size(); ++c) {
        for (const HostSlice& slice : app.host_exchange.calls[c].inputs) {
            host_slices.push_back({c, "input", &slice});
        }
        for (const HostSlice& slice : app.host_exchange.calls[c].outputs) {
            host_slices.push_back({c, "output", &slice});
        }
    }
    write_table<HostSlice>(json, "host_slices", {"call", "direction"}, host_slices,
                           [&](Cells& row, std::size_t, const HostSliceRef& ref) -> const HostSlice& {
                               row.number(ref.call);
                               row.text(ref.direction);
                               return *ref.slice;
                           });
    json.raw(",");
    // The host exchange's own values: one row.
    write_table<HostExchange>(json, "host_exchange", {}, std::array{&app.host_exchange},
                              [](Cells&, std::size_t, const HostExchange* exchange) -> const HostExchange& {
                                  return *exchange;
                              });
    json.raw(",");
    write_table<EntryPoint>(json, "entry_points", {}, app.entry_points,
                            [](Cells&, std::size_t, const EntryPoint& entry) -> const EntryPoint& { return entry; });
    json.raw(",");
    // The last table writes no comma after itself, because write_violations starts with one.
    write_table<DeviceConfigWrite>(json, "config_writes", {}, app.device_config_writes,
                                   [](Cells&, std::size_t, const DeviceConfigWrite& write)
                                       -> const DeviceConfigWrite& { return write; });
}

// Turns the positions in the violations (tile and segment, or list, binding and slice) into row
// numbers of the tables already written, and writes each as a pair [row, message]. The page can
// then mark a row directly. With no violations both arrays are empty but still present.
void write_violations(JsonWriter& json, const Application& app, const std::vector<BindingRef>& bindings,
                      const LayoutViolations& violations) {
    // Rejected elements by row: segment rows count from the first tile, slice
    // rows from the first binding of the inputs.
    json.raw(",\"segment_violations\":[");
    // Running totals of the segment counts, with one entry more than there are tiles so that the
    // last tile can store its end. Tiles with 3, 0 and 2 segments give 0, 3, 3, 5, and segment 1
    // of the third tile is row 3 + 1 = 4.
    std::vector<std::size_t> first_segment_row(app.tiles.size() + 1, 0);
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        first_segment_row[t + 1] = first_segment_row[t] + app.tiles[t].segments.size();
    }
    bool first = true;
    for (const SegmentViolation& v : violations.segments) {
        json.raw(first ? "[" : ",[");
        first = false;
        // Here v.tile is a position in app.tiles, unlike the physical number shown in the table's
        // "tile" column.
        json.number(first_segment_row[v.tile] + v.segment);
        json.raw(",");
        json.text(v.message);
        json.raw("]");
    }
    json.raw("],\"slice_violations\":[");
    // Indexed by the numeric value of BindingList, so those values have to stay below 3.
    std::array<std::size_t, 3> list_offsets{};  // of each list's first binding in `bindings`
    // Walks the lists in the same order as write_binding_tables, but stores each offset under the
    // list's own value, so the order of the enumerators need not match the order of the walk.
    for (std::size_t offset = 0; const BindingListView& list : binding_lists(app)) {
        list_offsets[static_cast<std::size_t>(list.list)] = offset;
        offset += list.bindings.size();
    }
    // The same running totals for slices, over all binding rows. If the second list starts at row
    // 2, its binding 1 is row 3; with 1, 2, 1 and 2 slices the totals are 0, 1, 3, 4, 6, and slice
    // 1 of that binding is slice row 4 + 1 = 5.
    std::vector<std::size_t> first_slice_row(bindings.size() + 1, 0);
    for (std::size_t b = 0; b < bindings.size(); ++b) {
        first_slice_row[b + 1] = first_slice_row[b] + bindings[b].binding->slices.size();
    }
    // Used again for the second array. Without the reset, that array would begin with a comma
    // whenever a segment violation had been written.
    first = true;
    for (const SliceViolation& v : violations.slices) {
        json.raw(first ? "[" : ",[");
        first = false;
        json.number(first_slice_row[list_offsets[static_cast<std::size_t>(v.list)] + v.binding] + v.slice);
        json.raw(",");
        json.text(v.message);
        json.raw("]");
    }
    json.raw("]");
}

}  // namespace

std::string report_data_json(const Application& app, std::span<const StoredBlob> stored,
                             const std::filesystem::path& package, bool verified, const LayoutViolations& violations) {
    std::string out;
    JsonWriter json(out);
    // The order of these calls is part of the JSON syntax: write_head opens the object and ends
    // with a comma, write_picture leaves its comma to this function, the tile and binding tables
    // end with one, and write_violations begins with one. Moving a call means moving its comma.
    write_head(json, app, package, verified);
    write_picture(json, app);
    json.raw(",");
    write_tile_tables(json, app, stored);
    const std::vector<BindingRef> bindings = write_binding_tables(json, app);
    write_host_tables(json, app);
    write_violations(json, app, bindings, violations);
    json.raw(",\"bytes\":");
    write_column_bytes(json);
    json.raw("}");
    return out;
}

std::string report_html(const Application& app, std::span<const StoredBlob> stored,
                        const std::filesystem::path& package, bool verified, const LayoutViolations& violations) {
    std::string data = report_data_json(app, stored, package, verified, violations);
    std::string safe;
    // A lower bound only: each '<' grows from one byte to six, and the string then grows by
    // itself.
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
    // Both marks are looked up in the template, before anything is inserted, so a path or a
    // package text that happens to contain a mark is never taken for one.
    const std::size_t data_at = TEMPLATE.find(DATA_MARK);
    const std::size_t title_at = TEMPLATE.find(TITLE_MARK);
    std::string html;
    // The 256 bytes leave room for the title; a longer path costs a reallocation and nothing else.
    html.reserve(TEMPLATE.size() + safe.size() + 256);
    html += TEMPLATE.substr(0, title_at);
    html += xml_text(package.string());
    // The template's text between the two marks. The length is computed as data mark minus title
    // mark, so the title mark has to stand first in the template.
    html += TEMPLATE.substr(title_at + TITLE_MARK.size(), data_at - title_at - TITLE_MARK.size());
    html += safe;
    html += TEMPLATE.substr(data_at + DATA_MARK.size());
    return html;
}

}  // namespace zelpkg
