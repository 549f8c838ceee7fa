#pragma once
// Blocks for decoded payloads (Bytes) and for framed messages: small ones
// from malloc, large ones mapped and advised for transparent huge pages.

#include <cstddef>

namespace zel_package::detail {

/// Blocks of this size and more are mapped and advised for huge pages.
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

/// Allocates `size` bytes; large blocks are advised for transparent huge
/// pages. `std::bad_alloc` when there is no room.
[[nodiscard]] void* allocate_bytes(std::size_t size);
/// Frees a block from allocate_bytes; `size` must be the size it was allocated with.
void deallocate_bytes(void* pointer, std::size_t size) noexcept;

}  // namespace zel_package::detail
