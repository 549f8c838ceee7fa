// Storage for decoded payloads. Large buffers are mapped by malloc straight
// from the kernel, so their pages are zero and untouched until written; asking
// for transparent huge pages cuts the cost of first touch by an order of
// magnitude on big payloads.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "zel_package/bytes.hpp"

namespace zel_package::detail {
namespace {

constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

void advise_huge_pages(void* pointer, std::size_t size) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(pointer);
    const auto first = (start + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    const auto end = (start + size) & ~(HUGE_PAGE_SIZE - 1);
    if (first < end) {
        // Advice only: a kernel without huge pages leaves the mapping as it is.
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

}  // namespace

void* allocate_bytes(std::size_t size) {
    if (size == 0) {
        size = 1;
    }
    void* pointer = nullptr;
    if (size > SIZE_MAX - HUGE_PAGE_SIZE) {
        throw std::bad_alloc();
    }
    if (size >= HUGE_PAGE_SIZE) {
        // Aligned so that the whole buffer can be backed by huge pages.
        pointer = std::aligned_alloc(HUGE_PAGE_SIZE, (size + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1));
        if (pointer != nullptr) {
            advise_huge_pages(pointer, size);
        }
    } else {
        pointer = std::malloc(size);
    }
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

void deallocate_bytes(void* pointer, std::size_t) noexcept { std::free(pointer); }

}  // namespace zel_package::detail
