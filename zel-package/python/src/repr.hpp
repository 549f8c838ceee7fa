/*
 * Record and list formatting call each other recursively, and the depth passed along decides when
 * a nested list shrinks to a count. Fields are dispatched on their kind at compile time, so a
 * record type needs only its description to be printable. Text goes through the Python C API, so
 * callers must hold the GIL.
 */
#pragma once
// repr() of the records and lists: every field by name, as the record
// descriptions list them, with long lists and deep nesting cut short.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "handles.hpp"
#include "zel_package/text.hpp"

namespace zel_python {

/// Lists in a repr show this many elements, then how many more there are.
inline constexpr std::size_t REPR_ELEMENTS = 4;

template <class R>
std::string record_repr(const R& record, int depth);

inline std::string text_repr(const std::string& text) {
    auto decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    if (!decoded) {
        throw py::error_already_set();
    }
    return std::string(py::repr(decoded));
}

template <class T>
std::string list_repr(const ModelVector<T>& list, int depth) {
    if constexpr (!std::is_same_v<T, std::uint32_t>) {
        // Starting from depth 0, lists of the record and of its elements are written out; one
        // level further, three elements print as [<3 Name>]. Integer lists are exempt, and empty
        // lists stay [].
        if (depth > 1 && !list.empty()) {
            return fmt::format("[<{} {}>]", list.size(), Description<T>::name);
        }
    }
    std::string out = "[";
    for (std::size_t i = 0; i < list.size() && i < REPR_ELEMENTS; ++i) {
        if (i != 0) out += ", ";
        if constexpr (std::is_same_v<T, std::uint32_t>) {
            out += std::to_string(list[i]);
        } else {
            out += record_repr(list[i], depth + 1);
        }
    }
    // Six elements give four and ", ... (2 more)"; exactly four get no suffix.
    if (list.size() > REPR_ELEMENTS) {
        out += fmt::format(", ... ({} more)", list.size() - REPR_ELEMENTS);
    }
    return out + "]";
}

template <class R>
std::string record_repr(const R& record, int depth) {
    std::string out = std::string(Description<R>::name) + "(";
    bool first = true;
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        out += first ? "" : ", ";
        first = false;
        out += field.name;
        out += '=';
        const auto& value = field.of(record);
        if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64 || F::kind == FieldKind::Index) {
            // For 4096, Hex gives 0x1000 and Register 0x00001000, as the width of ten includes the
            // prefix.
            out += field.notation == Notation::Hex        ? fmt::format("{:#x}", value)
                   : field.notation == Notation::Register ? fmt::format("{:#010x}", value)
                                                          : std::to_string(value);
        } else if constexpr (F::kind == FieldKind::Text) {
            out += text_repr(value);
        } else if constexpr (F::kind == FieldKind::Sha256) {
            out += "bytes.fromhex('" + to_hex(value) + "')";
        } else if constexpr (F::kind == FieldKind::Payload) {
            out += fmt::format("<{} bytes>", value.size());
        } else if constexpr (F::kind == FieldKind::Record) {
            out += record_repr(value, depth + 1);
        } else {
            // Depth is passed unchanged because list_repr adds one for its elements.
            out += list_repr(value, depth);
        }
    });
    return out + ")";
}

}  // namespace zel_python
