#pragma once
// The list fields of the model as Python sequences bound to the C++ vectors,
// and their iterators. len(), [i], iter() and next() are C slots, as a loop
// over the model uses them; the other methods are pybind11 functions.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "handles.hpp"
#include "repr.hpp"

namespace zel_python {

template <class T>
std::string_view element_name() {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "int";
    } else {
        return Description<T>::name;
    }
}

/// The name of the class of a list of T.
template <class T>
const char* list_name() {
    static const std::string name = std::string(element_name<T>() == "int" ? "U32" : element_name<T>()) + "List";
    return name.c_str();
}

/// Python object of element `index` of `list`: a handle on the record, or an int.
template <class T>
py::object list_element(const py::object& self, ListHandle<T>& list, std::size_t index) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(list.get().at(index)));
    } else {
        // Found now, so that reading a field of the element needs no look-up through the list.
        T& element = list.get().at(index);
        return new_instance<RecordHandle<T>>(py::object(self), list.root(), &element_of<T>, index, element);
    }
}

// A key is read in two steps: first to numbers, which may run Python code
// (an __index__ method) that changes the model; then, with no Python code
// running, against the list as it is at that moment.

/// An index as given, before it is checked against a list.
inline Py_ssize_t raw_index(py::handle key) {
    if (PyBool_Check(key.ptr()) || !PyIndex_Check(key.ptr())) {
        raise(PyExc_TypeError,
              std::string("list indices must be integers or slices, not ") + Py_TYPE(key.ptr())->tp_name);
    }
    const Py_ssize_t index = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (index == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return index;
}

/// A position in a list of `size`, negative from the end; IndexError outside,
/// or clamped to the ends as list.insert does.
inline std::size_t list_index(Py_ssize_t index, std::size_t size, bool clamp = false) {
    const auto signed_size = static_cast<Py_ssize_t>(size);
    if (clamp) {
        index = index < 0 ? std::max<Py_ssize_t>(index + signed_size, 0) : std::min(index, signed_size);
        return static_cast<std::size_t>(index);
    }
    if (index < 0) {
        index += signed_size;
    }
    if (index < 0 || index >= signed_size) {
        throw py::index_error("list index out of range");
    }
    return static_cast<std::size_t>(index);
}

struct SliceBounds {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
};

/// The positions of a slice, as given.
inline SliceBounds unpack_slice(py::handle key) {
    SliceBounds bounds;
    if (PySlice_Unpack(key.ptr(), &bounds.start, &bounds.stop, &bounds.step) < 0) {
        throw py::error_already_set();
    }
    return bounds;
}

/// The elements of a slice of a list of `size`: start, step (in two's complement when negative) and count.
struct SliceRange {
    std::size_t start = 0;
    std::size_t step = 0;
    std::size_t length = 0;
};

inline SliceRange slice_range(SliceBounds bounds, std::size_t size) {
    const Py_ssize_t length =
        PySlice_AdjustIndices(static_cast<Py_ssize_t>(size), &bounds.start, &bounds.stop, bounds.step);
    return {static_cast<std::size_t>(bounds.start), static_cast<std::size_t>(bounds.step),
            static_cast<std::size_t>(length)};
}

/// Raises BufferError when removing or replacing elements of this list may free a viewed payload.
template <class T>
void before_removal(const ListHandle<T>& list) {
    if constexpr (!std::is_same_v<T, std::uint32_t>) {
        if constexpr (contains_payload<T>()) {
            ensure_no_payload_views(list.root());
        }
    }
}

template <class T>
class ListIterator {
public:
    /// `list` is an initialised list object, which the iterator keeps alive.
    explicit ListIterator(py::object list) : list_(std::move(list)), handle_(unwrap<ListHandle<T>>(list_.ptr())) {}

    /// The next element, or a null object at the end.
    py::object next() {
        if (next_ >= handle_->get().size()) {
            return {};
        }
        return list_element(list_, *handle_, next_++);
    }

private:
    py::object list_;
    ListHandle<T>* handle_;  // the C++ object of list_, which stays where it is while list_ lives
    std::size_t next_ = 0;
};

template <class T>
ListHandle<T>& list_of(PyObject* self) {
    auto* list = unwrap<ListHandle<T>>(self);
    if (list == nullptr) {
        raise(PyExc_TypeError, "expected " + std::string(list_name<T>()) + ", not " + Py_TYPE(self)->tp_name);
    }
    return *list;
}

template <class T>
py::object list_getitem(const py::object& self, py::handle key) {
    auto& list = list_of<T>(self.ptr());
    if (PySlice_Check(key.ptr())) {
        const SliceBounds bounds = unpack_slice(key);  // first: it may run Python code
        const SliceRange range = slice_range(bounds, list.get().size());
        py::list out(range.length);
        for (std::size_t i = 0; i < range.length; ++i) {
            out[i] = list_element(self, list, range.start + i * range.step);
        }
        return out;
    }
    const Py_ssize_t index = raw_index(key);
    return list_element(self, list, list_index(index, list.get().size()));
}

// The slots that a loop over the model uses, as C functions: len(), [i],
// iter() and next() then cost no pybind11 call dispatch.

template <class T>
Py_ssize_t list_length_slot(PyObject* self) {
    return guarded([&] { return static_cast<Py_ssize_t>(list_of<T>(self).get().size()); }, Py_ssize_t{-1});
}

template <class T>
PyObject* list_subscript_slot(PyObject* self, PyObject* key) {
    return guarded([&] { return list_getitem<T>(py::reinterpret_borrow<py::object>(self), key).release().ptr(); },
                   static_cast<PyObject*>(nullptr));
}

template <class T>
PyObject* list_iter_slot(PyObject* self) {
    return guarded(
        [&] {
            list_of<T>(self);
            return new_instance<ListIterator<T>>(py::reinterpret_borrow<py::object>(self)).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

template <class T>
PyObject* iterator_next_slot(PyObject* self) {
    return guarded(
        [&] {
            auto* iterator = unwrap<ListIterator<T>>(self);
            if (iterator == nullptr) {
                raise(PyExc_TypeError, std::string("not an iterator of ") + list_name<T>() + ": " +
                                           Py_TYPE(self)->tp_name);
            }
            return iterator->next().release().ptr();  // null without an error: the end
        },
        static_cast<PyObject*>(nullptr));
}

template <class T>
bool list_equals(ListHandle<T>& list, py::handle other) {
    if (auto* other_list = unwrap<ListHandle<T>>(other.ptr())) {
        return list.get() == other_list->get();
    }
    ModelVector<T> converted;
    try {
        converted = to_vector<T>(other, Target{element_name<T>(), {}});
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) {
            throw;
        }
        return false;
    }
    return list.get() == converted;
}

/// list[key] = value, for an index or a slice of step 1.
template <class T>
void list_set_item(ListHandle<T>& list, py::handle key, py::handle value, const Target& target) {
    if (PySlice_Check(key.ptr())) {
        auto replacement = to_vector<T>(value, target);
        const SliceBounds bounds = unpack_slice(key);
        auto& vector = list.get();
        const SliceRange range = slice_range(bounds, vector.size());
        if (range.step != 1) {
            throw py::value_error("assignment to an extended slice is not supported");
        }
        before_removal(list);
        const auto first = vector.begin() + static_cast<std::ptrdiff_t>(range.start);
        vector.insert(vector.erase(first, first + static_cast<std::ptrdiff_t>(range.length)),
                      std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
    } else {
        T element = to_element<T>(value, target);
        const Py_ssize_t index = raw_index(key);
        auto& vector = list.get();
        const std::size_t position = list_index(index, vector.size());
        before_removal(list);
        vector[position] = std::move(element);
    }
    ++list.root().generation;
}

/// del list[key], for an index or any slice.
template <class T>
void list_delete_item(ListHandle<T>& list, py::handle key) {
    if (PySlice_Check(key.ptr())) {
        const SliceBounds bounds = unpack_slice(key);
        auto& vector = list.get();
        const SliceRange range = slice_range(bounds, vector.size());
        before_removal(list);
        std::vector<bool> removed(vector.size(), false);
        for (std::size_t i = 0; i < range.length; ++i) {
            removed[range.start + i * range.step] = true;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < vector.size(); ++i) {
            if (!removed[i]) {
                if (kept != i) vector[kept] = std::move(vector[i]);
                ++kept;
            }
        }
        vector.resize(kept);
    } else {
        const Py_ssize_t index = raw_index(key);
        auto& vector = list.get();
        const std::size_t position = list_index(index, vector.size());
        before_removal(list);
        vector.erase(vector.begin() + static_cast<std::ptrdiff_t>(position));
    }
    ++list.root().generation;
}

template <class T>
const Target& list_target() {
    static const Target target{list_name<T>(), {}};
    return target;
}

template <class T>
int list_ass_subscript_slot(PyObject* self, PyObject* key, PyObject* value) {
    return guarded(
        [&] {
            auto& list = list_of<T>(self);
            if (value == nullptr) {
                list_delete_item(list, key);
            } else {
                list_set_item(list, key, value, list_target<T>());
            }
            return 0;
        },
        -1);
}

template <class T>
PyObject* list_richcompare_slot(PyObject* self, PyObject* other, int op) {
    return guarded(
        [&]() -> PyObject* {
            auto& list = list_of<T>(self);
            const bool comparable = unwrap<ListHandle<T>>(other) != nullptr || PyList_Check(other) != 0 ||
                                    PyTuple_Check(other) != 0;
            if (!comparable || (op != Py_EQ && op != Py_NE)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            const bool equal = list_equals(list, other);
            return py::bool_(op == Py_EQ ? equal : !equal).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

template <class T>
PyObject* list_repr_slot(PyObject* self) {
    return guarded([&] { return py::str(list_repr(list_of<T>(self).get(), 1)).release().ptr(); },
                   static_cast<PyObject*>(nullptr));
}

inline PyObject* iterator_iter_slot(PyObject* self) {
    return Py_NewRef(self);
}

// The methods that add and remove elements, as a Python list has them.
template <class T>
void add_list_edits(py::handle cls) {
    add_method(
        cls, "append",
        [](py::handle self, py::handle value) {
            T element = to_element<T>(value, list_target<T>());
            auto& list = list_of<T>(self.ptr());
            list.get().push_back(std::move(element));
            ++list.root().generation;
        },
        py::arg("value"), "Appends a copy of `value`.");
    add_method(
        cls, "extend",
        [](py::handle self, py::handle values) {
            auto& list = list_of<T>(self.ptr());
            auto added = to_vector<T>(values, list_target<T>());
            auto& vector = list.get();
            vector.insert(vector.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
            ++list.root().generation;
        },
        py::arg("values"), "Appends a copy of each of `values`.");
    add_method(
        cls, "insert",
        [](py::handle self, py::handle key, py::handle value) {
            auto& list = list_of<T>(self.ptr());
            T element = to_element<T>(value, list_target<T>());
            const Py_ssize_t index = raw_index(key);
            auto& vector = list.get();
            const std::size_t position = list_index(index, vector.size(), true);
            vector.insert(vector.begin() + static_cast<std::ptrdiff_t>(position), std::move(element));
            ++list.root().generation;
        },
        py::arg("index"), py::arg("value"));
    add_method(
        cls, "pop",
        [](py::handle self, py::handle key) -> py::object {
            auto& list = list_of<T>(self.ptr());
            const Py_ssize_t index = raw_index(key);
            auto& vector = list.get();
            if (vector.empty()) {
                throw py::index_error("pop from empty list");
            }
            const std::size_t position = list_index(index, vector.size());
            before_removal(list);
            T element = std::move(vector[position]);
            vector.erase(vector.begin() + static_cast<std::ptrdiff_t>(position));
            ++list.root().generation;
            if constexpr (std::is_same_v<T, std::uint32_t>) {
                return py::int_(element);
            } else {
                return new_instance<RecordHandle<T>>(std::move(element));
            }
        },
        py::arg("index") = -1, "Removes the element at `index` and returns it (as a record of its own).");
}

// A list exists only as a field of its record: it is pickled as that
// field of its (pickled) record, and copied as that field of a copy of
// its record, which is then the copy's only owner.
template <class T>
void add_list_copies(py::handle cls) {
    add_method(
        cls, "__reduce__",
        [](py::handle self) {
            const auto& list = list_of<T>(self.ptr());
            return py::make_tuple(py::module_::import("builtins").attr("getattr"),
                                  py::make_tuple(list.parent(), py::str(list.field().data(), list.field().size())));
        },
        "Pickles the list as the field of its record.");
    add_method(
        cls, "__copy__",
        [](py::handle self) {
            const auto& list = list_of<T>(self.ptr());
            py::object parent = list.parent();
            return py::getattr(py::module_::import("copy").attr("copy")(parent),
                               py::str(list.field().data(), list.field().size()));
        },
        "The list of a copy of its record.");
    add_method(
        cls, "__deepcopy__",
        [](py::handle self, py::handle memo) {
            const auto& list = list_of<T>(self.ptr());
            py::object parent = list.parent();
            return py::getattr(py::module_::import("copy").attr("deepcopy")(parent, memo),
                               py::str(list.field().data(), list.field().size()));
        },
        py::arg("memo"), "The list of a deep copy of its record.");
}

template <class T>
void bind_list(py::module_& module) {
    static const std::string iterator_name = std::string(list_name<T>()) + "Iterator";
    make_class<ListIterator<T>>(module, iterator_name.c_str(),
                                {{Py_tp_iter, reinterpret_cast<void*>(&iterator_iter_slot)},
                                 {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next_slot<T>)}});

    static const char* const doc =
        "A list of the model, bound to its C++ vector: reading and writing through it changes the model. "
        "Elements added are copies of the values given.";
    py::object cls = make_class<ListHandle<T>>(
        module, list_name<T>(),
        {{Py_tp_doc, const_cast<char*>(doc)},
         {Py_sq_length, reinterpret_cast<void*>(&list_length_slot<T>)},
         {Py_mp_length, reinterpret_cast<void*>(&list_length_slot<T>)},
         {Py_mp_subscript, reinterpret_cast<void*>(&list_subscript_slot<T>)},
         {Py_mp_ass_subscript, reinterpret_cast<void*>(&list_ass_subscript_slot<T>)},
         {Py_tp_iter, reinterpret_cast<void*>(&list_iter_slot<T>)},
         {Py_tp_richcompare, reinterpret_cast<void*>(&list_richcompare_slot<T>)},
         {Py_tp_repr, reinterpret_cast<void*>(&list_repr_slot<T>)},
         {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)}});

    add_list_edits<T>(cls);
    add_list_copies<T>(cls);
    add_method(cls, "clear", [](py::handle self) {
        auto& list = list_of<T>(self.ptr());
        before_removal(list);
        list.get().clear();
        ++list.root().generation;
    });
}

}  // namespace zel_python
