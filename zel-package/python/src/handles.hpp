#pragma once
// The C++ objects behind the Python records and lists. A record or list taken
// out of a model is not a copy: it names its place (the record it is a field
// of, or the list and the index it is at) and reads and writes the model's
// own record there. Only a record made in Python (by its constructor, a copy
// or make_blob) owns its value.
//
// A handle keeps the Python object of its parent alive, and so the whole chain
// up to the object that owns the model. It caches the address of its record,
// and finds it again through its parent after any change that may have moved
// records in memory: every such change bumps the generation of the model's
// Root. A record whose index is past the end of its list after such a change
// raises IndexError; nothing ever points into freed memory.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "objects.hpp"
#include "zel_package/fields.hpp"

namespace zel_python {

using namespace zel_package;

/// What every Python object referring into one model shares.
struct Root {
    /// Bumped by every change that may move records: a list that grows or
    /// shrinks, a record or list replaced as a whole.
    std::uint64_t generation = 0;
    /// Live views of blob payloads. While there are any, no payload of the
    /// model may be freed or replaced.
    std::size_t payload_views = 0;
};

/// A record of type R: owned, or found through its parent.
template <class R>
class RecordHandle {
public:
    /// Finds the record in `parent` (a list at `index`, or a record's field).
    using Resolve = R* (*)(PyObject* parent, std::size_t index);

    explicit RecordHandle(R value)
        : owned_(std::make_unique<Owned>(std::move(value))), root_(&owned_->root), cached_(&owned_->value) {}
    RecordHandle(py::object parent, Root& root, Resolve resolve, std::size_t index)
        : parent_(std::move(parent)), root_(&root), resolve_(resolve), index_(index) {}
    /// A handle on `found`, which `resolve` gives for `index` in the model as it is now.
    RecordHandle(py::object parent, Root& root, Resolve resolve, std::size_t index, R& found) noexcept
        : parent_(std::move(parent)), root_(&root), resolve_(resolve), index_(index), cached_(&found),
          generation_(root.generation) {}

    /// The record; IndexError when its place no longer exists.
    R& get() {
        if (cached_ != nullptr && generation_ == root_->generation) [[likely]] {
            return *cached_;
        }
        return find();
    }

    [[nodiscard]] Root& root() const { return *root_; }

private:
    struct Owned {
        R value;
        Root root;
    };

    [[gnu::noinline]] R& find() {
        if (owned_) {  // cached_ is its value, which never moves
            generation_ = root_->generation;
            return *cached_;
        }
        cached_ = nullptr;
        R* found = resolve_(parent_.ptr(), index_);
        if (found == nullptr) {
            throw py::index_error("the " + std::string(Description<R>::name) + " at index " +
                                  std::to_string(index_) + " is no longer in its list");
        }
        cached_ = found;
        generation_ = root_->generation;
        return *cached_;
    }

    std::unique_ptr<Owned> owned_;
    py::object parent_;
    Root* root_;
    Resolve resolve_ = nullptr;
    std::size_t index_ = 0;
    R* cached_ = nullptr;
    std::uint64_t generation_ = 0;
};

/// A list field (a ModelVector<T>) of a record, found through that record.
template <class T>
class ListHandle {
public:
    using Vector = ModelVector<T>;
    using Resolve = Vector* (*)(PyObject* parent);

    /// The list `field` of the record `parent`.
    ListHandle(py::object parent, std::string_view field, Root& root, Resolve resolve)
        : parent_(std::move(parent)), field_(field), root_(&root), resolve_(resolve) {}

    Vector& get() {
        if (cached_ != nullptr && generation_ == root_->generation) [[likely]] {
            return *cached_;
        }
        return find();
    }

    [[nodiscard]] Root& root() const { return *root_; }
    /// The record object that holds the list, and the list's field name in it.
    [[nodiscard]] const py::object& parent() const { return parent_; }
    [[nodiscard]] std::string_view field() const { return field_; }

private:
    [[gnu::noinline]] Vector& find() {
        cached_ = nullptr;
        cached_ = resolve_(parent_.ptr());
        generation_ = root_->generation;
        return *cached_;
    }

    py::object parent_;
    std::string_view field_;
    Root* root_;
    Resolve resolve_;
    Vector* cached_ = nullptr;
    std::uint64_t generation_ = 0;
};

/// The I-th field of the record behind `parent`, a RecordHandle<Parent>.
template <class Parent, std::size_t I>
auto* member_of(PyObject* parent) {
    constexpr const auto& field = std::get<I>(Description<Parent>::fields);
    return &field.of(unwrap<RecordHandle<Parent>>(parent)->get());
}

/// The record field I of `parent`, as a RecordHandle resolver.
template <class Parent, std::size_t I>
auto* record_member(PyObject* parent, std::size_t) {
    return member_of<Parent, I>(parent);
}

/// Element `index` of the list behind `list`, a ListHandle<T>; nullptr past its end.
template <class T>
T* element_of(PyObject* list, std::size_t index) {
    auto& vector = unwrap<ListHandle<T>>(list)->get();
    return index < vector.size() ? &vector[index] : nullptr;
}

/// True when a record of type R holds a blob payload, itself or in a nested record.
template <class R>
consteval bool contains_payload() {
    bool found = false;
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (F::kind == FieldKind::Payload) {
            found = true;
        } else if constexpr (F::kind == FieldKind::Record || F::kind == FieldKind::RecordList) {
            found = found || contains_payload<nested_record_t<F>>();
        }
    });
    return found;
}

/// Raises BufferError when a payload of the model is viewed: it must not be freed now.
inline void ensure_no_payload_views(const Root& root) {
    if (root.payload_views != 0) {
        throw py::buffer_error(
            "a view of a blob's bytes is alive: blobs cannot be replaced or removed until it is released");
    }
}

/// A read-only view of one blob's decoded bytes, exported through the buffer
/// protocol. It keeps the blob's Python object (and so its model) alive, and
/// counts as a live view of the model's payloads while it exists.
class PayloadView {
public:
    PayloadView(py::object owner, Root& root, const Bytes& bytes)
        : owner_(std::move(owner)), root_(&root), data_(bytes.data()), size_(bytes.size()) {
        ++root_->payload_views;
    }
    PayloadView(PayloadView&& other) noexcept
        : owner_(std::move(other.owner_)), root_(std::exchange(other.root_, nullptr)), data_(other.data_),
          size_(other.size_) {}
    PayloadView(const PayloadView&) = delete;
    PayloadView& operator=(const PayloadView&) = delete;
    PayloadView& operator=(PayloadView&&) = delete;
    ~PayloadView() {
        if (root_ != nullptr) {
            --root_->payload_views;
        }
    }

    /// Fills `view` for the buffer protocol, as a read-only view of the bytes exported by `exporter`.
    int fill(Py_buffer* view, PyObject* exporter, int flags) const {
        static std::uint8_t empty = 0;  // a zero-length buffer still needs an address
        auto* data = const_cast<std::uint8_t*>(size_ == 0 ? &empty : data_);
        return PyBuffer_FillInfo(view, exporter, data, static_cast<Py_ssize_t>(size_), /*readonly=*/1, flags);
    }

private:
    py::object owner_;
    Root* root_;
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace zel_python
