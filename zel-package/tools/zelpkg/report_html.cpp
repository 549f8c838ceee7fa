// The report's data is written straight as compact JSON: a table is a list
// of column descriptions (from the record descriptions in fields.hpp), its
// row count and its values column by column, each column in the most compact
// of a few forms (see write_column), so that a package of a million records
// makes a page that opens in a second or two. The packed integers of all
// columns are one block of bytes, compressed with zlib (which the page
// inflates with the browser's own DecompressionStream): a 100,000-tile
// package's columns shrink from 10 MB to 1 MB, and the page is parsed that
// much faster. Numbers beyond 2^53 are written as decimal strings, since a
// page's numbers are doubles. Before it goes into the page, every '<' (only
// ever inside a JSON string) becomes \u003c, so that no text of the package
// can end or confuse the script element that holds the data.

#include "report_html.hpp"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <unordered_map>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "map_svg.hpp"
#include "markup.hpp"
#include "numbers.hpp"
#include "picture.hpp"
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

    // The packed columns' bytes, kept apart to be compressed as one (see
    // write_column_bytes): `values` as little-endian integers of `width`
    // bytes, at the offset returned, a multiple of 4, so that the page reads
    // each column in place as a typed array.
    template <class Integer>
    std::size_t pack(const std::vector<Integer>& values, unsigned width) {
        column_bytes_.resize((column_bytes_.size() + 3) / 4 * 4);
        const std::size_t offset = column_bytes_.size();
        column_bytes_.reserve(offset + values.size() * width);
        for (const Integer value : values) {
            const auto bits = static_cast<std::uint64_t>(value);
            for (unsigned b = 0; b < width; ++b) {
                column_bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
            }
        }
        return offset;
    }
    [[nodiscard]] const std::vector<std::uint8_t>& column_bytes() const { return column_bytes_; }

private:
    std::string& out_;
    std::vector<std::uint8_t> column_bytes_;
};

// The columns of a record's table: its fields in order, a nested list shown
// as its length, a blob's payload left out (its table gives its sizes).
// "hex" asks for hexadecimal; a size in bytes is told by name.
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
        if constexpr (field.kind != FieldKind::Payload) {
            json.raw(first ? "{" : ",{");
            first = false;
            json.key("name");
            json.text(field.name);
            if (field.notation == Notation::Hex) {
                json.raw(",\"hex\":true");
            } else if (field.notation == Notation::Register) {
                json.raw(",\"hex\":true,\"digits\":8");
            }
            if constexpr (field.kind == FieldKind::RecordList) {
                json.raw(",\"count\":true");
            }
            json.raw("}");
        }
    });
    json.raw("]");
}

// One column of a table as it is collected: numbers, or cells of JSON text.
struct Column {
    bool numeric = true;
    std::vector<std::uint64_t> numbers;
    std::vector<std::string> cells;
    [[nodiscard]] std::size_t size() const { return numeric ? numbers.size() : cells.size(); }
};

std::string json_text(std::string_view value) {
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_number(std::uint64_t value) {
    return value > EXACT_IN_PAGE ? fmt::format("\"{}\"", value) : fmt::format("{}", value);
}

// The cells of the row being written, one column after the other.
class Cells {
public:
    explicit Cells(std::vector<Column>& columns) : columns_(columns) {}
    void next_row() { at_ = 0; }
    void number(std::uint64_t value) { columns_[at_++].numbers.push_back(value); }
    void json(std::string cell) {
        Column& column = columns_[at_++];
        column.numeric = false;
        column.cells.push_back(std::move(cell));
    }
    void text(std::string_view value) { json(json_text(value)); }

private:
    std::vector<Column>& columns_;
    std::size_t at_ = 0;
};

// The cells of one record, after its leading cells.
template <class Record>
void write_values(Cells& row, const Record& record) {
    for_each_field<Record>([&](const auto& field) {
        constexpr FieldKind kind = std::remove_cvref_t<decltype(field)>::kind;
        const auto& value = field.of(record);
        if constexpr (kind == FieldKind::U32 || kind == FieldKind::U64 || kind == FieldKind::Index) {
            row.number(value);
        } else if constexpr (kind == FieldKind::Text) {
            row.text(value);
        } else if constexpr (kind == FieldKind::Sha256) {
            row.text(to_hex(value));
        } else if constexpr (kind == FieldKind::RecordList) {
            row.number(value.size());
        } else if constexpr (kind == FieldKind::U32List) {
            std::string list = "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                list += i == 0 ? "" : ",";
                list += json_number(value[i]);
            }
            row.json(list + "]");
        } else if constexpr (kind == FieldKind::Record) {
            row.json("null");
        } else {
            static_assert(kind == FieldKind::Payload, "a field kind without a cell");
        }
    });
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::string_view DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t word = std::uint32_t{bytes[i]} << 16 | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                   (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        out += DIGITS[word >> 18 & 63];
        out += DIGITS[word >> 12 & 63];
        out += left > 1 ? DIGITS[word >> 6 & 63] : '=';
        out += left > 2 ? DIGITS[word & 63] : '=';
    }
    return out;
}

// Bytes per value of a column of unsigned values up to `max`: 1, 2 or 4; 0 if wider.
unsigned unsigned_width(std::uint64_t max) {
    return max <= 0xFF ? 1 : max <= 0xFFFF ? 2 : max <= 0xFFFFFFFF ? 4 : 0;
}

unsigned signed_width(std::int64_t low, std::int64_t high) {
    const auto fits = [&](std::int64_t bound) { return low >= -bound && high < bound; };
    return fits(0x80) ? 1 : fits(0x8000) ? 2 : fits(0x80000000) ? 4 : 0;
}

// "bytes": {"size": N, "deflate": B64}: the column bytes, N of them, in a
// zlib stream. Into a buffer of compressBound's size compress2 fails only for
// want of memory, which the tool reports as it does every failed allocation.
void write_column_bytes(JsonWriter& json) {
    const std::vector<std::uint8_t>& bytes = json.column_bytes();
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> deflated(size);
    const int status = compress2(deflated.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_BEST_SPEED);
    if (status != Z_OK) {
        throw std::bad_alloc();
    }
    deflated.resize(size);
    json.raw(fmt::format("{{\"size\":{},\"deflate\":\"{}\"}}", bytes.size(), base64(deflated)));
}

// A column in the first of these forms that fits, or else the smallest:
//   {"const": V}                              every value V
//   {"start": A, "step": D}                   A, A + D, A + 2D, ...
//   {"plain": AT, "width": W}                unsigned little-endian integers
//   {"delta": AT, "width": W, "start": A}    A, then signed differences
//   {"dict": [V, ...], "codes": AT, "width": W}  indices into the values
//   {"values": [V, ...]}                      JSON values
// AT is the offset of the packed integers in the column bytes (JsonWriter::pack).
// "big": true marks numbers of 2^32 and more, which the page keeps as doubles
// rather than 32-bit integers; it marks every form but "values", whose numbers
// the page keeps as they are. A number past 2^53 comes only in "const" and
// "values", as a decimal string (JsonWriter::number).
void write_column(JsonWriter& json, const Column& column) {
    const std::size_t count = column.size();
    if (column.numeric) {
        const auto& values = column.numbers;
        const std::uint64_t max = count == 0 ? 0 : *std::max_element(values.begin(), values.end());
        const std::string big = max > 0xFFFFFFFF ? ",\"big\":true" : "";
        if (count > 0 && std::all_of(values.begin(), values.end(), [&](std::uint64_t v) { return v == values[0]; })) {
            json.raw("{\"const\":" + json_number(values[0]) + big + "}");
            return;
        }
        if (max <= EXACT_IN_PAGE) {
            std::vector<std::int64_t> deltas;
            deltas.reserve(count);
            std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
            for (std::size_t i = 1; i < count; ++i) {
                deltas.push_back(static_cast<std::int64_t>(values[i]) - static_cast<std::int64_t>(values[i - 1]));
                low = std::min(low, deltas.back());
                high = std::max(high, deltas.back());
            }
            if (count >= 2 && low == high) {
                json.raw(fmt::format("{{\"start\":{},\"step\":{}{}}}", values[0], low, big));
                return;
            }
            const unsigned plain = unsigned_width(max);
            const unsigned delta = count < 2 ? 1 : signed_width(low, high);
            std::unordered_map<std::uint64_t, std::uint32_t> codes;
            for (std::size_t i = 0; i < count && codes.size() <= 0x10000; ++i) {
                codes.try_emplace(values[i], static_cast<std::uint32_t>(codes.size()));
            }
            const unsigned code = codes.size() <= 0x10000 ? unsigned_width(codes.size() - 1) : 0;
            // Bytes of each form; a form that does not fit costs more than any other.
            constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();
            const std::size_t plain_cost = plain ? count * plain : NEVER;
            const std::size_t delta_cost = delta ? count * delta : NEVER;
            const std::size_t dict_cost = code ? count * code + codes.size() * 8 : NEVER;
            const std::size_t best = std::min({plain_cost, delta_cost, dict_cost});
            if (best != NEVER && best == plain_cost) {
                json.raw(fmt::format("{{\"plain\":{},\"width\":{}{}}}", json.pack(values, plain), plain, big));
                return;
            }
            if (best != NEVER && best == delta_cost) {
                json.raw(fmt::format("{{\"delta\":{},\"width\":{},\"start\":{}{}}}", json.pack(deltas, delta),
                                     delta, values[0], big));
                return;
            }
            if (best != NEVER) {
                std::vector<std::uint64_t> dictionary(codes.size());
                for (const auto& [value, index] : codes) {
                    dictionary[index] = value;
                }
                std::vector<std::uint32_t> indices;
                indices.reserve(count);
                for (const std::uint64_t value : values) {
                    indices.push_back(codes[value]);
                }
                json.raw("{\"dict\":[");
                for (std::size_t i = 0; i < dictionary.size(); ++i) {
                    json.raw(i == 0 ? "" : ",");
                    json.number(dictionary[i]);
                }
                json.raw(fmt::format("],\"codes\":{},\"width\":{}{}}}", json.pack(indices, code), code, big));
                return;
            }
        }
        json.raw("{\"values\":[");
        for (std::size_t i = 0; i < count; ++i) {
            json.raw(i == 0 ? "" : ",");
            json.number(values[i]);
        }
        json.raw("]}");
        return;
    }
    const auto& cells = column.cells;
    if (count > 0 && std::all_of(cells.begin(), cells.end(), [&](const std::string& c) { return c == cells[0]; })) {
        json.raw("{\"const\":" + cells[0] + "}");
        return;
    }
    std::unordered_map<std::string_view, std::uint32_t> codes;
    std::size_t distinct_bytes = 0, all_bytes = 0;
    for (const std::string& cell : cells) {
        all_bytes += cell.size() + 1;
        if (codes.size() <= 0x10000 && codes.try_emplace(cell, static_cast<std::uint32_t>(codes.size())).second) {
            distinct_bytes += cell.size() + 1;
        }
    }
    const unsigned code = codes.size() <= 0x10000 && count > 0 ? unsigned_width(codes.size() - 1) : 0;
    if (code != 0 && distinct_bytes + count * code * 4 / 3 < all_bytes) {
        std::vector<std::string_view> dictionary(codes.size());
        for (const auto& [cell, index] : codes) {
            dictionary[index] = cell;
        }
        std::vector<std::uint32_t> indices;
        indices.reserve(count);
        for (const std::string& cell : cells) {
            indices.push_back(codes[cell]);
        }
        json.raw("{\"dict\":[");
        for (std::size_t i = 0; i < dictionary.size(); ++i) {
            json.raw(i == 0 ? "" : ",");
            json.raw(dictionary[i]);
        }
        json.raw(fmt::format("],\"codes\":{},\"width\":{}}}", json.pack(indices, code), code));
        return;
    }
    json.raw("{\"values\":[");
    for (std::size_t i = 0; i < count; ++i) {
        json.raw(i == 0 ? "" : ",");
        json.raw(cells[i]);
    }
    json.raw("]}");
}

// A table: "name": {"columns": [...], "length": N, "data": [column, ...]}.
// `lead(row, index, entry)` gives the leading cells of a row and returns its record.
template <class Record, class Rows, class Lead>
void write_table(JsonWriter& json, std::string_view name, std::initializer_list<std::string_view> leading,
                 const Rows& rows, Lead&& lead) {
    json.key(name);
    json.raw("{\"columns\":");
    write_columns<Record>(json, leading);
    std::size_t column_count = leading.size();
    for_each_field<Record>([&](const auto& field) { column_count += field.kind == FieldKind::Payload ? 0 : 1; });
    std::vector<Column> columns(column_count);
    Cells row(columns);
    std::size_t index = 0;
    for (const auto& entry : rows) {
        row.next_row();
        const Record& record = lead(row, index++, entry);
        write_values(row, record);
    }
    json.raw(fmt::format(",\"length\":{},\"data\":[", index));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        json.raw(c == 0 ? "" : ",");
        write_column(json, columns[c]);
    }
    json.raw("]}");
}

// "picture": what the page draws with, from the same source as the SVG of
// `map`: colours, the legends, the markers and the tooltips' texts.
void write_picture(JsonWriter& json, const Application& app) {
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
    const std::vector<std::uint32_t> flags = picture::flag_values(app);
    json.key("picture");
    json.raw("{");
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
    json.raw("}}");
}

}  // namespace

std::string report_data_json(const Application& app, std::span<const StoredBlob> stored,
                             const std::filesystem::path& package, bool verified, const LayoutViolations& violations) {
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
    write_picture(json, app);
    json.raw(",");

    // A blob row shows what `zelpkg info` shows of it.
    write_table<Blob>(json, "blobs", {"index", "codec", "stored_size", "decoded_size", "ratio"}, app.blobs,
                      [&](Cells& row, std::size_t i, const Blob& blob) -> const Blob& {
                          const StoredBlob storage = i < stored.size() ? stored[i] : StoredBlob{};
                          row.number(i);
                          row.text(storage.codec == BlobCodec::Zstd ? "zstd" : "raw");
                          row.number(storage.stored_size);
                          row.number(storage.decoded_size);
                          row.text(ratio_text(storage.decoded_size, storage.stored_size));
                          return blob;
                      });
    json.raw(",");
    // A tile row ends with the bytes of the window its segments cover.
    write_table<TileImage>(json, "tiles", {"index", "occupied"}, app.tiles,
                           [&](Cells& row, std::size_t i, const TileImage& tile) -> const TileImage& {
                               row.number(i);
                               row.number(occupied_bytes(tile));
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
                         [&](Cells& row, std::size_t, const SegmentRef& ref) -> const Segment& {
                             row.number(app.tiles[ref.tile].physical_tile);
                             row.number(ref.index);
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
    write_table<Binding>(json, "bindings", {"list"}, bindings,
                         [&](Cells& row, std::size_t, const BindingRef& ref) -> const Binding& {
                             row.text(binding_list_name(ref.list));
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
                             [&](Cells& row, std::size_t, const SliceRef& ref) -> const RegionSlice& {
                                 row.number(ref.binding);
                                 return *ref.slice;
                             });
    json.raw(",");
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
    write_table<DeviceConfigWrite>(json, "config_writes", {}, app.device_config_writes,
                                   [](Cells&, std::size_t, const DeviceConfigWrite& write)
                                       -> const DeviceConfigWrite& { return write; });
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
    json.raw("],\"bytes\":");
    write_column_bytes(json);
    json.raw("}");
    return out;
}

std::string report_html(const Application& app, std::span<const StoredBlob> stored,
                        const std::filesystem::path& package, bool verified, const LayoutViolations& violations) {
    std::string data = report_data_json(app, stored, package, verified, violations);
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
