// Bytes, and the storage of decoded payloads and messages. Small blocks come
// from malloc, or, for a Bytes on a read's storage, from that storage
// (model_storage.cpp). Large ones are mapped straight from the kernel, so their
// pages stay untouched until written, and the whole 2 MiB stretches of them are
// advised for transparent huge pages: first touch of 4 KiB pages costs more
// than decoding into them. The tail past the last whole huge page keeps 4 KiB
// pages, so a buffer never holds more resident memory than its length rounds up
// to.

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "support/payload_blocks.hpp"
#include "zel_package/bytes.hpp"

namespace zel_package::detail {
namespace {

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

Bytes::Bytes(std::size_t count) { resize(count); }

Bytes::Bytes(std::size_t count, std::uint8_t value) { resize(count, value); }

Bytes::Bytes(std::span<const std::uint8_t> bytes) { assign(bytes); }

Bytes::Bytes(std::span<const std::uint8_t> bytes, const ModelAllocator<std::uint8_t>& allocator)
    : allocator_(allocator) {
    assign(bytes);
}

Bytes::Bytes(const Bytes& other) : Bytes(std::span<const std::uint8_t>(other)) {}

Bytes::Bytes(Bytes&& other) noexcept
    : allocator_(std::move(other.allocator_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(const Bytes& other) {
    if (this != &other) {
        assign(other);
    }
    return *this;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    Bytes(std::move(other)).swap(*this);
    return *this;
}

Bytes::~Bytes() { free_block(); }

bool Bytes::in_storage(std::size_t capacity) const noexcept {
    return allocator_.has_storage() && capacity < detail::HUGE_PAGE_SIZE;
}

void Bytes::free_block() noexcept {
    if (data_ == nullptr) {
        return;
    }
    if (in_storage(capacity_)) {
        allocator_.deallocate(data_, capacity_);  // kept by the storage, unless taken after its seal
    } else {
        detail::deallocate_bytes(data_, capacity_);
    }
}

void Bytes::reallocate(std::size_t capacity) {
    auto* block = in_storage(capacity) ? allocator_.allocate(capacity)
                                       : static_cast<std::uint8_t*>(detail::allocate_bytes(capacity));
    if (size_ != 0) {
        std::memcpy(block, data_, size_);
    }
    free_block();
    data_ = block;
    capacity_ = capacity;
}

void Bytes::grow_to(std::size_t count) {
    if (count > capacity_) {
        reallocate(capacity_ > SIZE_MAX / 2 ? count : std::max(count, 2 * capacity_));
    }
}

void Bytes::reserve(std::size_t count) {
    if (count > capacity_) {
        reallocate(count);
    }
}

void Bytes::resize(std::size_t count, std::uint8_t value) {
    grow_to(count);
    if (count > size_) {
        std::memset(data_ + size_, value, count - size_);
    }
    size_ = count;
}

void Bytes::resize_for_overwrite(std::size_t count) {
    grow_to(count);
    size_ = count;
}

void Bytes::shrink_to_fit() {
    if (capacity_ == size_) {
        return;
    }
    if (size_ == 0) {
        free_block();
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    reallocate(size_);
}

void Bytes::push_back(std::uint8_t value) {
    if (size_ == capacity_) {
        grow_to(size_ + 1);
    }
    data_[size_++] = value;
}

void Bytes::assign(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > capacity_) {
        Bytes fresh(allocator_);
        fresh.reallocate(bytes.size());
        std::memcpy(fresh.data_, bytes.data(), bytes.size());
        fresh.size_ = bytes.size();
        swap(fresh);
        return;
    }
    if (!bytes.empty()) {
        std::memmove(data_, bytes.data(), bytes.size());
    }
    size_ = bytes.size();
}

void Bytes::swap(Bytes& other) noexcept {
    allocator_.swap(other.allocator_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zel_package
