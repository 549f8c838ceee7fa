// Storage for decoded payloads and messages. Small blocks come from malloc.
// Large ones are mapped straight from the kernel, so their pages stay
// untouched until written, and the whole 2 MiB stretches of them are advised
// for transparent huge pages: first touch of 4 KiB pages costs more than
// decoding into them. The tail past the last whole huge page keeps 4 KiB
// pages, so a buffer never holds more resident memory than its length rounds
// up to.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/payload_storage.hpp"

namespace zel_package::detail {
namespace {

constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;
constexpr std::size_t PAGE_SIZE = 4096;

std::uintptr_t round_up(std::uintptr_t value, std::size_t to) { return (value + to - 1) & ~(to - 1); }

std::size_t mapped_length(std::size_t size) { return round_up(size, PAGE_SIZE); }

// Maps `size` bytes starting on a huge-page boundary: map more, then give back
// the slack before and after.
void* map_aligned(std::size_t size) {
    const std::size_t length = mapped_length(size);
    void* mapped = ::mmap(nullptr, length + HUGE_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto first = reinterpret_cast<std::uintptr_t>(mapped);
    const auto start = round_up(first, HUGE_PAGE_SIZE);
    const auto end = first + length + HUGE_PAGE_SIZE;
    if (start > first) {
        ::munmap(mapped, start - first);
    }
    if (end > start + length) {
        ::munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    }
    // Advice only: a kernel without huge pages leaves the mapping as it is.
    (void)::madvise(reinterpret_cast<void*>(start), size & ~(HUGE_PAGE_SIZE - 1), MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

}  // namespace

void* allocate_bytes(std::size_t size) {
    if (size > SIZE_MAX - 2 * HUGE_PAGE_SIZE) {
        throw std::bad_alloc();
    }
    if (size >= HUGE_PAGE_SIZE) {
        return map_aligned(size);
    }
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

void deallocate_bytes(void* pointer, std::size_t size) noexcept {
    if (size >= HUGE_PAGE_SIZE) {
        ::munmap(pointer, mapped_length(size));
    } else {
        std::free(pointer);
    }
}

}  // namespace zel_package::detail

namespace zel_package {

std::uint8_t* PayloadAllocator::allocate(std::size_t count) {
    return static_cast<std::uint8_t*>(detail::allocate_bytes(count));
}

void PayloadAllocator::deallocate(std::uint8_t* pointer, std::size_t count) noexcept {
    detail::deallocate_bytes(pointer, count);
}

}  // namespace zel_package
