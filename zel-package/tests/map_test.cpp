// zelpkg map and report as a user runs them: the SVG is read back as text,
// its elements found by class and their data- attributes and titles compared
// with the package the test built; the report's embedded data is read back as
// JSON. What the report's page draws is tested in a browser (tests/browser).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "package_builder.hpp"
#include "picture.hpp"
#include "tool_run.hpp"
#include "test_files.hpp"
#include "zel_package/fields.hpp"

// A record of three fields, two of which a tooltip's text does not name.
struct TooltipProbe {
    std::uint32_t address = 0;
    std::uint32_t later = 0;
    std::uint64_t size = 0;
};

template <>
struct zel_package::Description<TooltipProbe> {
    static constexpr std::string_view name = "TooltipProbe";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("address", "where it starts", &TooltipProbe::address, Notation::Hex),
        detail::make_field<FieldKind::U32>("later", "a field added later", &TooltipProbe::later),
        detail::make_field<FieldKind::U64>("size", "how long it is", &TooltipProbe::size),
    };
};

namespace zel_package {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

// One start tag: its name, attributes and the text of its <title> child, if any.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string title;
    [[nodiscard]] std::string operator[](const std::string& key) const {
        auto at = attributes.find(key);
        return at == attributes.end() ? "<absent>" : at->second;
    }
    [[nodiscard]] bool has_class(const std::string& word) const {
        std::istringstream words((*this)["class"]);
        for (std::string w; words >> w;) {
            if (w == word) return true;
        }
        return false;
    }
};

// Reads every element of an SVG and checks that its tags nest, that no
// attribute value holds a '<' and that every '&' starts an entity: what a
// broken escape of a package's text would show.
std::vector<Element> parse_svg(const std::string& svg) {
    std::vector<Element> elements;
    std::vector<std::pair<std::string, std::size_t>> open;  // name, index in elements
    static const std::regex ATTRIBUTE(R"re(([a-zA-Z0-9:-]+)="([^"<]*)")re");
    static const std::regex AMPERSAND(R"(&(?!(amp|lt|gt|quot|#39);))");
    EXPECT_FALSE(std::regex_search(svg, AMPERSAND)) << "a bare '&'";
    std::size_t at = svg.find("<svg");
    EXPECT_NE(at, std::string::npos);
    while (at != std::string::npos && at < svg.size()) {
        const std::size_t end = svg.find('>', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated tag at " << at;
            break;
        }
        std::string tag = svg.substr(at + 1, end - at - 1);
        if (tag.starts_with('/')) {
            const std::string name = tag.substr(1);
            if (open.empty() || open.back().first != name) {
                ADD_FAILURE() << "</" << name << "> closes " << (open.empty() ? "nothing" : open.back().first);
                return elements;
            }
            if (name == "title") {
                const std::size_t title_start = svg.rfind("<title>", at) + 7;
                elements[open[open.size() - 2].second].title = svg.substr(title_start, at - title_start);
            }
            open.pop_back();
        } else {
            const bool closed = tag.ends_with('/');
            if (closed) tag.pop_back();
            Element element;
            element.name = tag.substr(0, tag.find(' '));
            const std::string rest = tag.substr(element.name.size());
            std::string leftover = std::regex_replace(rest, ATTRIBUTE, "");
            EXPECT_EQ(leftover.find_first_not_of(' '), std::string::npos) << "malformed attributes: " << tag;
            for (std::sregex_iterator it(rest.begin(), rest.end(), ATTRIBUTE), last; it != last; ++it) {
                element.attributes[(*it)[1]] = (*it)[2];
            }
            elements.push_back(element);
            if (!closed) open.emplace_back(element.name, elements.size() - 1);
        }
        at = svg.find('<', end);
    }
    EXPECT_TRUE(open.empty()) << "unclosed <" << (open.empty() ? "" : open.back().first) << ">";
    return elements;
}

std::vector<Element> with_class(const std::vector<Element>& elements, const std::string& word) {
    std::vector<Element> found;
    for (const Element& element : elements) {
        if (element.has_class(word)) found.push_back(element);
    }
    return found;
}

Segment segment_at(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size = 0,
                   std::uint32_t flags = 0) {
    return Segment{.address = address, .memory_size = memory_size, .blob = 0, .blob_offset = 0,
                   .file_size = file_size, .flags = flags};
}

// Tile 3: two segments (flags 0 and 5); tile 4: one; output "result" on tile 4.
testing::PackageSpec small_spec() {
    testing::PackageSpec spec = testing::sample_spec();
    spec.model.tiles[0].segments[1].flags = 5;
    spec.model.tiles[1].segments = {segment_at(0x60000, 0x2000, 0x80, 6)};
    spec.model.tiles[1].entry_point = 0x60000;
    return spec;
}

class MapTest : public ::testing::Test {
protected:
    fs::path package(const testing::PackageSpec& spec, const std::string& name = "package.zel") const {
        const fs::path path = dir_ / name;
        const auto bytes = testing::build_package(spec);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static testing::ToolRun zelpkg(const std::vector<std::string>& args) { return testing::run_tool(ZELPKG_PATH, args); }

    // The SVG of `spec` on standard output, parsed.
    std::vector<Element> map(const testing::PackageSpec& spec, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"map", package(spec).string(), "-o", "-"};
        args.insert(args.end(), extra.begin(), extra.end());
        const testing::ToolRun run = zelpkg(args);
        EXPECT_EQ(run.status, 0) << run.err;
        svg_ = run.out;
        return parse_svg(run.out);
    }

    testing::TemporaryDirectory directory_{"map_test_"};
    fs::path dir_ = directory_.path();
    mutable std::string svg_;
};

TEST_F(MapTest, EachSegmentIsOneElementWithItsFiguresAndTooltip) {
    const testing::PackageSpec spec = small_spec();
    const std::vector<Element> elements = map(spec);
    const std::vector<Element> segments = with_class(elements, "segment");
    ASSERT_EQ(segments.size(), 3u);
    std::size_t k = 0;
    for (const TileImage& tile : spec.model.tiles) {
        for (std::size_t i = 0; i < tile.segments.size(); ++i, ++k) {
            const Segment& s = tile.segments[i];
            const Element& e = segments[k];
            EXPECT_EQ(e["data-tile"], std::to_string(tile.physical_tile));
            EXPECT_EQ(e["data-address"], fmt::format("0x{:x}", s.address));
            EXPECT_EQ(e["data-memory-size"], std::to_string(s.memory_size));
            EXPECT_EQ(e["data-file-size"], std::to_string(s.file_size));
            EXPECT_EQ(e["data-flags"], fmt::format("0x{:x}", s.flags));
            EXPECT_FALSE(e.has_class("rejected"));
            // Fields that the tooltip's text does not name follow it (see CompleteTooltip).
            EXPECT_THAT(e.title, StartsWith(fmt::format("tile {} segment {}: 0x{:x}..0x{:x}, {} bytes of memory, {} "
                                                        "from blob 0 at offset {}, flags 0x{:x}",
                                                        tile.physical_tile, i, s.address, s.address + s.memory_size,
                                                        s.memory_size, s.file_size, s.blob_offset, s.flags)));
        }
    }
    // The blob-backed part is solid and the zero-filled rest lighter; a segment
    // that is all file has no zero-filled part, one with no file bytes no solid part.
    EXPECT_EQ(with_class(elements, "file").size(), 3u);
    EXPECT_EQ(with_class(elements, "zero").size(), 3u);
    const auto slices = with_class(elements, "slice");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0]["data-binding"], "result");
    EXPECT_EQ(slices[0]["data-tile"], "4");
    EXPECT_EQ(slices[0]["data-tile-address"], "0x50000");
    EXPECT_EQ(slices[0].title, "output &quot;result&quot; slice 0: tile 4, 0x50000..0x50018, 24 bytes at file offset 0");
    const auto markers = with_class(elements, "marker");
    ASSERT_EQ(markers.size(), 6u);  // entry, command and diagnostic of both tiles
    EXPECT_EQ(markers[3]["data-kind"], "entry");
    EXPECT_EQ(markers[3].title, "tile 4 entry address 0x60000");
    EXPECT_EQ(with_class(elements, "band").size(), 2u);
    EXPECT_EQ(with_class(elements, "tile").size(), 0u) << "no overview for two tiles";
    // One legend entry per distinct flag value.
    EXPECT_THAT(svg_, HasSubstr(">flags 0x0<"));
    EXPECT_THAT(svg_, HasSubstr(">flags 0x5<"));
    EXPECT_THAT(svg_, HasSubstr(">flags 0x6<"));
}

// A described field's value as the pictures show it.
template <class Field, class Record>
std::string shown(const Field& field, const Record& record) {
    if constexpr (Field::kind == FieldKind::RecordList) {
        return std::to_string(field.of(record).size());
    } else {
        return field.notation == Notation::Decimal ? std::to_string(field.of(record))
               : field.notation == Notation::Hex   ? fmt::format("0x{:x}", field.of(record))
                                                   : fmt::format("0x{:08x}", field.of(record));
    }
}

template <class Record>
void expect_every_field(const Element& element, const Record& record, bool in_title) {
    for_each_field<Record>([&](const auto& field) {
        std::string attribute = "data-" + std::string(field.name);
        std::replace(attribute.begin(), attribute.end(), '_', '-');
        EXPECT_EQ(element[attribute], shown(field, record)) << field.name;
        if (in_title) {
            EXPECT_THAT(element.title, HasSubstr(shown(field, record))) << field.name;
        }
    });
}

// Every field of a drawn segment, slice and tile is in its data- attributes,
// and every field of a segment or slice in its tooltip; the values differ from
// field to field, so a field left out or shown in another's place is seen.
TEST_F(MapTest, DrawnRecordsCarryEveryDescribedField) {
    testing::PackageSpec spec = small_spec();
    spec.model.tiles[1].segments = {Segment{.address = 0x60010, .memory_size = 0x2345, .blob = 0, .blob_offset = 17,
                                            .file_size = 0x81, .flags = 0xa6}};
    spec.model.tiles[1].entry_point = 0x60020;
    spec.model.tiles[1].command_address = 0x60030;
    spec.model.tiles[1].diagnostic_address = 0x60040;
    spec.model.outputs[0].slices[0] = RegionSlice{4, 0x50010, 3, 21};
    const std::vector<Element> elements = map(spec);
    const auto segments = with_class(elements, "segment");
    ASSERT_EQ(segments.size(), 3u);
    expect_every_field(segments[2], spec.model.tiles[1].segments[0], true);
    const auto slices = with_class(elements, "slice");
    ASSERT_EQ(slices.size(), 1u);
    expect_every_field(slices[0], spec.model.outputs[0].slices[0], true);
    const auto bands = with_class(elements, "band");
    ASSERT_EQ(bands.size(), 2u);
    expect_every_field(bands[1], spec.model.tiles[1], false);
}

// A field that a tooltip's text does not name follows the text, in declared
// order and notation, so that a field added to a record shows by itself.
TEST(Tooltip, FieldsThatItsTextDoesNotNameFollowIt) {
    const std::string tooltip = zelpkg::picture::complete_tooltip<TooltipProbe>("at {address}");
    EXPECT_EQ(tooltip, "at {address}, later {later}, size {size}");
    EXPECT_EQ(zelpkg::picture::tooltip_text(tooltip, TooltipProbe{.address = 0x4c010, .later = 3, .size = 70}, {}),
              "at 0x4c010, later 3, size 70");
    EXPECT_EQ(zelpkg::picture::complete_tooltip<TooltipProbe>("{size} at {address}, {later}"), "{size} at {address}, {later}");
}

// Names come from the package: XML's special characters become entities and
// control characters the project's escapes, inside titles and attributes.
TEST_F(MapTest, TextsFromThePackageAreEscaped) {
    testing::PackageSpec spec = small_spec();
    spec.model.outputs[0].name = "a<b>&\"c'\n</svg>";
    const std::vector<Element> elements = map(spec);
    const auto slices = with_class(elements, "slice");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0]["data-binding"], "a&lt;b&gt;&amp;&quot;c&#39;\\n&lt;/svg&gt;");
    EXPECT_THAT(slices[0].title, HasSubstr("output &quot;a&lt;b&gt;&amp;\\&quot;c&#39;\\n&lt;/svg&gt;&quot; slice 0"));
    EXPECT_THAT(svg_, Not(HasSubstr("<b>")));
}

// Read without verification, a refused package is drawn, and exactly the
// elements that a rule rejects are red, with the rule's text.
TEST_F(MapTest, NoVerifyMarksRejectedSegmentsAndSlicesInRed) {
    testing::PackageSpec spec = small_spec();
    spec.model.tiles[1].segments.push_back(segment_at(0x61000, 0x100));  // overlaps 0x60000..0x62000
    spec.model.tiles[1].segments.push_back(segment_at(0x80000, 0x100));
    spec.model.tiles[0].segments[0].address = 0x1000;  // below the window
    spec.model.outputs[0].slices.push_back(RegionSlice{9, 0x50000, 24, 8});  // no tile 9
    const fs::path path = package(spec);

    const testing::ToolRun refused = zelpkg({"map", path.string(), "-o", (dir_ / "refused.svg").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, fmt::format("zelpkg: {}: Invalid(\"invalid segment on tile 3\")\n", path.string()));
    EXPECT_FALSE(fs::exists(dir_ / "refused.svg"));

    const std::vector<Element> elements = map(spec, {"--no-verify"});
    std::map<std::string, std::string> red;  // "tile/index" -> violation
    for (const Element& e : with_class(elements, "segment")) {
        if (e.has_class("rejected")) {
            red[e["data-tile"] + "/" + e["data-index"]] = e["data-violation"];
            EXPECT_THAT(e.title, HasSubstr("; rejected: " + e["data-violation"]));
        } else {
            EXPECT_EQ(e["data-violation"], "<absent>");
        }
    }
    EXPECT_EQ(red, (std::map<std::string, std::string>{{"3/0", "invalid segment on tile 3"},
                                                       {"4/0", "overlapping segments on tile 4"},
                                                       {"4/1", "overlapping segments on tile 4"}}));
    const auto slices = with_class(elements, "slice");
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_FALSE(slices[0].has_class("rejected"));
    EXPECT_TRUE(slices[1].has_class("rejected"));
    EXPECT_EQ(slices[1]["data-violation"], "binding result references invalid tile memory");
    EXPECT_EQ(slices[1]["stroke"], "#d62728");
    EXPECT_THAT(svg_, HasSubstr("read without verification: 3 segments and 1 slice rejected"));

    const testing::ToolRun info = zelpkg({"info", path.string(), "--no-verify"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("structural rules: Invalid(\"invalid segment on tile 3\") fails first"));
}

// Read without verification, the picture states the first rule that fails,
// also for rules about the whole package, and outlines a duplicate tile's bands.
TEST_F(MapTest, NoVerifyStatesTheFirstFailingRuleAndMarksDuplicateTiles) {
    struct Case {
        const char* name;
        void (*change)(testing::PackageSpec&);
        std::string rule;
        std::vector<std::string> duplicate_bands;
    } const cases[] = {
        {"no tiles", [](testing::PackageSpec& s) { s.model.tiles.clear(); s.model.outputs.clear(); },
         "Invalid(&quot;application has no tiles&quot;)", {}},
        {"duplicate tile", [](testing::PackageSpec& s) { s.model.tiles.push_back(s.model.tiles[0]); },
         "Invalid(&quot;duplicate physical tile 3&quot;)", {"3", "3"}},
        {"configuration write", [](testing::PackageSpec& s) { s.model.device_config_writes = {{0x3, 1}}; },
         "Invalid(&quot;unaligned or duplicate device configuration write&quot;)", {}},
    };
    for (const Case& c : cases) {
        testing::PackageSpec spec = small_spec();
        c.change(spec);
        const std::vector<Element> elements = map(spec, {"--no-verify"});
        EXPECT_THAT(svg_, HasSubstr(">first rule that fails: " + c.rule + "</text>")) << c.name;
        std::vector<std::string> duplicates;
        for (const Element& band : with_class(elements, "duplicate")) duplicates.push_back(band["data-tile"]);
        EXPECT_EQ(duplicates, c.duplicate_bands) << c.name;
    }
    map(small_spec(), {"--no-verify"});
    EXPECT_THAT(svg_, HasSubstr(">the structural rules pass; build digest not compared</text>"));
}

// A 16-byte segment and a slice are drawn at least 2 pixels wide, and three
// markers a few bytes apart side by side, none over another.
TEST_F(MapTest, SmallThingsStayVisible) {
    testing::PackageSpec spec = small_spec();
    spec.model.tiles[1].segments = {segment_at(0x60000, 16, 16)};
    spec.model.tiles[1].entry_point = 0x60000;
    spec.model.tiles[1].command_address = 0x60004;
    spec.model.tiles[1].diagnostic_address = 0x60008;
    spec.model.outputs[0].slices[0].size = 1;
    const std::vector<Element> elements = map(spec);
    const auto rects = with_class(elements, "file");
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_GE(std::stod(rects[2]["width"]), 2.0);
    const auto slices = with_class(elements, "slice");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_GE(std::stod(slices[0]["width"]), 2.0);
    std::vector<double> bodies;  // x of each triangle's tip: "M<x> <y> l-4 -7 h8 z..."
    for (const Element& marker : with_class(elements, "marker")) {
        if (marker["data-tile"] == "4") bodies.push_back(std::stod(marker["d"].substr(1)));
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_GE(bodies[1] - bodies[0], 8.0);
    EXPECT_GE(bodies[2] - bodies[1], 8.0);
}

// --range draws the bands over the range chosen, leaving out what lies wholly
// outside it; --fit over the addresses that the banded tiles use, with a
// margin, as the report's zoom does. Tile 3 holds 0x4c000..0x4c100 and
// 0x4d000..0x4e000 with its markers at 0x4c000, 0x4c100 and 0x4c200; tile 4
// 0x60000..0x62000 with its entry at 0x60000 and a slice at 0x50000..0x50018.
TEST_F(MapTest, RangeAndFitDrawOnlyAnAddressRange) {
    const testing::PackageSpec spec = small_spec();
    const auto drawn = [](const std::vector<Element>& elements, const std::string& kind) {
        std::vector<std::string> found;
        for (const Element& element : with_class(elements, kind)) {
            found.push_back(element["data-tile"] + " " +
                            (kind == "slice" ? element["data-tile-address"] : element["data-address"]));
        }
        return found;
    };
    const auto summary = [](const std::vector<Element>& elements) {
        const auto found = with_class(elements, "summary");
        return found.size() == 1 ? found[0]["data-low"] + ".." + found[0]["data-high"] : std::string("none");
    };
    using ::testing::ElementsAre;

    std::vector<Element> elements = map(spec, {"--range", "0x4c000..0x4e000"});
    EXPECT_EQ(summary(elements), "0x4c000..0x4e000");
    EXPECT_THAT(svg_, HasSubstr("; showing 0x4c000..0x4e000"));
    EXPECT_THAT(drawn(elements, "segment"), ElementsAre("3 0x4c000", "3 0x4d000"));
    EXPECT_THAT(drawn(elements, "slice"), ElementsAre());
    EXPECT_THAT(drawn(elements, "marker"), ElementsAre("3 0x4c000", "3 0x4c100", "3 0x4c200"));
    EXPECT_EQ(with_class(elements, "band").size(), 2u) << "every chosen tile keeps its band";
    // The axis spans the range: 0x4d000 is half way along the plot.
    const auto files = with_class(elements, "file");
    ASSERT_EQ(files.size(), 2u);
    const double left = std::stod(files[0]["x"]);
    const double right = std::stod(with_class(elements, "free")[0]["x"]) + std::stod(with_class(elements, "free")[0]["width"]);
    EXPECT_DOUBLE_EQ(std::stod(files[1]["x"]), (left + right) / 2);
    EXPECT_THAT(svg_, HasSubstr(">0x4e000</text>"));

    // A range that starts inside a segment draws the part of it in the range.
    elements = map(spec, {"--range", "0x4d800..0x61000"});
    EXPECT_THAT(drawn(elements, "segment"), ElementsAre("3 0x4d000", "4 0x60000"));
    EXPECT_THAT(drawn(elements, "slice"), ElementsAre("4 0x50000"));
    EXPECT_THAT(drawn(elements, "marker"), ElementsAre("4 0x60000"));
    EXPECT_EQ(with_class(elements, "file")[0]["x"], files[0]["x"]);

    // Tile 3's segments and markers, 0x2000 bytes, and 5 % of that on the
    // right; the window starts at 0x4c000.
    elements = map(spec, {"--fit", "--tiles", "3"});
    EXPECT_EQ(summary(elements), "0x4c000..0x4e199");
    EXPECT_THAT(drawn(elements, "segment"), ElementsAre("3 0x4c000", "3 0x4d000"));
    // Both tiles: up to tile 4's segment end 0x62000, 5 % of 0x16000 beyond.
    elements = map(spec, {"--fit"});
    EXPECT_EQ(summary(elements), "0x4c000..0x63199");
    EXPECT_EQ(drawn(elements, "segment").size(), 3u);
    EXPECT_THAT(drawn(elements, "slice"), ElementsAre("4 0x50000"));
    // Without either, the window: no range on the summary.
    EXPECT_EQ(summary(map(spec)), "<absent>..<absent>");
}

// Many tiles: a grid cell per tile with its occupancy; --tiles adds bands.
TEST_F(MapTest, ManyTilesGiveAnOverviewAndTilesChoosesBands) {
    testing::PackageSpec spec = small_spec();
    spec.model.outputs.clear();
    spec.model.tiles.clear();
    for (std::uint32_t id = 0; id < 300; ++id) {
        TileImage tile{.physical_tile = id};
        // Overlapping segments count once: tile 5 uses 0x100 + 0x100 bytes.
        if (id == 5) tile.segments = {segment_at(0x4C000, 0x100), segment_at(0x60000, 0x100)};
        spec.model.tiles.push_back(tile);
    }
    std::vector<Element> elements = map(spec);
    auto cells = with_class(elements, "tile");
    ASSERT_EQ(cells.size(), 300u);
    EXPECT_EQ(cells[5]["data-occupancy"], "512");
    EXPECT_EQ(cells[5].title, "tile 5: 512 of 638976 bytes used (0.1%), 2 segments");
    EXPECT_EQ(cells[6].title, "tile 6: 0 of 638976 bytes used (0.0%), 0 segments");
    EXPECT_EQ(with_class(elements, "band").size(), 0u);

    elements = map(spec, {"--tiles", "0-15,40,5"});
    EXPECT_EQ(with_class(elements, "tile").size(), 300u);
    const auto bands = with_class(elements, "band");
    ASSERT_EQ(bands.size(), 17u);
    EXPECT_EQ(bands[16]["data-tile"], "40");
    EXPECT_EQ(with_class(elements, "segment").size(), 2u);
    EXPECT_EQ(with_class(elements, "selected").size(), 17u);
}

TEST_F(MapTest, WrongTilesAndOutputsFailWithoutWriting) {
    const fs::path path = package(small_spec());
    const fs::path out = dir_ / "out.svg";
    const auto usage = [](std::string_view item) {
        return fmt::format(
            "zelpkg: map: --tiles: \"{}\" is not a tile id or a range such as 0-15 (see zelpkg map --help)\n", item);
    };
    const auto range_usage = [](std::string_view item) {
        return fmt::format("zelpkg: map: --range: \"{}\" is not a range of addresses such as 0x4c000..0x50000 (see "
                           "zelpkg map --help)\n",
                           item);
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    } const cases[] = {
        {{"--tiles", "5-2"}, 2, usage("5-2")},
        {{"--tiles", "1,,2"}, 2, usage("")},
        {{"--tiles", "4294967296"}, 2, usage("4294967296")},
        {{"--tiles", "7-9"}, 1, fmt::format("zelpkg: {}: no tile of --tiles \"7-9\" is in the package\n", path.string())},
        {{"--range", "0x4d000..0x4c000"}, 2,
         "zelpkg: map: --range: \"0x4d000..0x4c000\" ends before it starts (see zelpkg map --help)\n"},
        {{"--range", "16..16"}, 2, "zelpkg: map: --range: \"16..16\" ends before it starts (see zelpkg map --help)\n"},
        {{"--range", "0x4c000"}, 2, range_usage("0x4c000")},
        {{"--range", "0x4c000-0x4d000"}, 2, range_usage("0x4c000-0x4d000")},
        {{"--range", "..0x10"}, 2, range_usage("..0x10")},
        {{"--range", "0x..0x10"}, 2, range_usage("0x..0x10")},
        {{"--range", "0..0x100000001"}, 2, range_usage("0..0x100000001")},
        {{"--range", "-1..5"}, 2, range_usage("-1..5")},
        {{"--range", "0..16", "--fit"}, 2,
         "zelpkg: map: give --range or --fit, not both (see zelpkg map --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"map", path.string(), "-o", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testing::ToolRun run = zelpkg(args);
        EXPECT_EQ(run.status, c.status) << c.args[1];
        EXPECT_EQ(run.err, c.error);
        EXPECT_FALSE(fs::exists(out));
    }
    // An existing file is replaced whole, keeping its mode; a symbolic link is
    // followed and stays a link; a FIFO is written into, never replaced.
    std::ofstream(out) << "old";
    ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
    EXPECT_EQ(zelpkg({"map", path.string(), "-o", out.string()}).status, 0);
    EXPECT_THAT(read_text(out), HasSubstr("<svg"));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(out, dir_ / "link.svg");
    std::ofstream(out) << "old";
    EXPECT_EQ(zelpkg({"map", path.string(), "-o", (dir_ / "link.svg").string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.svg"));
    EXPECT_THAT(read_text(out), HasSubstr("<svg"));
    ASSERT_EQ(::mkfifo((dir_ / "fifo.svg").c_str(), 0600), 0);
    std::string through_fifo;
    std::thread reader([&] { through_fifo = read_text(dir_ / "fifo.svg"); });
    EXPECT_EQ(zelpkg({"map", path.string(), "-o", (dir_ / "fifo.svg").string()}).status, 0);
    if (const int release = ::open((dir_ / "fifo.svg").c_str(), O_WRONLY | O_NONBLOCK); release >= 0) {
        ::close(release);  // a reader still waiting for a writer sees the end
    }
    reader.join();
    EXPECT_THAT(through_fifo, HasSubstr("<svg"));
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.svg"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo.svg", "link.svg", "out.svg", "package.zel"})) << "no temporary left";
}

template <class Record>
std::vector<std::string> field_names(std::vector<std::string> leading) {
    for_each_field<Record>([&](const auto& field) { leading.emplace_back(field.name); });
    return leading;
}

std::vector<std::string> column_names(const nlohmann::json& table) {
    std::vector<std::string> names;
    for (const auto& column : table["columns"]) names.push_back(column["name"]);
    return names;
}

std::vector<std::uint8_t> from_base64(const std::string& text) {
    static const std::string DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t word = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        word = word << 6 | static_cast<std::uint32_t>(DIGITS.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(word >> bits));
        }
    }
    return bytes;
}

// The column bytes of the report's data ("bytes"), inflated.
std::vector<std::uint8_t> column_bytes(const nlohmann::json& data) {
    const std::vector<std::uint8_t> deflated = from_base64(data["bytes"]["deflate"]);
    uLongf size = data["bytes"]["size"].get<uLongf>();
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(uncompress(bytes.data(), &size, deflated.data(), static_cast<uLong>(deflated.size())), Z_OK);
    EXPECT_EQ(size, bytes.size());
    return bytes;
}

// `count` packed integers of a column, at the offset given by its `key`.
std::vector<std::int64_t> integers(const std::vector<std::uint8_t>& bytes, const nlohmann::json& column,
                                   const std::string& key, bool is_signed, std::size_t count) {
    const std::size_t at = column[key], width = column["width"];
    EXPECT_EQ(at % 4, 0u) << "a column starts at a multiple of 4 bytes";
    EXPECT_LE(at + count * width, bytes.size());
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < count && at + (i + 1) * width <= bytes.size(); ++i) {
        std::uint64_t v = 0;
        for (std::size_t b = 0; b < width; ++b) v |= std::uint64_t{bytes[at + i * width + b]} << (8 * b);
        const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
        values.push_back(is_signed && v >= sign ? static_cast<std::int64_t>(v) - static_cast<std::int64_t>(sign * 2)
                                                : static_cast<std::int64_t>(v));
    }
    return values;
}

// The rows of a table of the report's data, read back from its columns.
nlohmann::json rows_of(const nlohmann::json& data, const std::string& name, std::set<std::string>* forms = nullptr) {
    const nlohmann::json& table = data[name];
    const std::vector<std::uint8_t> bytes = column_bytes(data);
    const std::size_t count = table["length"];
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t r = 0; r < count; ++r) rows.push_back(nlohmann::json::array());
    for (const auto& column : table["data"]) {
        std::vector<nlohmann::json> values;
        if (column.contains("const")) {
            values.assign(count, column["const"]);
        } else if (column.contains("step")) {
            for (std::size_t r = 0; r < count; ++r)
                values.emplace_back(column["start"].get<std::int64_t>() + static_cast<std::int64_t>(r) * column["step"].get<std::int64_t>());
        } else if (column.contains("plain")) {
            for (const std::int64_t v : integers(bytes, column, "plain", false, count)) values.emplace_back(v);
        } else if (column.contains("delta")) {
            std::int64_t v = column["start"];
            values.emplace_back(v);
            for (const std::int64_t d : integers(bytes, column, "delta", true, count == 0 ? 0 : count - 1)) values.emplace_back(v += d);
        } else if (column.contains("dict")) {
            for (const std::int64_t code : integers(bytes, column, "codes", false, count)) values.push_back(column["dict"][static_cast<std::size_t>(code)]);
        } else {
            values.assign(column["values"].begin(), column["values"].end());
        }
        for (const char* form : {"const", "step", "plain", "delta", "dict", "values"}) {
            if (forms != nullptr && column.contains(form)) forms->insert(form);
        }
        EXPECT_EQ(values.size(), count) << column.dump().substr(0, 200);
        // The page reads a column of numbers as 32-bit integers unless it is
        // marked "big", in every form but "values".
        const bool wide = std::any_of(values.begin(), values.end(), [](const nlohmann::json& v) {
            return v.is_number() && v.get<double>() > 0xFFFFFFFF;
        });
        if (wide && !column.contains("values")) {
            EXPECT_EQ(column.value("big", false), true) << name << ": " << column.dump().substr(0, 200);
        }
        for (std::size_t r = 0; r < count && r < values.size(); ++r) rows[r].push_back(values[r]);
    }
    return rows;
}

// Segment rows hold the columns that a test knows first; a field added to
// Segment later follows them.
void expect_rows_start_with(const nlohmann::json& rows, const nlohmann::json& expected) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GE(rows[i].size(), expected[i].size()) << i;
        const nlohmann::json known(rows[i].begin(), rows[i].begin() + static_cast<std::ptrdiff_t>(expected[i].size()));
        EXPECT_EQ(known, expected[i]) << i;
    }
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// The report holds the model once, as JSON in a script element that no text
// of the package can close; its tables' columns are the records' fields.
TEST_F(MapTest, ReportEmbedsTheModelOnceWithColumnsFromTheRecordDescriptions) {
    testing::PackageSpec spec = small_spec();
    spec.model.outputs[0].name = "</script><script>alert(1)</script><!--";
    spec.model.outputs[0].slices[0].file_offset = 0xFFFFFFFFFFFFFFF1u;  // beyond a double's exact integers
    const testing::ToolRun run = zelpkg({"report", package(spec).string(), "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& html = run.out;
    EXPECT_EQ(occurrences(html, "<script"), 2u);
    EXPECT_EQ(occurrences(html, "</script>"), 2u);
    EXPECT_EQ(occurrences(html, "<!--"), 0u);
    EXPECT_EQ(occurrences(html, "http://"), 1u) << "only the SVG namespace name";
    EXPECT_EQ(occurrences(html, "https://"), 0u);

    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const std::size_t start = html.find(open) + open.size();
    const auto data = nlohmann::json::parse(html.substr(start, html.find("</script>", start) - start));
    EXPECT_EQ(column_names(data["segments"]), field_names<Segment>({"tile", "index"}));
    EXPECT_EQ(column_names(data["tiles"]), field_names<TileImage>({"index", "occupied"}));
    EXPECT_EQ(column_names(data["slices"]), field_names<RegionSlice>({"binding"}));
    EXPECT_EQ(column_names(data["host_slices"]), field_names<HostSlice>({"call", "direction"}));
    EXPECT_EQ(column_names(data["config_writes"]), field_names<DeviceConfigWrite>({}));
    // A register value shows at the register's width, as info and diff show it.
    EXPECT_EQ(data["config_writes"]["columns"][1], nlohmann::json::parse(R"({"name":"value","hex":true,"digits":8})"));
    // A blob row shows what info shows: its storage, then its fields but the payload.
    EXPECT_EQ(column_names(data["blobs"]),
              (std::vector<std::string>{"index", "codec", "stored_size", "decoded_size", "ratio", "digest"}));
    EXPECT_EQ(rows_of(data, "blobs")[0][1], "raw");
    EXPECT_EQ(rows_of(data, "blobs")[0][2], rows_of(data, "blobs")[0][3]);
    EXPECT_EQ(rows_of(data, "blobs")[0][4], "1.000");
    expect_rows_start_with(rows_of(data, "segments"), nlohmann::json::parse(R"([[3,0,311296,256,0,0,200,0],
        [3,1,315392,4096,0,256,256,5],[4,0,393216,8192,0,0,128,6]])"));
    EXPECT_EQ(rows_of(data, "tiles")[0][1], 256 + 4096) << "occupied bytes of tile 3";
    EXPECT_EQ(rows_of(data, "bindings")[0][1], "</script><script>alert(1)</script><!--");
    EXPECT_EQ(rows_of(data, "slices")[0], nlohmann::json::parse(R"([0,4,327680,"18446744073709551601",24])"));
    EXPECT_EQ(data["verified"], true);
    EXPECT_EQ(data["first_violation"], nullptr);

    // The page's legend is the one that map draws, entry for entry.
    map(spec);
    const std::string legend = svg_.substr(svg_.find("<g id=\"legend\">"));
    static const std::regex LABEL(R"re(<g class="legend-entry"[^>]*>.*?<text[^>]*>([^<]*)</text></g>)re");
    std::vector<std::string> drawn;
    const auto legend_end = legend.begin() + static_cast<std::ptrdiff_t>(legend.find("</g>\n</g>") + 4);
    for (std::sregex_iterator it(legend.begin(), legend_end, LABEL), last; it != last; ++it) {
        drawn.push_back((*it)[1]);
    }
    std::vector<std::string> labels;
    for (const auto& entry : data["picture"]["legend"]) labels.push_back(entry["label"]);
    EXPECT_EQ(labels, drawn);
    EXPECT_THAT(labels, ::testing::Contains("flags 0x5"));
    EXPECT_EQ(data["segment_violations"], nlohmann::json::array());
}

// The report's tables come column by column, each in the most compact of
// several forms; whichever is chosen, the rows read back are the model's.
TEST_F(MapTest, ReportColumnsReadBackAsTheModelsRows) {
    testing::PackageSpec spec = small_spec();
    spec.model.outputs.clear();
    spec.model.tiles.clear();
    std::mt19937_64 random(7);
    for (std::uint32_t id = 0; id < 300; ++id) {
        TileImage tile{.physical_tile = id * 3, .entry_point = 0x4C000 + id % 5};
        for (std::uint32_t k = 0; k < id % 4; ++k) {
            tile.segments.push_back(Segment{.address = 0x4C000 + static_cast<std::uint32_t>(random() % 0x90000),
                                            .memory_size = 0x100, .blob = 0,
                                            .blob_offset = k == 2 ? random() : random() % 300, .file_size = 0,
                                            .flags = static_cast<std::uint32_t>(random() % 3)});
        }
        spec.model.tiles.push_back(tile);
    }
    spec.model.host_exchange.command_offset = (std::uint64_t{1} << 32) + 8;  // the one row of its table
    const testing::ToolRun run = zelpkg({"report", package(spec).string(), "-o", "-", "--no-verify"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const std::size_t start = run.out.find(open) + open.size();
    const auto data = nlohmann::json::parse(run.out.substr(start, run.out.find("</script>", start) - start));
    std::set<std::string> forms;
    nlohmann::json expected_tiles = nlohmann::json::array(), expected_segments = nlohmann::json::array();
    for (std::size_t t = 0; t < spec.model.tiles.size(); ++t) {
        const TileImage& tile = spec.model.tiles[t];
        const auto used = rows_of(data, "tiles", &forms)[t][1];
        expected_tiles.push_back({t, used, tile.physical_tile, tile.entry_point, tile.command_address,
                                  tile.diagnostic_address, tile.segments.size()});
        for (std::size_t k = 0; k < tile.segments.size(); ++k) {
            const Segment& s = tile.segments[k];
            expected_segments.push_back({tile.physical_tile, k, s.address, s.memory_size, s.blob,
                                         s.blob_offset > (std::uint64_t{1} << 53) - 1
                                             ? nlohmann::json(std::to_string(s.blob_offset))
                                             : nlohmann::json(s.blob_offset),
                                         s.file_size, s.flags});
        }
    }
    EXPECT_EQ(rows_of(data, "tiles", &forms), expected_tiles);
    expect_rows_start_with(rows_of(data, "segments", &forms), expected_segments);
    EXPECT_EQ(rows_of(data, "host_exchange", &forms)[0][2], (std::uint64_t{1} << 32) + 8);
    EXPECT_EQ(forms, (std::set<std::string>{"const", "step", "plain", "delta", "dict", "values"}));
}

}  // namespace
}  // namespace zel_package
