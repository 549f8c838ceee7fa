#pragma once
// The structural rules on where segments and region slices lie, each giving
// the text of its violation. `validate` stops at the first violation;
// `layout_violations` collects every one, element by element.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/u32_map.hpp"
#include "zel_package/application.hpp"

namespace zel_package::detail {

/// The text of the rule that `segment` of tile `tile` breaks: its end overflows
/// 32 bits, it lies outside tile memory, or its blob range does not exist.
[[nodiscard]] std::optional<std::string> segment_violation(const Segment& segment, std::uint32_t tile,
                                                           const std::vector<Blob>& blobs);

/// The text for segments of tile `tile` that overlap one another.
[[nodiscard]] std::string overlap_violation(std::uint32_t tile);

/// The text of the rule that `slice` of `binding` breaks: too large, its end
/// overflows 32 bits, or it lies outside the memory of the tiles in `tile_ids`.
[[nodiscard]] std::optional<std::string> region_slice_violation(const RegionSlice& slice, const Binding& binding,
                                                                const U32Set& tile_ids);

}  // namespace zel_package::detail
