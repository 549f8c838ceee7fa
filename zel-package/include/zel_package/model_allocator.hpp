#pragma once
// The storage of a model's lists. A read builds hundreds of thousands of
// small lists (each tile's segments, each binding's shape and slices, each
// host call's slices); taken one by one from the process's allocator, their
// first touch of fresh 4 KiB pages costs more than the conversion itself. So
// a read takes them back to back from storage of its own, mapped in chunks
// that grow geometrically and are advised for transparent huge pages, and
// releases the storage whole once nothing refers to it. Nothing process-wide
// changes: `operator new` and `malloc` stay the host's.
//
// A `ModelVector` is a `std::vector` with a `ModelAllocator`. A list made by
// hand, a default-constructed allocator, and every copy of a list (the copy
// of a whole Application too) use `operator new`, as a plain vector does. A
// list that a read made, or one moved from it, keeps the read's storage alive
// until it is destroyed. The storage hands out blocks only while the read
// runs: the read seals it before it returns, and from then on a list of the
// model that grows or is refilled takes its new block from `operator new` and
// frees it as a hand-built list does. A block that the read made stays in the
// storage, freed with it, whatever happens to its list.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zel_package {

template <class T>
class ModelAllocator;

/// The storage that a read takes a model's lists from, shared by the
/// allocators and the blocks that refer to it; opaque, reached through
/// ModelAllocator only.
class ModelStorage {
public:
    ModelStorage(const ModelStorage&) = delete;
    ModelStorage& operator=(const ModelStorage&) = delete;

protected:
    ModelStorage() = default;
    ~ModelStorage() = default;

private:
    template <class T>
    friend class ModelAllocator;

    // New storage, held once by the caller; `expected` bytes to come, when known.
    [[nodiscard]] static ModelStorage* create(std::size_t expected);
    static void retain(ModelStorage* storage) noexcept;
    // Frees the storage with its last holder.
    static void release(ModelStorage* storage) noexcept;
    // `size` bytes aligned to `alignment`, a power of two; std::bad_alloc
    // when there is no room. Safe from any thread.
    [[nodiscard]] static void* allocate(ModelStorage* storage, std::size_t size, std::size_t alignment);
    // Gives back a block of `allocate`: one taken after the seal is freed,
    // one from the storage's chunks stays until the storage goes.
    static void deallocate(ModelStorage* storage, void* block, std::size_t size, std::size_t alignment) noexcept;
    // Ends the bump allocation: later blocks come from `operator new`.
    static void seal(ModelStorage* storage) noexcept;
};

/// An allocator that takes its blocks from a read's storage, or from
/// `operator new` when it has none (default-constructed).
template <class T>
class ModelAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    ModelAllocator() noexcept = default;
    /// An allocator on new storage of its own, which lives as long as an
    /// allocator or a block refers to it. `expected`, about the bytes that
    /// the lists will take, sizes the first chunk (0: unknown).
    [[nodiscard]] static ModelAllocator with_new_storage(std::size_t expected = 0) {
        return ModelAllocator(ModelStorage::create(expected));
    }

    ModelAllocator(const ModelAllocator& other) noexcept : storage_(other.storage_) { hold(); }
    // A moved-from allocator still equals the new one (the allocator
    // requirements), so a move holds the storage once more.
    ModelAllocator(ModelAllocator&& other) noexcept : storage_(other.storage_) { hold(); }
    template <class U>
    ModelAllocator(const ModelAllocator<U>& other) noexcept : storage_(other.storage_) {  // NOLINT: as std::allocator
        hold();
    }
    ModelAllocator& operator=(const ModelAllocator& other) noexcept {
        ModelAllocator(other).swap(*this);
        return *this;
    }
    ModelAllocator& operator=(ModelAllocator&& other) noexcept {
        ModelAllocator(std::move(other)).swap(*this);
        return *this;
    }
    ~ModelAllocator() {
        if (storage_ != nullptr) {
            ModelStorage::release(storage_);
        }
    }

    [[nodiscard]] T* allocate(std::size_t count) {
        if (storage_ == nullptr) {
            return std::allocator<T>{}.allocate(count);
        }
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(ModelStorage::allocate(storage_, count * sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (storage_ == nullptr) {
            std::allocator<T>{}.deallocate(block, count);
        } else {
            ModelStorage::deallocate(storage_, block, count * sizeof(T), alignof(T));
        }
    }

    /// Seals the storage, when there is one: the blocks it holds stay, and
    /// every later block comes from `operator new`. A read seals its storage
    /// before it returns.
    void seal_storage() const noexcept {
        if (storage_ != nullptr) {
            ModelStorage::seal(storage_);
        }
    }

    /// A copy of a list is independent of the storage: it uses `operator new`.
    [[nodiscard]] ModelAllocator select_on_container_copy_construction() const noexcept { return {}; }

    /// True when the allocator takes its blocks from a read's storage.
    [[nodiscard]] bool has_storage() const noexcept { return storage_ != nullptr; }

    void swap(ModelAllocator& other) noexcept { std::swap(storage_, other.storage_); }

    friend bool operator==(const ModelAllocator& a, const ModelAllocator& b) noexcept {
        return a.storage_ == b.storage_;
    }

private:
    template <class U>
    friend class ModelAllocator;

    explicit ModelAllocator(ModelStorage* adopted) noexcept : storage_(adopted) {}
    void hold() noexcept {
        if (storage_ != nullptr) {
            ModelStorage::retain(storage_);
        }
    }

    ModelStorage* storage_ = nullptr;
};

/// A list of a model: a growable array like any vector, on a ModelAllocator.
template <class T>
using ModelVector = std::vector<T, ModelAllocator<T>>;

}  // namespace zel_package
