/*
 * Turns a record's description into attribute access, the field's kind choosing at compile time
 * one path for reading and one for writing. CPython enters through get_field and set_field, which
 * find the handle behind the object and turn exceptions into Python errors; construction and
 * unpickling reach the same write path through assign_by_name. Reading a list, a nested record or
 * a payload gives an object tied to its parent, while other kinds give independent Python values.
 * Replacing one of those compound fields also advances the root's generation.
 */
#pragma once
// The fields of a record class: each described field is an attribute of the
// same name, a getset descriptor whose getter and setter are made here from
// the field's description.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "convert.hpp"
#include "handles.hpp"

namespace zel_python {

template <class R, std::size_t I>
constexpr const auto& field_at = std::get<I>(Description<R>::fields);

// The reference points into the storage of `self`, so it is good only while the caller keeps that
// object alive. An object whose C++ value was not constructed is refused like one of another
// class.
template <class R>
RecordHandle<R>& handle_of(PyObject* self) {
    auto* handle = unwrap<RecordHandle<R>>(self);
    if (handle == nullptr) [[unlikely]] {
        raise(PyExc_TypeError, std::string("expected ") + std::string(Description<R>::name) + ", not " +
                                   Py_TYPE(self)->tp_name);
    }
    return *handle;
}

template <class R, std::size_t I>
Target target_of() {
    return {Description<R>::name, field_at<R, I>.name};
}

/// The Python value of field I of the record behind `self`.
template <class R, std::size_t I>
py::object field_value(PyObject* self) {
    constexpr const auto& field = field_at<R, I>;
    using F = std::remove_cvref_t<decltype(field)>;
    auto& handle = handle_of<R>(self);
    // Takes a new strong reference, and only in the branches that call it, so reading a number or
    // a text leaves the parent's count alone.
    [[maybe_unused]] auto parent = [self] { return py::reinterpret_borrow<py::object>(self); };
    if constexpr (F::kind == FieldKind::RecordList || F::kind == FieldKind::U32List) {
        using T = typename F::member_type::value_type;
        return new_instance<ListHandle<T>>(parent(), field.name, handle.root(), &member_of<R, I>);
    } else if constexpr (F::kind == FieldKind::Record) {
        return new_instance<RecordHandle<nested_record_t<F>>>(parent(), handle.root(), &record_member<R, I>,
                                                              std::size_t{0}, field.of(handle.get()));
    } else if constexpr (F::kind == FieldKind::Payload) {
        const Bytes& bytes = field.of(handle.get());
        py::object view = new_instance<PayloadView>(parent(), handle.root(), bytes);
        // The memoryview keeps its own reference to `view`, which may therefore go out of scope
        // here. On failure the null result passes through get_field with the Python error already
        // set.
        return py::reinterpret_steal<py::object>(PyMemoryView_FromObject(view.ptr()));
    } else {
        const auto& value = field.of(handle.get());
        if constexpr (F::kind == FieldKind::Text) {
            // Bytes that are not valid UTF-8 become lone surrogates instead of an error: 0xFF
            // reads as U+DCFF.
            return py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape"));
        } else if constexpr (F::kind == FieldKind::Sha256) {
            return py::bytes(reinterpret_cast<const char*>(value.data()), value.size());
        } else {
            return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value));
        }
    }
}

/// Sets field I of `handle`'s record from a Python value. The value is
/// converted in full before the record is looked up, since a conversion may
/// run Python code that changes the model.
template <class R, std::size_t I>
void assign_field(RecordHandle<R>& handle, py::handle value) {
    constexpr const auto& field = field_at<R, I>;
    using F = std::remove_cvref_t<decltype(field)>;
    const Target target = target_of<R, I>();
    if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64) {
        // Assignment evaluates its right side first, so the conversion ends before handle.get()
        // looks up the record. Splitting this into a reference taken first and a conversion after
        // would break that order.
        field.of(handle.get()) = to_unsigned<typename F::member_type>(value, target);
    } else if constexpr (F::kind == FieldKind::Index) {
        field.of(handle.get()) = to_unsigned<std::size_t>(value, target, 32);  // 32 bits in a package
    } else if constexpr (F::kind == FieldKind::Text) {
        field.of(handle.get()) = to_text(value, target);
    } else if constexpr (F::kind == FieldKind::Sha256) {
        field.of(handle.get()) = to_digest(value, target);
    } else {
        // Converting into a local leaves the field and the generation untouched when a conversion
        // throws.
        typename F::member_type converted;
        if constexpr (F::kind == FieldKind::Payload) {
            converted = to_bytes(value, target);
        } else if constexpr (F::kind == FieldKind::Record) {
            converted = to_record<typename F::member_type>(value, target);
        } else {
            converted = to_vector<typename F::member_type::value_type>(value, target);
        }
        constexpr bool holds_payload = [] {
            if constexpr (F::kind == FieldKind::Payload) return true;
            else if constexpr (F::kind == FieldKind::Record || F::kind == FieldKind::RecordList)
                return contains_payload<nested_record_t<F>>();
            else return false;
        }();
        if constexpr (holds_payload) {
            // Must stay after the conversion, whose Python code could take a new memoryview, and
            // before the move, which replaces the payload's storage.
            ensure_no_payload_views(handle.root());
        }
        field.of(handle.get()) = std::move(converted);
        ++handle.root().generation;
    }
}

template <class R, std::size_t I>
PyObject* get_field(PyObject* self, void*) {
    return guarded([&] { return field_value<R, I>(self).release().ptr(); }, static_cast<PyObject*>(nullptr));
}

template <class R, std::size_t I>
int set_field(PyObject* self, PyObject* value, void*) {
    return guarded(
        [&] {
            // CPython passes a null value for `del record.field`.
            if (value == nullptr) {
                raise(PyExc_AttributeError, target_of<R, I>().text() + " cannot be deleted");
            }
            assign_field<R, I>(handle_of<R>(self), value);
            return 0;
        },
        -1);
}

/// Sets the field named `name`; TypeError for a name that is not a field.
template <class R, std::size_t... I>
void assign_by_name(RecordHandle<R>& handle, std::string_view name, py::handle value, std::index_sequence<I...>) {
    // The fold stops at the first match: for fields a, b, c and the name "b", a is compared, b is
    // assigned and c is never reached.
    const bool found = ((field_at<R, I>.name == name ? (assign_field<R, I>(handle, value), true) : false) || ...);
    if (!found) {
        raise(PyExc_TypeError,
              fmt::format("{}() got an unexpected keyword argument '{}'", Description<R>::name, name));
    }
}

/// The getset definitions of R's fields, for the class's Py_tp_getset slot.
template <class R, std::size_t... I>
PyGetSetDef* field_definitions(std::index_sequence<I...>) {
    // Static because the class's descriptors keep pointers to these entries. The extra entry with
    // a null name ends the table, so three fields take four entries.
    static std::array<PyGetSetDef, sizeof...(I) + 1> definitions{
        PyGetSetDef{field_at<R, I>.name.data(), &get_field<R, I>, &set_field<R, I>, field_at<R, I>.summary.data(),
                    nullptr}...,
        PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
    return definitions.data();
}

}  // namespace zel_python
