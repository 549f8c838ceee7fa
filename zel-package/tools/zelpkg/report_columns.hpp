#pragma once
// The column codec of zelpkg report's data, written straight as compact JSON:
// a table is a list of column descriptions (from the record descriptions in
// fields.hpp), its row count and its values column by column, each column in
// the most compact of a few forms (see write_column), so that a package of a
// million records makes a page that opens in a second or two. The packed
// integers of all columns are one block of bytes, compressed with zlib (which
// the page inflates with the browser's own DecompressionStream): a
// 100,000-tile package's columns shrink from 10 MB to 1 MB, and the page is
// parsed that much faster. Numbers beyond 2^53 are written as decimal
// strings, since a page's numbers are doubles.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zelpkg::report {

using zel_package::FieldKind;
using zel_package::for_each_field;
using zel_package::json_string;
using zel_package::Notation;
using zel_package::to_hex;

inline constexpr std::uint64_t EXACT_IN_PAGE = (std::uint64_t{1} << 53) - 1;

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
        out_ += json_string(value);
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

inline std::string json_number(std::uint64_t value) {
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
    void text(std::string_view value) { json(json_string(value)); }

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

/// "bytes": the column bytes that `json` packed, compressed; a failed
/// allocation throws std::bad_alloc.
void write_column_bytes(JsonWriter& json);

/// One column, in the most compact of its forms.
void write_column(JsonWriter& json, const Column& column);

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

}  // namespace zelpkg::report
