#pragma once
// Owned byte buffers for decoded blob payloads. Large buffers are mapped
// straight from the kernel and advised for transparent huge pages, since first
// touch of 4 KiB pages costs more than decoding into them. New bytes are
// zero-filled, as in any vector; the library's own decoders, which write every
// byte they keep, skip that fill internally.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace zel_package {

namespace detail {
struct PayloadStorage;
}  // namespace detail

/// Allocator of payload bytes. Every instance frees every block, so buffers
/// move and swap freely between vectors.
class PayloadAllocator {
public:
    using value_type = std::uint8_t;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;

    template <class U>
    struct rebind {
        static_assert(std::is_same_v<U, std::uint8_t>, "payload storage holds bytes only");
        using other = PayloadAllocator;
    };

    PayloadAllocator() noexcept = default;

    [[nodiscard]] std::uint8_t* allocate(std::size_t count);
    void deallocate(std::uint8_t* pointer, std::size_t count) noexcept;

    /// A new byte is zero unless the library's decoder is about to write it.
    void construct(std::uint8_t* pointer) noexcept {
        if (zero_fill_) {
            *pointer = 0;
        }
    }
    template <class Value>
    void construct(std::uint8_t* pointer, Value&& value) noexcept {
        *pointer = static_cast<std::uint8_t>(std::forward<Value>(value));
    }

    /// A copied vector zero-fills again, whatever the source did.
    [[nodiscard]] PayloadAllocator select_on_container_copy_construction() const noexcept { return {}; }

    bool operator==(const PayloadAllocator&) const noexcept { return true; }

private:
    friend struct detail::PayloadStorage;
    bool zero_fill_ = true;
};

/// A decoded payload.
using Bytes = std::vector<std::uint8_t, PayloadAllocator>;

}  // namespace zel_package
