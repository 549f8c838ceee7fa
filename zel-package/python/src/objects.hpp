#pragma once
// The Python objects of the module's classes, on CPython's public API: each
// class is a heap type made by PyType_FromSpec, whose objects hold their C++
// object in place. The classes are final, so that an object's type says what
// it holds; an object is never seen without its C++ object (a class that
// Python may instantiate makes a valid empty one in tp_new, the others refuse
// instantiation), and a C++ object is reached only through a check of the
// Python object's type.

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zel_python {

namespace py = pybind11;

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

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

/// The Python object of a class holding an H.
template <class H>
struct Object {
    PyObject_HEAD
    PyObject* weakrefs;
    bool constructed;
    alignas(H) std::byte storage[sizeof(H)];

    H& value() { return *std::launder(reinterpret_cast<H*>(storage)); }
};

/// The class whose objects hold an H, made once by make_class<H>.
template <class H>
inline PyTypeObject* class_of = nullptr;

/// The H of `object` when it is an object of H's class, else nullptr.
template <class H>
H* unwrap(PyObject* object) {
    if (Py_TYPE(object) != class_of<H>) [[unlikely]] {
        return nullptr;
    }
    auto* self = reinterpret_cast<Object<H>*>(object);
    return self->constructed ? &self->value() : nullptr;
}

/// A new object of H's class, holding an H made of `arguments`. The object
/// is allocated as tp_alloc would, without zeroing what is written next: a
/// loop over the model makes one per element.
template <class H, class... Arguments>
py::object new_instance(Arguments&&... arguments) {
    void* memory = PyObject_Malloc(sizeof(Object<H>));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    auto object = py::reinterpret_steal<py::object>(PyObject_Init(static_cast<PyObject*>(memory), class_of<H>));
    auto* self = reinterpret_cast<Object<H>*>(object.ptr());
    self->weakrefs = nullptr;
    self->constructed = false;
    new (self->storage) H(std::forward<Arguments>(arguments)...);  // on failure, the object is freed empty
    self->constructed = true;
    return object;
}

template <class H>
void dealloc_instance(PyObject* object) {
    auto* self = reinterpret_cast<Object<H>*>(object);
    if (self->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    if (self->constructed) {
        self->constructed = false;
        self->value().~H();  // may free the parents, of other classes, first
    }
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

/// setattr of our classes: the usual one, except that `__class__` cannot be
/// assigned. CPython allows that between classes of the same layout: an
/// object given another of our classes would have its C++ object read as
/// that class's.
inline int set_attribute(PyObject* self, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) != 0 && PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
        PyErr_Format(PyExc_TypeError, "the class of a %s object cannot be changed", Py_TYPE(self)->tp_name);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

/// Makes H's class, named `name` in `module`, with the given slots besides
/// those every class has. A class without a Py_tp_new slot cannot be
/// instantiated from Python.
template <class H>
py::object make_class(py::module_& module, const char* name, std::vector<PyType_Slot> slots) {
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Object<H>, weakrefs)), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    bool instantiable = false;
    for (const PyType_Slot& slot : slots) {
        instantiable = instantiable || slot.slot == Py_tp_new;
    }
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<H>)});
    slots.push_back({Py_tp_free, reinterpret_cast<void*>(&PyObject_Free)});  // as new_instance allocates
    slots.push_back({Py_tp_setattro, reinterpret_cast<void*>(&set_attribute)});
    slots.push_back({Py_tp_members, members});
    slots.push_back({0, nullptr});
    static const std::string qualified = std::string(PyModule_GetName(module.ptr())) + "." + name;
    static PyType_Spec spec{qualified.c_str(), static_cast<int>(sizeof(Object<H>)), 0,
                            static_cast<unsigned int>(Py_TPFLAGS_DEFAULT |
                                                      (instantiable ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
                            nullptr};
    spec.slots = slots.data();
    auto type = py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    if (!type) {
        throw py::error_already_set();
    }
    if (class_of<H> != nullptr) {
        throw std::logic_error(std::string("a second class for ") + name);
    }
    class_of<H> = reinterpret_cast<PyTypeObject*>(type.inc_ref().ptr());  // lives as long as the interpreter
    module.add_object(name, type);
    return type;
}

/// Adds the method `name`, a pybind11 function of `self` and `arguments`, to
/// the class `cls`. The function finds its C++ object with unwrap, which
/// refuses a `self` of another class.
template <class Function, class... Extra>
void add_method(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
    py::cpp_function method(std::forward<Function>(function), py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, method);
}

}  // namespace zel_python
