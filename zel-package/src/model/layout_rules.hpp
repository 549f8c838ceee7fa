#pragma once
// The structural rules on where segments and region slices lie, each giving
// the text of its violation. `validate` stops at the first violation;
// `layout_violations` collects every one, element by element.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/u32_map.hpp"
#include "zel_package/model.hpp"

namespace zel_package::detail {

/// The decoded size of each blob: that of the bytes a model holds, or the
/// sizes a read recorded when it kept no bytes.
class BlobSizes {
public:
    BlobSizes(const ModelVector<Blob>& blobs) noexcept : blobs_(&blobs) {}  // NOLINT: converts on purpose
    BlobSizes(const std::vector<std::uint64_t>& sizes) noexcept : sizes_(&sizes) {}  // NOLINT

    [[nodiscard]] std::size_t count() const noexcept { return blobs_ != nullptr ? blobs_->size() : sizes_->size(); }
    [[nodiscard]] std::uint64_t operator[](std::size_t blob) const noexcept {
        return blobs_ != nullptr ? (*blobs_)[blob].bytes.size() : (*sizes_)[blob];
    }

private:
    const ModelVector<Blob>* blobs_ = nullptr;
    const std::vector<std::uint64_t>* sizes_ = nullptr;
};

/// The text of the rule that `segment` of tile `tile` breaks: its end overflows
/// 32 bits, it lies outside tile memory, or its blob range does not exist.
[[nodiscard]] std::optional<std::string> segment_violation(const Segment& segment, std::uint32_t tile,
                                                           const BlobSizes& blobs);

/// The text for segments of tile `tile` that overlap one another.
[[nodiscard]] std::string overlap_violation(std::uint32_t tile);

/// The text of the rule that `slice` of `binding` breaks: too large, its end
/// overflows 32 bits, or it lies outside the memory of the tiles in `tile_ids`.
[[nodiscard]] std::optional<std::string> region_slice_violation(const RegionSlice& slice, const Binding& binding,
                                                                const U32Set& tile_ids);

}  // namespace zel_package::detail
