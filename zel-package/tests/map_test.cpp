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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "package_builder.hpp"
#include "tool_run.hpp"
#include "test_files.hpp"
#include "zel_package/fields.hpp"

namespace zel_package {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using ::testing::HasSubstr;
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
            EXPECT_EQ(e.title, fmt::format("tile {} segment {}: 0x{:x}..0x{:x}, {} bytes of memory, {} from blob 0 at "
                                           "offset {}, flags 0x{:x}",
                                           tile.physical_tile, i, s.address, s.address + s.memory_size,
                                           s.memory_size, s.file_size, s.blob_offset, s.flags));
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
    EXPECT_EQ(slices[0]["data-address"], "0x50000");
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
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    } const cases[] = {
        {{"--tiles", "5-2"}, 2, "zelpkg: map: --tiles: \"5-2\" is not a tile id or a range such as 0-15 (see zelpkg map --help)\n"},
        {{"--tiles", "1,,2"}, 2, "zelpkg: map: --tiles: \"\" is not a tile id or a range such as 0-15 (see zelpkg map --help)\n"},
        {{"--tiles", "4294967296"}, 2, "zelpkg: map: --tiles: \"4294967296\" is not a tile id or a range such as 0-15 (see zelpkg map --help)\n"},
        {{"--tiles", "7-9"}, 1, fmt::format("zelpkg: {}: no tile of --tiles \"7-9\" is in the package\n", path.string())},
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
    EXPECT_EQ(data["segments"]["rows"], nlohmann::json::parse(R"([[3,0,311296,256,0,0,200,0],
        [3,1,315392,4096,0,256,256,5],[4,0,393216,8192,0,0,128,6]])"));
    EXPECT_EQ(data["tiles"]["rows"][0][1], 256 + 4096) << "occupied bytes of tile 3";
    EXPECT_EQ(data["bindings"]["rows"][0][1], "</script><script>alert(1)</script><!--");
    EXPECT_EQ(data["slices"]["rows"][0], nlohmann::json::parse(R"([0,4,327680,"18446744073709551601",24])"));
    EXPECT_EQ(data["verified"], true);
    EXPECT_EQ(data["first_violation"], nullptr);
    EXPECT_EQ(data["segment_violations"], nlohmann::json::array());
}

}  // namespace
}  // namespace zel_package
