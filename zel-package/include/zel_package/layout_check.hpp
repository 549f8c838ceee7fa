#pragma once
// Every segment and region slice that a structural rule on tile memory
// rejects, for showing a package read with `ReadOptions::verify` off.
// `Application::validate` applies the same rules, with the same texts, but
// stops at the first violation of any rule.

#include "zel_package/cxx23.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zel_package/binding_lists.hpp"
#include "zel_package/model.hpp"

namespace zel_package {

/// One rejected segment: `app.tiles[tile].segments[segment]`.
struct SegmentViolation {
    std::size_t tile = 0;
    std::size_t segment = 0;
    std::string message;
};

/// One rejected region slice: slice `slice` of binding `binding` of `list`.
struct SliceViolation {
    BindingList list = BindingList::Inputs;
    std::size_t binding = 0;
    std::size_t slice = 0;
    std::string message;
};

/// The violations of one application, in model order; a segment that breaks
/// two rules (outside tile memory and overlapping) is listed once per rule.
struct LayoutViolations {
    std::vector<SegmentViolation> segments;
    std::vector<SliceViolation> slices;
    [[nodiscard]] bool empty() const noexcept { return segments.empty() && slices.empty(); }
};

/// Checks every segment (its range, its blob range, overlaps within its tile)
/// and every region slice (its size and range, its tile) of `app`; a failed
/// allocation is `Io`.
[[nodiscard]] std::expected<LayoutViolations, PackageError> layout_violations(const Application& app);

}  // namespace zel_package
