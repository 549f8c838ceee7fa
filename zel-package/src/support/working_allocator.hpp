#pragma once
// An allocator for the working sets of validation, which live while a model
// is checked: a large block (256 KiB and more) is whole huge pages from
// allocate_bytes, so that its first touch costs one page fault per 2 MiB
// instead of one per 4 KiB; a smaller one comes from operator new. The set of
// the 30,000 binding names of the 64 MiB records package took 260 page faults
// from malloc, and takes 1 so.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "support/payload_blocks.hpp"

namespace zel_package::detail {

template <class T>
class WorkingAllocator {
public:
    using value_type = T;

    WorkingAllocator() noexcept = default;
    template <class U>
    WorkingAllocator(const WorkingAllocator<U>& /*other*/) noexcept {}  // NOLINT: as std::allocator

    [[nodiscard]] T* allocate(std::size_t count) {
        if (count > (std::numeric_limits<std::size_t>::max() - HUGE_PAGE_SIZE) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        if (count * sizeof(T) < LARGE) {
            return std::allocator<T>{}.allocate(count);
        }
        return static_cast<T*>(allocate_bytes(whole_huge_pages(count)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (count * sizeof(T) < LARGE) {
            std::allocator<T>{}.deallocate(block, count);
        } else {
            deallocate_bytes(block, whole_huge_pages(count));
        }
    }

    friend bool operator==(const WorkingAllocator& /*a*/, const WorkingAllocator& /*b*/) noexcept { return true; }

private:
    static constexpr std::size_t LARGE = std::size_t{256} << 10;
    static std::size_t whole_huge_pages(std::size_t count) noexcept {
        return (count * sizeof(T) + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    }
};

}  // namespace zel_package::detail
