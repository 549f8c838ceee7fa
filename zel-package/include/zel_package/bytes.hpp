#pragma once
// Owned byte buffers for decoded blob payloads: a contiguous, growable
// sequence of bytes with the interface of a vector of bytes. Large buffers
// are mapped straight from the kernel and advised for transparent huge pages,
// since first touch of 4 KiB pages costs more than decoding into them. A
// read keeps smaller ones in its model's storage (model_allocator.hpp).

#include "zel_package/cxx23.hpp"
#include "zel_package/model_allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>

namespace zel_package {

/// A decoded payload. New bytes are zero, as in any vector, unless made by
/// `resize_for_overwrite`. A contiguous range: `std::span<const std::uint8_t>`
/// views it. Buffers under 2 MiB come from the storage of the allocator
/// given at construction, when it has one; a copy never does.
class Bytes {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint8_t&;
    using const_reference = const std::uint8_t&;
    using pointer = std::uint8_t*;
    using const_pointer = const std::uint8_t*;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    Bytes() noexcept = default;
    /// Empty, with buffers under 2 MiB from `allocator`'s storage.
    explicit Bytes(const ModelAllocator<std::uint8_t>& allocator) noexcept : allocator_(allocator) {}
    /// `count` zero bytes.
    explicit Bytes(std::size_t count);
    /// `count` copies of `value`.
    Bytes(std::size_t count, std::uint8_t value);
    /// A copy of `bytes`.
    explicit Bytes(std::span<const std::uint8_t> bytes);
    /// A copy of `bytes`, in `allocator`'s storage when under 2 MiB.
    Bytes(std::span<const std::uint8_t> bytes, const ModelAllocator<std::uint8_t>& allocator);
    Bytes(std::initializer_list<std::uint8_t> bytes) : Bytes(std::span(bytes.begin(), bytes.size())) {}
    /// The bytes of `[first, last)`.
    template <std::input_iterator Iterator, std::sentinel_for<Iterator> Sentinel>
    Bytes(Iterator first, Sentinel last) {
        assign(first, last);
    }

    Bytes(const Bytes& other);
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(const Bytes& other);
    Bytes& operator=(Bytes&& other) noexcept;
    ~Bytes();

    [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    [[nodiscard]] iterator begin() noexcept { return data_; }
    [[nodiscard]] iterator end() noexcept { return data_ + size_; }
    [[nodiscard]] const_iterator begin() const noexcept { return data_; }
    [[nodiscard]] const_iterator end() const noexcept { return data_ + size_; }
    [[nodiscard]] const_iterator cbegin() const noexcept { return data_; }
    [[nodiscard]] const_iterator cend() const noexcept { return data_ + size_; }

    [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    [[nodiscard]] std::uint8_t& front() noexcept { return data_[0]; }
    [[nodiscard]] const std::uint8_t& front() const noexcept { return data_[0]; }
    [[nodiscard]] std::uint8_t& back() noexcept { return data_[size_ - 1]; }
    [[nodiscard]] const std::uint8_t& back() const noexcept { return data_[size_ - 1]; }

    /// Storage for at least `count` bytes; `std::bad_alloc` if there is none.
    void reserve(std::size_t count);
    /// `count` bytes; new ones are zero.
    void resize(std::size_t count) { resize(count, 0); }
    /// `count` bytes; new ones are `value`.
    void resize(std::size_t count, std::uint8_t value);
    /// `count` bytes, the new ones left unwritten: the caller writes each
    /// before anything reads it, as a decoder does.
    void resize_for_overwrite(std::size_t count);
    void shrink_to_fit();
    void clear() noexcept { size_ = 0; }

    void push_back(std::uint8_t value);
    void pop_back() noexcept { --size_; }
    /// Replaces the contents with `bytes`.
    void assign(std::span<const std::uint8_t> bytes);
    template <std::input_iterator Iterator, std::sentinel_for<Iterator> Sentinel>
    void assign(Iterator first, Sentinel last) {
        if constexpr (std::forward_iterator<Iterator> && std::sized_sentinel_for<Sentinel, Iterator>) {
            const auto count = static_cast<std::size_t>(last - first);
            clear();
            resize_for_overwrite(count);
            for (std::size_t i = 0; i < count; ++i, ++first) {
                data_[i] = static_cast<std::uint8_t>(*first);
            }
        } else {
            clear();
            for (; first != last; ++first) {
                push_back(static_cast<std::uint8_t>(*first));
            }
        }
    }
    void swap(Bytes& other) noexcept;
    friend void swap(Bytes& a, Bytes& b) noexcept { a.swap(b); }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

private:
    // Moves the contents to a block of `capacity` bytes.
    void reallocate(std::size_t capacity);
    // Room for `count` bytes, growing geometrically as a vector does.
    void grow_to(std::size_t count);
    // True when a block of `capacity` bytes comes from the allocator's storage.
    [[nodiscard]] bool in_storage(std::size_t capacity) const noexcept;
    // Gives the block back: to the heap, or to its storage, which keeps the
    // blocks that a read made until it goes.
    void free_block() noexcept;

    ModelAllocator<std::uint8_t> allocator_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace zel_package
