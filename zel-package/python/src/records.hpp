#pragma once
// The model's records as Python classes, made from the record descriptions:
// each described field is an attribute of the same name (a getset descriptor,
// so that reading `segment.address` costs no more than a C call), each list
// field a sequence bound to the C++ vector. A record added to the model and
// its description is bound without a change here.

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "convert.hpp"
#include "handles.hpp"
#include "zel_package/text.hpp"

namespace zel_python {

/// Runs `body` inside a C entry point: an exception becomes the Python error.
template <class Body, class Result>
Result guarded(Body&& body, Result failure) noexcept {
    try {
        return body();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return failure;
}

template <class F>
using field_type_t = std::remove_cvref_t<F>;

/// The objects that a loop over the model makes, one per element, are made
/// and freed here rather than by pybind11, which costs several times more
/// (a registry of C++ pointers, type lookups on every allocation and free).
/// Such an object has pybind11's simple layout, with the holder (a
/// unique_ptr<H>) constructed and no entry in the registry, which only
/// serves to find the Python object of a C++ pointer again; pybind11 reads
/// it as any other. Objects that pybind11 made itself go to its own dealloc.
template <class H>
struct FastClass {
    static inline PyTypeObject* type = nullptr;
    static inline destructor pybind11_dealloc = nullptr;
    /// Freed objects and the storage of their H, kept for the next objects
    /// of the class: a loop frees one object for each that it makes.
    struct Spare {
        PyObject* object;
        H* value;
    };
    static constexpr std::size_t MAX_SPARES = 64;
    static inline std::vector<Spare> spares;
};

template <class H>
std::unique_ptr<H>& holder_of(py::detail::instance* instance) {
    return *std::launder(reinterpret_cast<std::unique_ptr<H>*>(&instance->simple_value_holder[1]));
}

template <class H>
void fast_dealloc(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (!instance->simple_layout || instance->simple_instance_registered || !instance->simple_holder_constructed ||
        instance->has_patients) {
        FastClass<H>::pybind11_dealloc(self);
        return;
    }
    if (instance->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    std::unique_ptr<H>& holder = holder_of<H>(instance);
    H* value = holder.release();
    holder.~unique_ptr<H>();
    value->~H();  // may free the parents, of other classes, first
    PyTypeObject* type = Py_TYPE(self);
    auto& spares = FastClass<H>::spares;
    if (spares.size() < spares.capacity()) {
        spares.push_back({self, value});
    } else {
        ::operator delete(static_cast<void*>(value), sizeof(H));
        type->tp_free(self);
    }
    Py_DECREF(type);
}

/// setattr of our classes: the usual one, except that `__class__` cannot be
/// assigned. CPython allows that between classes of the same layout, and all
/// of ours share pybind11's: an object given another of our classes would
/// have its C++ object read as that class's.
inline int set_attribute(PyObject* self, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) != 0 && PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
        PyErr_Format(PyExc_TypeError, "the class of a %s object cannot be changed", Py_TYPE(self)->tp_name);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

/// Makes `cls`, one of the module's pybind11 classes, refuse a new `__class__`.
inline void forbid_class_assignment(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_setattro != &PyObject_GenericSetAttr) {
        throw std::logic_error("pybind11 gave a class its own setattr");
    }
    type->tp_setattro = &set_attribute;
    PyType_Modified(type);
}

/// Makes the class bound for H one whose objects new_instance can make.
template <class H>
void enable_fast_instances(py::handle cls) {
    forbid_class_assignment(cls);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The layout new_instance writes is pybind11's simple one: check it once.
    auto probe = py::reinterpret_steal<py::object>(py::detail::make_new_instance(type));
    if (!probe || !reinterpret_cast<py::detail::instance*>(probe.ptr())->simple_layout ||
        type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(py::detail::instance)) ||
        sizeof(std::unique_ptr<H>) > sizeof(void*) * py::detail::instance_simple_holder_in_ptrs()) {
        throw std::logic_error("pybind11 did not give the simple instance layout");
    }
    FastClass<H>::type = type;
    FastClass<H>::pybind11_dealloc = type->tp_dealloc;
    FastClass<H>::spares.reserve(FastClass<H>::MAX_SPARES);
    type->tp_dealloc = &fast_dealloc<H>;
}

/// A new Python object of the class bound for H, holding an H made of `arguments`.
template <class H, class... Arguments>
py::object make_instance(Arguments&&... arguments) {
    static_assert(std::is_nothrow_constructible_v<H, Arguments...>);
    PyTypeObject* type = FastClass<H>::type;
    auto& spares = FastClass<H>::spares;
    py::object object;
    H* stored = nullptr;
    if (!spares.empty()) {
        const auto spare = spares.back();
        spares.pop_back();
        // The instance header zeroed, as tp_alloc leaves it. Its size is fixed
        // (enable_fast_instances checks it), so that this is a few stores:
        // with the size read from the type, it was a call to memset whose
        // stores stalled the writes of the flags below, which then cost half
        // the time of making an element.
        std::memset(reinterpret_cast<char*>(spare.object) + sizeof(PyObject), 0,
                    sizeof(py::detail::instance) - sizeof(PyObject));
        object = py::reinterpret_steal<py::object>(PyObject_Init(spare.object, type));
        stored = new (spare.value) H(std::forward<Arguments>(arguments)...);
    } else {
        object = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
        if (!object) {
            throw py::error_already_set();
        }
        // On failure, pybind11 frees the object as an instance with nothing in it.
        reinterpret_cast<py::detail::instance*>(object.ptr())->simple_layout = true;
        stored = new H(std::forward<Arguments>(arguments)...);
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    instance->simple_layout = true;  // the rest of the header is zero, as allocate_layout leaves it
    instance->owned = true;
    instance->simple_value_holder[0] = stored;
    new (&instance->simple_value_holder[1]) std::unique_ptr<H>(stored);
    instance->simple_holder_constructed = true;
    return object;
}

/// A new Python object of the class bound for H, holding `value`.
template <class H>
py::object new_instance(H&& value) {
    return make_instance<H>(std::move(value));
}

template <class R, std::size_t I>
constexpr const auto& field_at = std::get<I>(Description<R>::fields);

template <class R>
[[noreturn, gnu::cold, gnu::noinline]] void raise_uninitialised() {
    raise(PyExc_TypeError, std::string(Description<R>::name) + " is not initialised");
}

template <class R>
RecordHandle<R>& handle_of(PyObject* self) {
    auto* handle = unwrap<RecordHandle<R>>(self);
    if (handle == nullptr) [[unlikely]] {
        raise_uninitialised<R>();
    }
    return *handle;
}

// ---------------------------------------------------------------------------
// repr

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
std::string list_repr(const std::vector<T>& list, int depth) {
    if constexpr (!std::is_same_v<T, std::uint32_t>) {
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
        using F = field_type_t<decltype(field)>;
        out += first ? "" : ", ";
        first = false;
        out += field.name;
        out += '=';
        const auto& value = field.of(record);
        if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64 || F::kind == FieldKind::Index) {
            out += field.notation == Notation::Hex ? fmt::format("{:#x}", value) : std::to_string(value);
        } else if constexpr (F::kind == FieldKind::Text) {
            out += text_repr(value);
        } else if constexpr (F::kind == FieldKind::Sha256) {
            out += "bytes.fromhex('" + to_hex(value) + "')";
        } else if constexpr (F::kind == FieldKind::Payload) {
            out += fmt::format("<{} bytes>", value.size());
        } else if constexpr (F::kind == FieldKind::Record) {
            out += record_repr(value, depth + 1);
        } else {
            out += list_repr(value, depth);
        }
    });
    return out + ")";
}

// ---------------------------------------------------------------------------
// Fields

template <class R, std::size_t I>
Target target_of() {
    return {Description<R>::name, field_at<R, I>.name};
}

/// The Python value of field I of the record behind `self`.
template <class R, std::size_t I>
py::object field_value(PyObject* self) {
    constexpr const auto& field = field_at<R, I>;
    using F = field_type_t<decltype(field)>;
    auto& handle = handle_of<R>(self);
    [[maybe_unused]] auto parent = [self] { return py::reinterpret_borrow<py::object>(self); };
    if constexpr (F::kind == FieldKind::RecordList || F::kind == FieldKind::U32List) {
        using T = typename F::member_type::value_type;
        return new_instance(ListHandle<T>(parent(), handle.root(), &member_of<R, I>));
    } else if constexpr (F::kind == FieldKind::Record) {
        return new_instance(RecordHandle<nested_record_t<F>>(parent(), handle.root(), &record_member<R, I>, 0,
                                                             field.of(handle.get())));
    } else if constexpr (F::kind == FieldKind::Payload) {
        const Bytes& bytes = field.of(handle.get());
        py::object view = py::cast(PayloadView(parent(), handle.root(), bytes));
        return py::reinterpret_steal<py::object>(PyMemoryView_FromObject(view.ptr()));
    } else {
        const auto& value = field.of(handle.get());
        if constexpr (F::kind == FieldKind::Text) {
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
    using F = field_type_t<decltype(field)>;
    const Target target = target_of<R, I>();
    if constexpr (F::kind == FieldKind::U32 || F::kind == FieldKind::U64) {
        field.of(handle.get()) = to_unsigned<typename F::member_type>(value, target);
    } else if constexpr (F::kind == FieldKind::Index) {
        field.of(handle.get()) = to_unsigned<std::size_t>(value, target, 32);  // 32 bits in a package
    } else if constexpr (F::kind == FieldKind::Text) {
        field.of(handle.get()) = to_text(value, target);
    } else if constexpr (F::kind == FieldKind::Sha256) {
        field.of(handle.get()) = to_digest(value, target);
    } else {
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
    const bool found = ((field_at<R, I>.name == name ? (assign_field<R, I>(handle, value), true) : false) || ...);
    if (!found) {
        raise(PyExc_TypeError,
              fmt::format("{}() got an unexpected keyword argument '{}'", Description<R>::name, name));
    }
}

/// The field descriptors of R's class and the interned names under which they
/// are in its dictionary, both kept for the life of the process.
template <class R>
struct FieldDescriptors {
    static inline std::array<PyObject*, field_count<R>> names{};
    static inline std::array<PyObject*, field_count<R>> descriptors{};
    /// The version tag of R's class when its dictionary was last seen to hold
    /// these descriptors under these names. Any change to the class's
    /// dictionary gives it a new tag (or none, 0).
    static inline unsigned int checked_version = 0;
};

template <class R, std::size_t... I>
void add_field_descriptors(py::handle cls, std::index_sequence<I...>) {
    static std::array<PyGetSetDef, sizeof...(I)> definitions{PyGetSetDef{
        field_at<R, I>.name.data(), &get_field<R, I>, &set_field<R, I>, nullptr, nullptr}...};
    using D = FieldDescriptors<R>;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        auto descriptor = py::reinterpret_steal<py::object>(
            PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definitions[i]));
        auto name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(definitions[i].name));
        if (!descriptor || !name) {
            throw py::error_already_set();
        }
        py::setattr(cls, name, descriptor);
        D::names[i] = name.release().ptr();
        D::descriptors[i] = descriptor.release().ptr();
    }
}

/// True when R's class still has its own field descriptors under the field names.
template <class R>
bool descriptors_current(PyTypeObject* type) {
    using D = FieldDescriptors<R>;
    if (type->tp_version_tag != 0 && type->tp_version_tag == D::checked_version) {
        return true;
    }
    for (std::size_t i = 0; i < field_count<R>; ++i) {
        if (_PyType_Lookup(type, D::names[i]) != D::descriptors[i]) {
            return false;
        }
    }
    D::checked_version = type->tp_version_tag;  // given by the look-ups, when the interpreter has one to give
    return true;
}

/// getattr for R's class. A field read by its name as written in code (an
/// interned string, as `segment.address` passes) goes straight to the
/// field's getter; anything else takes the usual way. The usual way (a
/// look-up in the type's method cache, then a call through the getset
/// descriptor) made a loop reading one field of each record take about 7%
/// more instructions and 10% more time per record (57 ns against 50).
template <class R, std::size_t... I>
PyObject* get_attribute(PyObject* self, PyObject* name) {
    using D = FieldDescriptors<R>;
    static constexpr std::array<getter, sizeof...(I)> getters{&get_field<R, I>...};
    std::size_t index = sizeof...(I);
    static_cast<void>(((name == D::names[I] ? (index = I, true) : false) || ...));
    if (index < sizeof...(I) && Py_TYPE(self) == FastClass<RecordHandle<R>>::type &&
        descriptors_current<R>(Py_TYPE(self))) {
        return getters[index](self, nullptr);
    }
    return PyObject_GenericGetAttr(self, name);
}

template <class R, std::size_t... I>
void enable_fast_attributes(py::handle cls, std::index_sequence<I...>) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_getattro != &PyObject_GenericGetAttr) {
        throw std::logic_error("pybind11 gave a class its own getattr");
    }
    type->tp_getattro = &get_attribute<R, I...>;
    PyType_Modified(type);
}

// ---------------------------------------------------------------------------
// Lists

template <class T>
using list_class = py::class_<ListHandle<T>>;

template <class T>
std::string_view element_name() {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "int";
    } else {
        return Description<T>::name;
    }
}

/// Python object of element `index` of `list`: a handle on the record, or an int.
template <class T>
py::object list_element(const py::object& self, ListHandle<T>& list, std::size_t index) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(list.get().at(index)));
    } else {
        // Found now, so that reading a field of the element needs no look-up through the list.
        T& element = list.get().at(index);
        return make_instance<RecordHandle<T>>(py::object(self), list.root(), &element_of<T>, index, element);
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
        raise(PyExc_TypeError, "the list is not initialised");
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
            return new_instance(ListIterator<T>(py::reinterpret_borrow<py::object>(self))).release().ptr();
        },
        static_cast<PyObject*>(nullptr));
}

template <class T>
PyObject* iterator_next_slot(PyObject* self) {
    return guarded(
        [&] {
            auto* iterator = unwrap<ListIterator<T>>(self);
            if (iterator == nullptr) {
                raise(PyExc_TypeError, "the iterator is not initialised");
            }
            return iterator->next().release().ptr();  // null without an error: the end
        },
        static_cast<PyObject*>(nullptr));
}

template <class T>
bool list_equals(ListHandle<T>& list, py::handle other) {
    if (py::isinstance<ListHandle<T>>(other)) {
        return list.get() == unwrap<ListHandle<T>>(other.ptr())->get();
    }
    std::vector<T> converted;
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

template <class T>
void bind_list(py::module_& module) {
    static const std::string name = std::string(element_name<T>() == "int" ? "U32" : element_name<T>()) + "List";
    static const std::string iterator_name = name + "Iterator";
    const Target target{name, {}};

    py::class_<ListIterator<T>> iterator(module, iterator_name.c_str(), py::is_final());
    enable_fast_instances<ListIterator<T>>(iterator);
    iterator.def("__iter__", [](py::object self) { return self; }).def("__next__", [](ListIterator<T>& self) {
        py::object next = self.next();
        if (!next) {
            throw py::stop_iteration();
        }
        return next;
    });
    reinterpret_cast<PyTypeObject*>(iterator.ptr())->tp_iternext = &iterator_next_slot<T>;

    list_class<T> cls(module, name.c_str(), py::is_final(),
                      ("A list of the model, bound to its C++ vector: reading and writing through it changes "
                       "the model. Elements added are copies of the values given."));
    enable_fast_instances<ListHandle<T>>(cls);
    cls.def("__len__", [](ListHandle<T>& list) { return list.get().size(); })
        .def("__getitem__", [](py::object self, py::handle key) { return list_getitem<T>(self, key); })
        .def("__setitem__",
             [target](ListHandle<T>& list, py::handle key, py::handle value) {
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
                                   std::make_move_iterator(replacement.begin()),
                                   std::make_move_iterator(replacement.end()));
                 } else {
                     T element = to_element<T>(value, target);
                     const Py_ssize_t index = raw_index(key);
                     auto& vector = list.get();
                     const std::size_t position = list_index(index, vector.size());
                     before_removal(list);
                     vector[position] = std::move(element);
                 }
                 ++list.root().generation;
             })
        .def("__delitem__",
             [](ListHandle<T>& list, py::handle key) {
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
             })
        .def("__iter__",
             [](py::object self) {
                 list_of<T>(self.ptr());
                 return new_instance(ListIterator<T>(std::move(self)));
             })
        .def(
            "append",
            [target](ListHandle<T>& list, py::handle value) {
                T element = to_element<T>(value, target);
                list.get().push_back(std::move(element));
                ++list.root().generation;
            },
            py::arg("value"), "Appends a copy of `value`.")
        .def(
            "extend",
            [target](ListHandle<T>& list, py::handle values) {
                auto added = to_vector<T>(values, target);
                auto& vector = list.get();
                vector.insert(vector.end(), std::make_move_iterator(added.begin()),
                              std::make_move_iterator(added.end()));
                ++list.root().generation;
            },
            py::arg("values"), "Appends a copy of each of `values`.")
        .def(
            "insert",
            [target](ListHandle<T>& list, py::handle key, py::handle value) {
                T element = to_element<T>(value, target);
                const Py_ssize_t index = raw_index(key);
                auto& vector = list.get();
                const std::size_t position = list_index(index, vector.size(), true);
                vector.insert(vector.begin() + static_cast<std::ptrdiff_t>(position), std::move(element));
                ++list.root().generation;
            },
            py::arg("index"), py::arg("value"))
        .def(
            "pop",
            [](ListHandle<T>& list, py::handle key) -> py::object {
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
                    return new_instance(RecordHandle<T>(std::move(element)));
                }
            },
            py::arg("index") = -1, "Removes the element at `index` and returns it (as a record of its own).")
        .def("clear",
             [](ListHandle<T>& list) {
                 before_removal(list);
                 list.get().clear();
                 ++list.root().generation;
             })
        .def("__eq__",
             [](ListHandle<T>& list, py::handle other) -> py::object {
                 if (!py::isinstance<ListHandle<T>>(other) && !py::isinstance<py::list>(other) &&
                     !py::isinstance<py::tuple>(other)) {
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 }
                 return py::bool_(list_equals(list, other));
             })
        .def("__repr__", [](ListHandle<T>& list) { return list_repr(list.get(), 1); });
    cls.attr("__hash__") = py::none();
    auto* type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    type->as_sequence.sq_length = &list_length_slot<T>;
    type->as_mapping.mp_length = &list_length_slot<T>;
    type->as_mapping.mp_subscript = &list_subscript_slot<T>;
    type->ht_type.tp_iter = &list_iter_slot<T>;
    PyType_Modified(&type->ht_type);
}

// ---------------------------------------------------------------------------
// Records

template <class R>
using record_class = py::class_<RecordHandle<R>>;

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

template <class T>
bool is_bound() {
    return py::detail::get_type_info(typeid(T)) != nullptr;
}

template <class R>
record_class<R> bind_record(py::module_& module);

/// Binds the records and lists that the fields of R refer to, before R itself.
template <class R>
void bind_nested(py::module_& module) {
    for_each_field<R>([&](const auto& field) {
        using F = field_type_t<decltype(field)>;
        if constexpr (F::kind == FieldKind::Record || F::kind == FieldKind::RecordList) {
            using N = nested_record_t<F>;
            if (!is_bound<RecordHandle<N>>()) {
                bind_record<N>(module);
            }
        }
        if constexpr (F::kind == FieldKind::RecordList || F::kind == FieldKind::U32List) {
            using T = typename F::member_type::value_type;
            if (!is_bound<ListHandle<T>>()) {
                bind_list<T>(module);
            }
        }
    });
}

template <class R>
record_class<R> bind_record(py::module_& module) {
    bind_nested<R>(module);
    constexpr auto indices = std::make_index_sequence<field_count<R>>{};

    record_class<R> cls(module, Description<R>::name.data(), py::is_final());
    enable_fast_instances<RecordHandle<R>>(cls);
    cls.def(py::init([indices](py::kwargs kwargs) {
                RecordHandle<R> handle{R{}};
                for (auto [key, value] : kwargs) {
                    assign_by_name(handle, std::string(py::str(key)), value, indices);
                }
                return handle;
            }),
            "Keyword arguments name fields; fields not given are zero or empty.");
    add_field_descriptors<R>(cls, indices);
    enable_fast_attributes<R>(cls, indices);

    py::tuple names(field_count<R>);
    std::size_t at = 0;
    for_each_field<R>([&](const auto& field) { names[at++] = py::str(field.name.data(), field.name.size()); });
    cls.attr("_fields") = names;
    py::tuple types(field_count<R>);
    at = 0;
    for_each_field<R>([&](const auto& field) { types[at++] = py::str(python_type(field)); });
    cls.attr("_field_types") = types;

    cls.def("__eq__",
            [](RecordHandle<R>& self, py::handle other) -> py::object {
                if (!py::isinstance<RecordHandle<R>>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(fields_equal(self.get(), handle_of<R>(other.ptr()).get()));
            })
        .def("__repr__", [](RecordHandle<R>& self) { return record_repr(self.get(), 0); })
        .def("__copy__", [](RecordHandle<R>& self) { return RecordHandle<R>(R(self.get())); })
        .def(
            "__deepcopy__", [](RecordHandle<R>& self, py::handle) { return RecordHandle<R>(R(self.get())); },
            py::arg("memo"));
    cls.attr("__hash__") = py::none();
    return cls;
}

}  // namespace zel_python
