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


/// The text of a field's default, the value of that field of an empty R.
template <class R, class F>
std::string default_text(const F& field) {
    static const R empty{};
    if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64 || F::kind == FieldKind::Index) {
        return std::to_string(field.of(empty));
    } else if constexpr (F::kind == FieldKind::Text) {
        return text_repr(field.of(empty));
    } else if constexpr (F::kind == FieldKind::Sha256) {
        return "bytes(32)";
    } else if constexpr (F::kind == FieldKind::Payload) {
        return "b''";
    } else if constexpr (F::kind == FieldKind::Record) {
        return std::string(Description<nested_record_t<F>>::name) + "()";
    } else {
        return "[]";
    }
}

/// The type a field takes when it is set, as the signature names it.
template <class F>
std::string settable_type(const F& field) {
    if constexpr (F::kind == FieldKind::U32List) {
        return "Iterable[int]";
    } else if constexpr (F::kind == FieldKind::RecordList) {
        return "Iterable[" + std::string(Description<nested_record_t<F>>::name) + "]";
    } else if constexpr (F::kind == FieldKind::Sha256 || F::kind == FieldKind::Payload) {
        return "bytes";
    } else {
        return python_type(field);
    }
}

/// A text that repr() shows as it is.
inline py::object shown(const std::string& text) {
    static py::object* shown_class = [] {  // lives as long as the interpreter
        py::module_ builtins = py::module_::import("builtins");
        py::dict members;
        members["__repr__"] = builtins.attr("str").attr("__str__");
        members["__slots__"] = py::tuple();
        return new py::object(builtins.attr("type")("_Shown", py::make_tuple(builtins.attr("str")), members));
    }();
    return (*shown_class)(text);
}

/// The default of a field in R's signature: the value itself where it is a
/// number, a text or empty bytes, else its text shown as it is.
template <class R, class F>
py::object default_value(const F& field) {
    static const R empty{};
    if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64 || F::kind == FieldKind::Index) {
        return py::int_(field.of(empty));
    } else if constexpr (F::kind == FieldKind::Text) {
        return py::str(field.of(empty));
    } else if constexpr (F::kind == FieldKind::Payload) {
        return py::bytes();
    } else {
        return shown(default_text<R>(field));
    }
}

/// The signature of R's constructor, which inspect.signature and help()
/// show: each field a keyword-only parameter with its type and default. A
/// default that is not a literal (bytes(32), HostExchange(), []) and the
/// types are texts shown as they are (a str whose repr is itself).
template <class R>
py::object record_signature() {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for_each_field<R>([&](const auto& field) {
        parameters.append(parameter(py::str(field.name.data(), field.name.size()), parameter.attr("KEYWORD_ONLY"),
                                    py::arg("default") = default_value<R>(field),
                                    py::arg("annotation") = shown(settable_type(field))));
    });
    return inspect.attr("Signature")(parameters);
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

/// The record behind `self` becomes the one that `fields` (a dict of field
/// names and values, or null) describes, with the fields not named zero or empty.
template <class R>
void assign_record(PyObject* self, PyObject* fields) {
    RecordHandle<R> made{R{}};
    if (fields != nullptr) {
        // A copy of our own: a conversion may run Python code, which could
        // change the caller's dict under the loop.
        auto owned = py::reinterpret_steal<py::dict>(PyDict_Copy(fields));
        if (!owned) {
            throw py::error_already_set();
        }
        for (auto [key, value] : owned) {
            if (!PyUnicode_Check(key.ptr())) {
                raise(PyExc_TypeError, std::string(Description<R>::name) + "(): field names are strings");
            }
            assign_by_name(made, std::string(py::str(key)), value, std::make_index_sequence<field_count<R>>{});
        }
    }
    auto& handle = handle_of<R>(self);
    if constexpr (contains_payload<R>()) {
        ensure_no_payload_views(handle.root());
    }
    handle.get() = std::move(made.get());
    ++handle.root().generation;
}

/// __init__: keyword arguments name the fields.
template <class R>
int record_init_slot(PyObject* self, PyObject* arguments, PyObject* keywords) {
    return guarded(
        [&] {
            if (arguments != nullptr && PyTuple_GET_SIZE(arguments) != 0) {
                raise(PyExc_TypeError, std::string(Description<R>::name) + "() takes keyword arguments only");
            }
            assign_record<R>(self, keywords);
            return 0;
        },
        -1);
}

/// The fields of the record behind `self` as plain values, for pickling: a
/// list field as a Python list of its elements, a payload as bytes. Nested
/// records pickle as records of their own.
template <class R, std::size_t... I>
py::dict record_state(PyObject* self, std::index_sequence<I...>) {
    py::dict state;
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        constexpr const auto& field = field_at<R, J>;
        using F = std::remove_cvref_t<decltype(field)>;
        py::object value;
        if constexpr (F::kind == FieldKind::RecordList || F::kind == FieldKind::U32List) {
            value = py::list(field_value<R, J>(self));
        } else if constexpr (F::kind == FieldKind::Payload) {
            const Bytes& bytes = field.of(handle_of<R>(self).get());
            value = py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
            value = field_value<R, J>(self);
        }
        state[py::str(field.name.data(), field.name.size())] = value;
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return state;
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

/// __setstate__, the end of unpickling: the fields of the state, a dict of
/// field names and values. A C method, since pybind11 takes a function of
/// that name for a constructor of its own classes.
template <class R>
PyObject* record_setstate(PyObject* self, PyObject* state) {
    return guarded(
        [&]() -> PyObject* {
            if (PyDict_Check(state) == 0) {
                raise_wrong_type(Target{Description<R>::name, "__setstate__"}, "dict", state);
            }
            assign_record<R>(self, state);
            Py_RETURN_NONE;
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
    // The doc opens with the constructor's signature in CPython's form for
    // __text_signature__, where a default that is not a literal is "...".
    static const std::string doc = [] {
        std::string text = std::string(Description<R>::name) + "(*";
        for_each_field<R>([&](const auto& field) {
            using F = std::remove_cvref_t<decltype(field)>;
            constexpr bool literal = F::kind != FieldKind::Sha256 && F::kind != FieldKind::Record;
            text += ", " + std::string(field.name) + "=" + (literal ? default_text<R>(field) : "...");
        });
        return text +
               ")\n--\n\nKeyword arguments name fields; fields not given are zero or empty. A record is a view of "
               "the model: it compares by value, is not hashable, and copies and pickles as an independent record.";
    }();
    static PyMethodDef methods[] = {
        {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&record_setstate<R>)), METH_O,
         "Sets the fields from a pickled state: a dict of field names and values."},
        {nullptr, nullptr, 0, nullptr}};
    py::object cls = make_class<RecordHandle<R>>(
        module, Description<R>::name.data(),
        {{Py_tp_doc, const_cast<char*>(doc.c_str())},
         {Py_tp_new, reinterpret_cast<void*>(&record_new_slot<R>)},
         {Py_tp_init, reinterpret_cast<void*>(&record_init_slot<R>)},
         {Py_tp_getset, field_definitions<R>(std::make_index_sequence<field_count<R>>{})},
         {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare_slot<R>)},
         {Py_tp_repr, reinterpret_cast<void*>(&record_repr_slot<R>)},
         {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
         {Py_tp_methods, methods}});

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
    // Pickled as the class, made empty, and its fields as plain values.
    add_method(cls, "__reduce__", [](py::handle self) {
        handle_of<R>(self.ptr());
        return py::make_tuple(py::type::of(self), py::tuple(),
                              record_state<R>(self.ptr(), std::make_index_sequence<field_count<R>>{}));
    });
    cls.attr("__signature__") = record_signature<R>();
    return cls;
}

}  // namespace zel_python
