// layout_violations: every segment and slice that a tile memory rule rejects,
// with the rule's text, and agreement with validate on which comes first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package_builder.hpp"
#include "zel_package/layout_check.hpp"

namespace zel_package {
namespace {

using ::testing::ElementsAreArray;
using Edit = std::function<void(Application&)>;

// "tile/segment: text" and "list/binding/slice: text", for comparing whole lists.
std::vector<std::string> described(const LayoutViolations& found) {
    std::vector<std::string> lines;
    // Segments are written before slices, whatever order the checker met them in, so expected
    // lists must put segment lines first and keep each vector's own order.
    for (const SegmentViolation& v : found.segments) {
        lines.push_back(std::to_string(v.tile) + "/" + std::to_string(v.segment) + ": " + v.message);
    }
    for (const SliceViolation& v : found.slices) {
        // The list enumerator is printed as its integer value; the slice cases below, which edit
        // an output, expect 1 here.
        lines.push_back("slice " + std::to_string(static_cast<int>(v.list)) + "/" + std::to_string(v.binding) + "/" +
                        std::to_string(v.slice) + ": " + v.message);
    }
    return lines;
}

// With a file size of 0 the segment takes no bytes from blob 0, so cases built with it turn on
// address and memory size alone.
Segment segment_at(std::uint32_t address, std::uint32_t size) {
    return Segment{.address = address, .memory_size = size, .blob = 0, .blob_offset = 0, .file_size = 0};
}

struct Case {
    const char* name;
    Edit edit;
    // Compared in order and in full, so an extra, missing or reordered violation fails the case;
    // an empty list means validate must accept the edited application.
    std::vector<std::string> expected;
};

// Tile 0 is physical tile 3 with segments 0 (0x4C000, 256) and 1 (0x4D000,
// 0x1000); tile 1 is physical tile 4; output "result" has one slice on tile 4.
const Case CASES[] = {
    {"valid", [](Application&) {}, {}},
    {"segments outside the window, each one",
     [](Application& app) {
         app.tiles[0].segments[0].address = 0x1000;
         app.tiles[1].segments.push_back(segment_at(0xE8000, 16));
     },
     {"0/0: invalid segment on tile 3", "1/0: invalid segment on tile 4"}},
    {"end past 32 bits", [](Application& app) { app.tiles[1].segments.push_back(segment_at(0xFFFFF000, 0x2000)); },
     {"1/0: segment address overflow"}},
    {"blob range out of bounds", [](Application& app) { app.tiles[0].segments[1].blob_offset = 400; },
     {"0/1: invalid segment on tile 3"}},
    {"blob index out of bounds", [](Application& app) { app.tiles[0].segments[1].blob = 7; },
     {"0/1: invalid segment on tile 3"}},
    {"every segment of an overlap, not its neighbours",
     [](Application& app) {
         auto& segments = app.tiles[1].segments;
         // Segment 0 ends at 0x61000, so 2 (0x60800) and 3 (0x60F00) both start inside it. Segment
         // 4 starts at 0x62F00, exactly where 3 ends, and touching is not overlap. Segment 5 lies
         // within 3 but has size 0, so it is not reported either.
         segments = {segment_at(0x60000, 0x1000), segment_at(0x70000, 0x100), segment_at(0x60800, 0x100),
                     segment_at(0x60F00, 0x2000), segment_at(0x62F00, 0x100), segment_at(0x61000, 0)};
     },
     {"1/0: overlapping segments on tile 4", "1/2: overlapping segments on tile 4",
      "1/3: overlapping segments on tile 4"}},
    {"a segment contained in a long one, met after a short one",
     [](Application& app) {
         // Segment 0 runs to 0x70000 and segment 1 ends at 0x61010. Segment 2 at 0x68000 is clear
         // of 1 but inside 0, so comparing only with the previous segment by address would miss
         // it.
         app.tiles[1].segments = {segment_at(0x60000, 0x10000), segment_at(0x61000, 0x10), segment_at(0x68000, 0x10)};
     },
     {"1/0: overlapping segments on tile 4", "1/1: overlapping segments on tile 4",
      "1/2: overlapping segments on tile 4"}},
    {"slices: missing tile, too large, overflow",
     [](Application& app) {
         // The sample's own slice keeps index 0, so the three added here are reported as 1, 2 and
         // 3.
         auto& slices = app.outputs[0].slices;
         slices.push_back(RegionSlice{9, 0x50000, 0, 24});
         slices.push_back(RegionSlice{4, 0x50000, 0, 0x100000000});
         // 0xFFFFFFF0 + 0x20 is 0x100000010, which no longer fits in 32 bits.
         slices.push_back(RegionSlice{4, 0xFFFFFFF0, 0, 0x20});
     },
     {"slice 1/0/1: binding result references invalid tile memory", "slice 1/0/2: binding result slice is too large",
      "slice 1/0/3: binding address overflow"}},
};

TEST(LayoutViolations, ListEveryRejectedElementWithTheTextValidateGivesFirst) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        Application app = testing::expected_application(testing::sample_spec());
        // Must run before the edit: cases that push onto tile 1 count on their first segment
        // getting index 0.
        app.tiles[1].segments.clear();
        c.edit(app);
        const auto checked = layout_violations(app);
        // Rule violations arrive inside the value, so an error result here fails the test even for
        // cases that expect violations.
        ASSERT_TRUE(checked.has_value()) << checked.error().diagnostic();
        const LayoutViolations& found = *checked;
        EXPECT_THAT(described(found), ElementsAreArray(c.expected));
        EXPECT_EQ(found.empty(), c.expected.empty());
        const auto valid = app.validate();
        ASSERT_EQ(valid.has_value(), c.expected.empty());
        if (!valid) {
            // validate stops at one problem, and it must be the first segment violation, or the
            // first slice violation when no segment is rejected.
            const std::string& first =
                found.segments.empty() ? found.slices.front().message : found.segments.front().message;
            EXPECT_EQ(valid.error().diagnostic(), "Invalid(\"" + first + "\")");
        }
    }
}

}  // namespace
}  // namespace zel_package
