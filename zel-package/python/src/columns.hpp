#pragma once
// Application.columns: one list of records of the model as NumPy arrays, one
// per numeric field, each preceded by the key of the record that owns the
// list. The arrays are filled here, in C++, in buffers of their own (bytearray
// objects, which numpy.frombuffer then wraps without a copy), so that a table
// of 800,000 segments costs no Python call per element. NumPy is imported
// when a table is asked for: the module does not need it otherwise.
//
// Filling runs with no Python code in between, so nothing can change the
// model under it. Allocating the buffers may run Python code (a collection,
// and so finalizers), so the rows are counted again after the allocation, and
// it is done over when the count changed.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "handles.hpp"
#include "record_fields.hpp"

namespace zel_python {

/// The tables that Application.columns makes, with their documentation.
inline constexpr std::string_view COLUMN_TABLES[] = {"segments", "tiles", "slices", "host_slices", "blobs"};

/// One column: its name, its NumPy type and its buffer.
struct Column {
    std::string name;
    std::string dtype;
    std::size_t width = 0;  ///< bytes per row
    py::object buffer;      ///< a bytearray of rows * width bytes
    std::size_t items = 0;  ///< for a column of arrays, the items of each row

    [[nodiscard]] std::byte* row(std::size_t index) const {
        return reinterpret_cast<std::byte*>(PyByteArray_AS_STRING(buffer.ptr())) + index * width;
    }
};

template <class T>
std::string unsigned_dtype() {
    static_assert(std::is_unsigned_v<T>);
    return "<u" + std::to_string(sizeof(T));
}

template <class T>
void store(const Column& column, std::size_t index, T value) {
    std::memcpy(column.row(index), &value, sizeof(T));
}

/// True for a field that becomes a column: a number.
template <class F>
constexpr bool is_numeric = F::kind == FieldKind::U32 || F::kind == FieldKind::U64 || F::kind == FieldKind::Index;

/// The columns of R's numeric fields, appended to `columns`.
template <class R>
void add_field_columns(std::vector<Column>& columns) {
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (is_numeric<F>) {
            using M = typename F::member_type;
            columns.push_back({std::string(field.name), unsigned_dtype<M>(), sizeof(M), {}});
        }
    });
}

/// Stores the numeric fields of `record` in row `index`, from column `first` on.
template <class R>
void store_fields(const std::vector<Column>& columns, std::size_t first, std::size_t index, const R& record) {
    std::size_t at = first;
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (is_numeric<F>) {
            store(columns[at++], index, field.of(record));
        }
    });
}

/// A text column of fixed width, as NumPy keeps str arrays: UCS-4 code
/// points, padded with zeros. `texts` are the decoded texts of the owners.
struct TextKey {
    std::vector<std::u32string> texts;
    std::size_t longest = 0;

    void add(const std::string& utf8) {
        auto decoded = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
        if (!decoded) {
            throw py::error_already_set();
        }
        const Py_ssize_t length = PyUnicode_GetLength(decoded.ptr());
        std::u32string text(static_cast<std::size_t>(length), U'\0');
        for (Py_ssize_t i = 0; i < length; ++i) {
            text[static_cast<std::size_t>(i)] = static_cast<char32_t>(PyUnicode_ReadChar(decoded.ptr(), i));
        }
        longest = std::max(longest, text.size());
        texts.push_back(std::move(text));
    }

    [[nodiscard]] Column column(std::string name) const {
        const std::size_t characters = std::max<std::size_t>(longest, 1);
        return {std::move(name), "<U" + std::to_string(characters), characters * sizeof(char32_t), {}};
    }

    void store_text(const Column& column, std::size_t index, std::size_t owner) const {
        std::byte* row = column.row(index);
        std::memset(row, 0, column.width);
        if (owner < texts.size()) {
            const std::u32string& text = texts[owner];
            std::memcpy(row, text.data(), std::min(column.width, text.size() * sizeof(char32_t)));
        }
    }
};

/// The rows of a table, counted in the model as it is now.
inline std::size_t count_rows(const Application& app, std::string_view table) {
    std::size_t rows = 0;
    if (table == "segments") {
        for (const TileImage& tile : app.tiles) rows += tile.segments.size();
    } else if (table == "tiles") {
        rows = app.tiles.size();
    } else if (table == "slices") {
        for (const auto* list : {&app.inputs, &app.outputs, &app.weights})
            for (const Binding& binding : *list) rows += binding.slices.size();
    } else if (table == "host_slices") {
        for (const HostCall& call : app.host_exchange.calls) rows += call.inputs.size() + call.outputs.size();
    } else {
        rows = app.blobs.size();
    }
    return rows;
}

/// The owners' keys that are texts, read before the buffers are allocated.
inline TextKey text_keys(const Application& app, std::string_view table) {
    TextKey keys;
    if (table == "slices") {
        for (const auto* list : {&app.inputs, &app.outputs, &app.weights})
            for (const Binding& binding : *list) keys.add(binding.name);
    } else if (table == "host_slices") {
        for (const HostCall& call : app.host_exchange.calls) keys.add(call.name);
    }
    return keys;
}

/// The columns of `table`, without their buffers.
inline std::vector<Column> table_columns(std::string_view table, const TextKey& keys) {
    std::vector<Column> columns;
    if (table == "segments") {
        columns.push_back({"physical_tile", unsigned_dtype<std::uint32_t>(), 4, {}});
        add_field_columns<Segment>(columns);
    } else if (table == "tiles") {
        add_field_columns<TileImage>(columns);
        columns.push_back({"segment_count", unsigned_dtype<std::uint64_t>(), 8, {}});
    } else if (table == "slices") {
        columns.push_back(keys.column("binding"));
        add_field_columns<RegionSlice>(columns);
    } else if (table == "host_slices") {
        columns.push_back(keys.column("call"));
        columns.push_back({"output", "|b1", 1, {}});
        add_field_columns<HostSlice>(columns);
    } else {
        // A digest is a row of 32 uint8: NumPy's |S32 would drop its trailing zero bytes.
        columns.push_back({"digest", "|u1", 32, {}, 32});
        columns.push_back({"size", unsigned_dtype<std::uint64_t>(), 8, {}});
    }
    return columns;
}

/// Fills the buffers of `columns` from the model; no Python code runs.
inline void fill_columns(const Application& app, std::string_view table, const std::vector<Column>& columns,
                         const TextKey& keys) {
    std::size_t row = 0;
    if (table == "segments") {
        for (const TileImage& tile : app.tiles) {
            for (const Segment& segment : tile.segments) {
                store(columns[0], row, tile.physical_tile);
                store_fields(columns, 1, row++, segment);
            }
        }
    } else if (table == "tiles") {
        for (const TileImage& tile : app.tiles) {
            store_fields(columns, 0, row, tile);
            store(columns.back(), row++, static_cast<std::uint64_t>(tile.segments.size()));
        }
    } else if (table == "slices") {
        std::size_t owner = 0;
        for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
            for (const Binding& binding : *list) {
                for (const RegionSlice& slice : binding.slices) {
                    keys.store_text(columns[0], row, owner);
                    store_fields(columns, 1, row++, slice);
                }
                ++owner;
            }
        }
    } else if (table == "host_slices") {
        std::size_t owner = 0;
        for (const HostCall& call : app.host_exchange.calls) {
            for (const auto* list : {&call.inputs, &call.outputs}) {
                for (const HostSlice& slice : *list) {
                    keys.store_text(columns[0], row, owner);
                    store(columns[1], row, static_cast<std::uint8_t>(list == &call.outputs));
                    store_fields(columns, 2, row++, slice);
                }
            }
            ++owner;
        }
    } else {
        for (const Blob& blob : app.blobs) {
            std::memcpy(columns[0].row(row), blob.digest.data(), blob.digest.size());
            store(columns[1], row++, static_cast<std::uint64_t>(blob.bytes.size()));
        }
    }
}

/// app.columns(table): a dict of column names to NumPy arrays.
inline py::dict application_columns(Application& app, std::string_view table) {
    if (std::ranges::find(COLUMN_TABLES, table) == std::end(COLUMN_TABLES)) {
        throw py::value_error("unknown table \"" + std::string(table) +
                              "\": columns are made for \"segments\", \"tiles\", \"slices\", \"host_slices\" "
                              "and \"blobs\"");
    }
    py::object numpy;
    try {
        numpy = py::module_::import("numpy");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        py::raise_from(error, PyExc_ImportError,
                       "Application.columns needs NumPy, which is not installed (Debian: python3-numpy)");
        throw py::error_already_set();
    }
    std::vector<Column> columns;
    TextKey keys;
    std::size_t rows = 0;
    for (;;) {
        keys = text_keys(app, table);
        rows = count_rows(app, table);
        columns = table_columns(table, keys);
        for (Column& column : columns) {
            column.buffer = py::reinterpret_steal<py::object>(
                PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * column.width)));
            if (!column.buffer) {
                throw py::error_already_set();
            }
        }
        const TextKey again = text_keys(app, table);
        if (count_rows(app, table) == rows && again.texts == keys.texts) {
            break;
        }
    }
    fill_columns(app, table, columns, keys);
    py::dict out;
    py::object frombuffer = numpy.attr("frombuffer");
    for (const Column& column : columns) {
        py::object array = frombuffer(column.buffer, py::arg("dtype") = column.dtype);
        if (column.items != 0) {
            array = array.attr("reshape")(-1, column.items);
        }
        out[py::str(column.name)] = array;
    }
    return out;
}

}  // namespace zel_python
