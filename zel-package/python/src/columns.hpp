#pragma once
// Application.columns: one list of records of the model as NumPy arrays, one
// per numeric field, each preceded by the key of the record that owns the
// list. NumPy allocates one block for all the columns of a table
// (numpy.empty), each column is a view of its part, and the block is filled
// here, in C++, through the buffer protocol, so that a table of 800,000
// segments costs no Python call per element. NumPy is imported when a table
// is asked for: the module does not need it otherwise. Most of the time is
// the first touch of new memory: NumPy asks for huge pages for a block of 4
// MiB or more, and one block of the 800,000 segments' 32 MB filled about six
// times as fast as seven arrays of their own, and about ten times as fast as
// bytearrays (on a 2-core machine under load, 17 December 2026). The block
// lives as long as any of its columns.
//
// Filling runs with no Python code in between, so nothing can change the
// model under it. Allocating the arrays may run Python code (a collection,
// and so finalizers), so the rows are counted again after the allocation, and
// it is done over when the count changed.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "handles.hpp"
#include "zel_package/binding_lists.hpp"

namespace zel_python {

/// The tables that Application.columns makes.
inline constexpr std::string_view COLUMN_TABLES[] = {"segments", "tiles", "slices", "host_slices", "blobs"};

/// One column: its name, its NumPy type and its place in the table's block.
struct Column {
    std::string name;
    std::string dtype;
    std::size_t width = 0;      ///< bytes per row
    py::object array;           ///< a view of rows * width bytes of the block
    std::size_t items = 0;      ///< for a column of arrays, the items of each row
    std::size_t offset = 0;     ///< where the column starts in the block
    std::byte* data = nullptr;  ///< its first byte, while the block's buffer is held
};

/// Each column starts on a cache line of its own.
inline constexpr std::size_t COLUMN_ALIGNMENT = 64;

/// The writable bytes of a table's block, held until it is destroyed.
class HeldBlock {
public:
    HeldBlock(const py::object& block, std::size_t size) {
        if (PyObject_GetBuffer(block.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
        if (static_cast<std::size_t>(view_.len) != size) {
            PyBuffer_Release(&view_);
            throw std::logic_error("the block of a table is not of the size asked for");
        }
    }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;
    ~HeldBlock() { PyBuffer_Release(&view_); }

    [[nodiscard]] std::byte* data() const { return static_cast<std::byte*>(view_.buf); }

private:
    Py_buffer view_{};
};

template <class T>
std::string unsigned_dtype() {
    static_assert(std::is_unsigned_v<T>);
    return "<u" + std::to_string(sizeof(T));
}

/// The first byte of each column's array, in a local array: a store of a
/// number cannot change a pointer there, so the loops keep them in registers
/// instead of reading each column's pointer again after every store.
using Rows = std::array<std::byte*, 8>;

template <class T>
void store(std::byte* column, std::size_t index, T value) {
    reinterpret_cast<T*>(column)[index] = value;  // NumPy aligns its arrays for their type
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
void store_fields(const Rows& columns, std::size_t first, std::size_t index, const R& record) {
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

    void store_text(std::byte* column, std::size_t width, std::size_t index, std::size_t owner) const {
        std::byte* row = column + index * width;
        std::memset(row, 0, width);
        if (owner < texts.size()) {
            const std::u32string& text = texts[owner];
            std::memcpy(row, text.data(), std::min(width, text.size() * sizeof(char32_t)));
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
        for (const BindingListView& list : binding_lists(app))
            for (const Binding& binding : list.bindings) rows += binding.slices.size();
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
        for (const BindingListView& list : binding_lists(app))
            for (const Binding& binding : list.bindings) keys.add(binding.name);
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
inline void fill_columns(const Application& app, std::string_view table, const std::vector<Column>& all,
                         const TextKey& keys) {
    Rows columns{};
    if (all.size() > columns.size()) {
        throw std::logic_error("a table of more columns than a row holds");
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        columns[i] = all[i].data;
    }
    const std::size_t key_width = all[0].width;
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
            store(columns[all.size() - 1], row++, static_cast<std::uint64_t>(tile.segments.size()));
        }
    } else if (table == "slices") {
        std::size_t owner = 0;
        for (const BindingListView& list : binding_lists(app)) {
            for (const Binding& binding : list.bindings) {
                for (const RegionSlice& slice : binding.slices) {
                    keys.store_text(columns[0], key_width, row, owner);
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
                    keys.store_text(columns[0], key_width, row, owner);
                    store(columns[1], row, static_cast<std::uint8_t>(list == &call.outputs));
                    store_fields(columns, 2, row++, slice);
                }
            }
            ++owner;
        }
    } else {
        for (const Blob& blob : app.blobs) {
            std::memcpy(columns[0] + row * blob.digest.size(), blob.digest.data(), blob.digest.size());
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
    std::size_t size = 0;
    py::object block;
    for (;;) {
        keys = text_keys(app, table);
        rows = count_rows(app, table);
        columns = table_columns(table, keys);
        size = 0;
        for (Column& column : columns) {
            column.offset = size;
            size += (rows * column.width + COLUMN_ALIGNMENT - 1) / COLUMN_ALIGNMENT * COLUMN_ALIGNMENT;
        }
        block = numpy.attr("empty")(size, py::arg("dtype") = "u1");
        for (Column& column : columns) {
            py::object part = block[py::slice(static_cast<Py_ssize_t>(column.offset),
                                              static_cast<Py_ssize_t>(column.offset + rows * column.width), 1)];
            column.array = part.attr("view")(column.dtype);
            if (column.items != 0) {
                column.array = column.array.attr("reshape")(rows, column.items);
            }
        }
        const TextKey again = text_keys(app, table);
        if (count_rows(app, table) == rows && again.texts == keys.texts) {
            break;
        }
    }
    {
        const HeldBlock held(block, size);  // runs no Python code
        for (Column& column : columns) {
            column.data = held.data() + column.offset;
        }
        fill_columns(app, table, columns, keys);
    }
    py::dict out;
    for (const Column& column : columns) {
        out[py::str(column.name)] = column.array;
    }
    return out;
}

}  // namespace zel_python
