#pragma once
// The library's way around the zero fill of Bytes: a buffer that the decoder
// sizes without writing, fills itself, and then hands over as ordinary Bytes.

#include <cstddef>

#include "zel_package/bytes.hpp"

namespace zel_package::detail {

/// Allocates `size` bytes; large blocks are advised for transparent huge pages.
[[nodiscard]] void* allocate_bytes(std::size_t size);
/// Frees a block from allocate_bytes; `size` must be the size it was allocated with.
void deallocate_bytes(void* pointer, std::size_t size) noexcept;

struct PayloadStorage {
    /// An empty buffer whose resize leaves new bytes unwritten.
    [[nodiscard]] static Bytes unfilled() {
        PayloadAllocator allocator;
        allocator.zero_fill_ = false;
        return Bytes(allocator);
    }
    /// The same storage, now zero-filling on growth like any Bytes.
    [[nodiscard]] static Bytes settled(Bytes&& bytes) { return Bytes(std::move(bytes), PayloadAllocator{}); }
};

}  // namespace zel_package::detail
