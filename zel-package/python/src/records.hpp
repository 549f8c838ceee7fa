#pragma once
// The model's records as Python classes, made from the record descriptions:
// each described field is an attribute of the same name (record_fields.hpp),
// each list field a sequence bound to the C++ vector (lists.hpp). A record
// added to the model and its description is bound without a change here.
// Record classes can be instantiated from Python: __new__ alone makes an
// empty record, and __init__ sets the fields named by keyword arguments.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "convert.hpp"
#include "handles.hpp"
#include "lists.hpp"
#include "record_fields.hpp"
#include "repr.hpp"

namespace zel_python {

/// The Python type of a field's value, as the stub file names it.
template <class F>
std::string python_type(const F&) {
    if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64 || F::kind == FieldKind::Index) {
        return "int";
    } else if constexpr (F::kind == FieldKind::Text) {
        return "str";
    } else if constexpr (F::kind == FieldKind::Sha256) {
        return "bytes";
    } else if constexpr (F::kind == FieldKind::Payload) {
        return "memoryview";
    } else if constexpr (F::kind == FieldKind::U32List) {
        return "U32List";
    } else if constexpr (F::kind == FieldKind::Record) {
        return std::string(Description<nested_record_t<F>>::name);
    } else {
        return std::string(Description<nested_record_t<F>>::name) + "List";
    }
}


template <class R>
py::object bind_record(py::module_& module);

/// Binds the records and lists that the fields of R refer to, before R itself.
template <class R>
void bind_nested(py::module_& module) {
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (F::kind == FieldKind::Record || F::kind == FieldKind::RecordList) {
            using N = nested_record_t<F>;
            if (class_of<RecordHandle<N>> == nullptr) {
                bind_record<N>(module);
            }
        }
        if constexpr (F::kind == FieldKind::RecordList || F::kind == FieldKind::U32List) {
            using T = typename F::member_type::value_type;
            if (class_of<ListHandle<T>> == nullptr) {
                bind_list<T>(module);
            }
        }
    });
}


template <class R>
PyObject* record_new_slot(PyTypeObject* type, PyObject*, PyObject*) {
    return guarded(
        [&] {
            if (type != class_of<RecordHandle<R>>) {
                raise(PyExc_TypeError, std::string(Description<R>::name) + " cannot be subclassed");
            }
            return new_instance<RecordHandle<R>>(R{}).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

/// __init__: the record becomes the one that the keyword arguments describe,
/// with the fields not named zero or empty.
template <class R>
int record_init_slot(PyObject* self, PyObject* arguments, PyObject* keywords) {
    return guarded(
        [&] {
            if (arguments != nullptr && PyTuple_GET_SIZE(arguments) != 0) {
                raise(PyExc_TypeError, std::string(Description<R>::name) + "() takes keyword arguments only");
            }
            RecordHandle<R> made{R{}};
            if (keywords != nullptr) {
                for (auto [key, value] : py::reinterpret_borrow<py::dict>(keywords)) {
                    assign_by_name(made, std::string(py::str(key)), value,
                                   std::make_index_sequence<field_count<R>>{});
                }
            }
            auto& handle = handle_of<R>(self);
            if constexpr (contains_payload<R>()) {
                ensure_no_payload_views(handle.root());
            }
            handle.get() = std::move(made.get());
            ++handle.root().generation;
            return 0;
        },
        -1);
}

template <class R>
PyObject* record_richcompare_slot(PyObject* self, PyObject* other, int op) {
    return guarded(
        [&]() -> PyObject* {
            auto* other_handle = unwrap<RecordHandle<R>>(other);
            if (other_handle == nullptr || (op != Py_EQ && op != Py_NE)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            const bool equal = fields_equal(handle_of<R>(self).get(), other_handle->get());
            return py::bool_(op == Py_EQ ? equal : !equal).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

template <class R>
PyObject* record_repr_slot(PyObject* self) {
    return guarded([&] { return py::str(record_repr(handle_of<R>(self).get(), 0)).release().ptr(); },
                   static_cast<PyObject*>(nullptr));
}

template <class R>
py::object bind_record(py::module_& module) {
    bind_nested<R>(module);
    static const char* const doc = "Keyword arguments name fields; fields not given are zero or empty.";
    py::object cls = make_class<RecordHandle<R>>(
        module, Description<R>::name.data(),
        {{Py_tp_doc, const_cast<char*>(doc)},
         {Py_tp_new, reinterpret_cast<void*>(&record_new_slot<R>)},
         {Py_tp_init, reinterpret_cast<void*>(&record_init_slot<R>)},
         {Py_tp_getset, field_definitions<R>(std::make_index_sequence<field_count<R>>{})},
         {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare_slot<R>)},
         {Py_tp_repr, reinterpret_cast<void*>(&record_repr_slot<R>)},
         {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)}});

    py::tuple names(field_count<R>);
    std::size_t at = 0;
    for_each_field<R>([&](const auto& field) { names[at++] = py::str(field.name.data(), field.name.size()); });
    cls.attr("_fields") = names;
    py::tuple types(field_count<R>);
    at = 0;
    for_each_field<R>([&](const auto& field) { types[at++] = py::str(python_type(field)); });
    cls.attr("_field_types") = types;

    auto copy = [](py::handle self) { return new_instance<RecordHandle<R>>(R(handle_of<R>(self.ptr()).get())); };
    add_method(cls, "__copy__", copy);
    add_method(
        cls, "__deepcopy__", [copy](py::handle self, py::handle) { return copy(self); }, py::arg("memo"));
    return cls;
}

}  // namespace zel_python
