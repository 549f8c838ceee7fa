#pragma once
// Owned byte buffers for decoded blob payloads. The allocator leaves new bytes
// uninitialised, so a buffer sized for a payload is touched only where the
// decoder writes, and asks the kernel for huge pages on large buffers.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zel_package {

namespace detail {
/// Allocates `size` bytes; large blocks are advised for transparent huge pages.
[[nodiscard]] void* allocate_bytes(std::size_t size);
/// Frees a block from allocate_bytes; `size` must be the size it was allocated with.
void deallocate_bytes(void* pointer, std::size_t size) noexcept;
}  // namespace detail

/// Allocator whose value-initialisation is default-initialisation, so that
/// `resize` does not zero-fill.
template <class T>
struct UninitializedAllocator {
    using value_type = T;

    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(detail::allocate_bytes(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept { detail::deallocate_bytes(pointer, count * sizeof(T)); }

    template <class U>
    void construct(U* pointer) noexcept {
        if constexpr (std::is_trivially_default_constructible_v<U>) {
            // Allocated storage already holds objects of such a type, so
            // nothing runs: a sanitizer build would otherwise check every
            // byte of a reservation of gigabytes one at a time.
            (void)pointer;
        } else {
            ::new (static_cast<void*>(pointer)) U;
        }
    }
    template <class U, class... Args>
    void construct(U* pointer, Args&&... args) {
        ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const UninitializedAllocator<U>&) const noexcept {
        return true;
    }
};

/// A decoded payload.
using Bytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace zel_package
