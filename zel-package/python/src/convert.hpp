#pragma once
// Python values to model values. Every conversion checks its input and
// raises TypeError (wrong type) or OverflowError (a number that does not fit)
// before the model is touched: a value never wraps.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "handles.hpp"

namespace zel_python {

/// The name of what is being set, as Record.field, for messages.
struct Target {
    std::string_view record;
    std::string_view field;

    [[nodiscard]] std::string text() const {
        return field.empty() ? std::string(record) : std::string(record) + "." + std::string(field);
    }
};

[[noreturn]] inline void raise_wrong_type(const Target& target, std::string_view expected, py::handle value) {
    raise(PyExc_TypeError,
          target.text() + ": expected " + std::string(expected) + ", not " + Py_TYPE(value.ptr())->tp_name);
}

/// An unsigned integer of at most `bits` bits; bool is refused as a likely mistake.
template <class T>
T to_unsigned(py::handle value, const Target& target, unsigned bits = std::numeric_limits<T>::digits) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        raise_wrong_type(target, "int", value);
    }
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
    const bool overflow = number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
    if (overflow) {
        PyErr_Clear();
    }
    const unsigned long long max = bits >= 64 ? std::numeric_limits<unsigned long long>::max() : (1ULL << bits) - 1;
    if (overflow || number > max) {
        raise(PyExc_OverflowError, target.text() + ": " + std::string(py::str(index)) +
                                       " is out of range for an unsigned " + std::to_string(bits) + "-bit integer");
    }
    return static_cast<T>(number);
}

/// A str, as UTF-8.
inline std::string to_text(py::handle value, const Target& target) {
    if (!PyUnicode_Check(value.ptr())) {
        raise_wrong_type(target, "str", value);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

/// The bytes of a C-contiguous bytes-like object, copied into `out` by `fill(data, size)`.
template <class Fill>
void with_buffer(py::handle value, const Target& target, Fill&& fill) {
    if (!PyObject_CheckBuffer(value.ptr()) || PyUnicode_Check(value.ptr())) {
        raise_wrong_type(target, "a bytes-like object", value);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    fill(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
}

inline Bytes to_bytes(py::handle value, const Target& target) {
    Bytes bytes;
    with_buffer(value, target, [&](const std::uint8_t* data, std::size_t size) { bytes.assign(data, data + size); });
    return bytes;
}

inline Digest to_digest(py::handle value, const Target& target) {
    Digest digest{};
    with_buffer(value, target, [&](const std::uint8_t* data, std::size_t size) {
        if (size != digest.size()) {
            raise(PyExc_ValueError, target.text() + ": a digest is 32 bytes, not " + std::to_string(size));
        }
        std::copy(data, data + size, digest.begin());
    });
    return digest;
}

/// A copy of the record behind a Python record of type R.
template <class R>
R to_record(py::handle value, const Target& target) {
    auto* handle = unwrap<RecordHandle<R>>(value.ptr());
    if (handle == nullptr) {
        raise_wrong_type(target, Description<R>::name, value);
    }
    return handle->get();
}

/// A list element of type T (a record, or a 32-bit number).
template <class T>
T to_element(py::handle value, const Target& target) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        return to_unsigned<std::uint32_t>(value, target);
    } else {
        return to_record<T>(value, target);
    }
}

/// A vector of T from any iterable of elements.
template <class T>
ModelVector<T> to_vector(py::handle value, const Target& target) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !py::isinstance<py::iterable>(value)) {
        raise_wrong_type(target, "an iterable", value);
    }
    ModelVector<T> out;
    if (PySequence_Check(value.ptr())) {
        const Py_ssize_t size = PySequence_Size(value.ptr());
        if (size > 0) {
            out.reserve(static_cast<std::size_t>(size));
        }
        PyErr_Clear();
    }
    for (py::handle item : value) {
        out.push_back(to_element<T>(item, target));
    }
    return out;
}

}  // namespace zel_python
