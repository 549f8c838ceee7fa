// zelpkg diff as a user runs it: pairs of packages written from the rich
// application and an edited copy, compared through the text and the JSON
// output and the exit status.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "rich_application.hpp"
#include "tool_run.hpp"
#include "test_files.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using testing::CODE_BLOB;
using testing::EMPTY_BLOB;
using testing::RANDOM_BLOB;
using testing::ZERO_BLOB;

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

/// The hexadecimal digest of a blob of the rich application.
std::string hex_of(std::size_t blob) { return to_hex(testing::rich_application().blobs[blob].digest); }

/// One element of `diff --json`'s changes: the key an object of the natural
/// keys' fields, values and records as JSON values of their own types.
Json change(std::string section, Json key, std::string field, std::optional<Json> old_value,
            std::optional<Json> new_value) {
    Json json{{"section", section}, {"key", std::move(key)}, {"field", field}};
    if (old_value) json["old"] = std::move(*old_value);
    if (new_value) json["new"] = std::move(*new_value);
    return json;
}
Json added(std::string section, Json key, Json record) {
    return change(std::move(section), std::move(key), "", std::nullopt, std::move(record));
}
Json removed(std::string section, Json key, Json record) {
    return change(std::move(section), std::move(key), "", std::move(record), std::nullopt);
}

/// Stands for the record at `pointer` in what `zelpkg json` prints for the
/// package that holds it (B for an addition, A for a removal).
Json as_in_zelpkg_json(std::string pointer) { return Json{{"zelpkg json", std::move(pointer)}}; }

/// A section's own fields have the empty key.
const Json SECTION = Json::object();

class DiffTest : public ::testing::Test {
protected:
    fs::path write(const Application& app, const std::string& name, WriteOptions options = {}) const {
        const fs::path path = dir_ / name;
        const auto written = write_package_file(app, path, options);
        EXPECT_TRUE(written.has_value()) << written.error().diagnostic();
        return path;
    }

    static testing::ToolRun diff(std::vector<std::string> args, const testing::ToolOptions& options = {}) {
        args.insert(args.begin(), "diff");
        return testing::run_tool(ZELPKG_PATH, args, options);
    }

    testing::TemporaryDirectory directory_{"zelpkg_diff_test_"};
    fs::path dir_ = directory_.path();
};

/// One edit of the rich application: `before` and `after` change the two
/// copies, the sections name the nonzero counts (added, removed, changed),
/// and `changes` is the JSON list expected, in order, whose first entry the
/// text shows as `line`. The text has a line for each change, and one more
/// for each record of an added or removed record's lists (`inner_lines`),
/// which the JSON holds inside that record.
struct Edit {
    const char* name;
    std::function<void(Application&)> before;
    std::function<void(Application&)> after;
    std::map<std::string, std::array<std::size_t, 3>> sections;
    std::vector<Json> changes;
    std::string line;
    std::size_t inner_lines = 0;
};

void PrintTo(const Edit& edit, std::ostream* out) { *out << edit.name; }

void nothing(Application&) {}

TileImage tile_9() {
    return TileImage{.physical_tile = 9,
                     .segments = {Segment{.address = 0x50000, .memory_size = 0x100, .blob = CODE_BLOB,
                                          .file_size = 0x100, .flags = 1}}};
}
const char* const TILE_9 = "physical_tile=9 entry_point=0x0 command_address=0x0 diagnostic_address=0x0";
std::string tile_9_segment() {
    return "address=0x50000 memory_size=256 blob=" + hex_of(CODE_BLOB) + " blob_offset=0 file_size=256 flags=0x1";
}

void add_blob(Application& app) { app.blobs.push_back(make_blob(testing::repetitive_bytes(100)).value()); }
std::string added_blob_hex() { return to_hex(make_blob(testing::repetitive_bytes(100)).value().digest); }

void add_tile(Application& app) { app.tiles.push_back(tile_9()); }

void add_segment(Application& app) {
    app.tiles[0].segments.push_back(Segment{.address = 0x50000, .memory_size = 0x100, .blob = CODE_BLOB,
                                            .file_size = 0x100, .flags = 1});
}

void add_output(Application& app) { app.outputs.push_back(Binding{.name = "spare", .dtype = "u8"}); }

void add_call(Application& app) { app.host_exchange.calls.push_back(HostCall{.name = "flush", .command = 9}); }

void add_entry_point(Application& app) { app.entry_points.push_back(EntryPoint{"cold_start", 7, 0}); }

Json segment_json(std::uint32_t address, std::size_t blob, std::uint64_t blob_offset, std::uint32_t size,
                  std::uint32_t flags) {
    return Json{{"address", address}, {"memory_size", size},     {"blob", blob},
                {"blob_offset", blob_offset}, {"file_size", size}, {"flags", flags}};
}

/// True when `actual` holds everything that `expected` holds: the same
/// scalars, arrays of the same length element by element, and objects with
/// at least `expected`'s keys. A record's object pins the fields this test
/// knows; a field added to the record later may follow them.
bool holds(const Json& actual, const Json& expected) {
    if (expected.is_object()) {
        if (!actual.is_object()) {
            return false;
        }
        for (const auto& [key, value] : expected.items()) {
            if (!actual.contains(key) || !holds(actual.at(key), value)) {
                return false;
            }
        }
        return true;
    }
    if (expected.is_array()) {
        if (!actual.is_array() || actual.size() != expected.size()) {
            return false;
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (!holds(actual[i], expected[i])) {
                return false;
            }
        }
        return true;
    }
    return actual == expected;
}

Json tile_9_json() {
    return Json{{"physical_tile", 9},
                {"entry_point", 0},
                {"command_address", 0},
                {"diagnostic_address", 0},
                {"segments", Json::array({segment_json(0x50000, CODE_BLOB, 0, 0x100, 1)})}};
}

Json flush_call_json() {
    return Json{{"name", "flush"}, {"command", 9}, {"phases", 0}, {"inputs", Json::array()}, {"outputs", Json::array()}};
}

Json cold_start_json() { return Json{{"name", "cold_start"}, {"command", 7}, {"external_syncs", 0}}; }

Json digest_of(std::size_t blob) { return Json{{"index", blob}, {"digest", hex_of(blob)}}; }

std::vector<Edit> edits() {
    const std::string sensor = "calls[\"\u8bfb\u53d6-sensor\"]";
    const Json sensor_key{{"call", "\u8bfb\u53d6-sensor"}};
    const Json spare{{"name", "spare"}, {"dtype", "u8"}, {"shape", Json::array()}, {"slices", Json::array()}};
    return {
        // A text is a JSON string, a section's own field has the empty key.
        {"compiler_version", nothing, [](Application& app) { app.compiler_version = "zc 2.4.0"; },
         {{"compiler_version", {0, 0, 1}}},
         {change("compiler_version", SECTION, "compiler_version", "zc 2.3.1-\u03b2", "zc 2.4.0")},
         "~ compiler_version: \"zc 2.3.1-\u03b2\" -> \"zc 2.4.0\""},
        // A record added or removed is the object that `zelpkg json` prints for it.
        {"blob_added", nothing, add_blob, {{"blobs", {1, 0, 0}}},
         {added("blobs", {{"digest", added_blob_hex()}}, as_in_zelpkg_json("/blobs/4"))},
         "+ blobs blob " + added_blob_hex() + ": digest=" + added_blob_hex() + " bytes=100 bytes"},
        {"blob_removed", add_blob, nothing, {{"blobs", {0, 1, 0}}},
         {removed("blobs", {{"digest", added_blob_hex()}}, as_in_zelpkg_json("/blobs/4"))},
         "- blobs blob " + added_blob_hex() + ": digest=" + added_blob_hex() + " bytes=100 bytes"},
        // A tile comes and goes with its segments: in the text each on a line
        // of its own, in the JSON inside the tile's object.
        {"tile_added", nothing, add_tile, {{"tiles", {2, 0, 0}}},
         {added("tiles", {{"tile", 9}}, as_in_zelpkg_json("/tiles/3"))},
         std::string("+ tiles tile 9: ") + TILE_9, 1},
        {"tile_removed", add_tile, nothing, {{"tiles", {0, 2, 0}}},
         {removed("tiles", {{"tile", 9}}, as_in_zelpkg_json("/tiles/3"))},
         std::string("- tiles tile 9: ") + TILE_9, 1},
        // Addresses are JSON numbers; hexadecimal is for the text.
        {"tile_changed", nothing, [](Application& app) { app.tiles[1].entry_point = 0x4C000; },
         {{"tiles", {0, 0, 1}}},
         {change("tiles", {{"tile", 7}}, "entry_point", 0x4C100, 0x4C000)},
         "~ tiles tile 7: entry_point 0x4c100 -> 0x4c000 (-0x100)"},
        {"segment_added", nothing, add_segment, {{"tiles", {1, 0, 0}}},
         {added("tiles", {{"tile", 0}, {"address", 0x50000}}, as_in_zelpkg_json("/tiles/0/segments/2"))},
         "+ tiles tile 0 segments[0x50000]: " + tile_9_segment()},
        {"segment_removed", add_segment, nothing, {{"tiles", {0, 1, 0}}},
         {removed("tiles", {{"tile", 0}, {"address", 0x50000}}, as_in_zelpkg_json("/tiles/0/segments/2"))},
         "- tiles tile 0 segments[0x50000]: " + tile_9_segment()},
        {"segment_changed", nothing,
         [](Application& app) {
             app.tiles[0].segments[1].memory_size = 0x6000;
             app.tiles[0].segments[1].flags = 7;
         },
         {{"tiles", {0, 0, 1}}},
         {change("tiles", {{"tile", 0}, {"address", 0x60000}}, "memory_size", 16384, 24576),
          change("tiles", {{"tile", 0}, {"address", 0x60000}}, "flags", 6, 7)},
         "~ tiles tile 0 segments[0x60000]: memory_size 16384 -> 24576 (+8192)"},
        // A segment that moves is one removed and one added: segments are keyed by address.
        {"segment_moved", nothing, [](Application& app) { app.tiles[1].segments[0].address = 0x71000; },
         {{"tiles", {1, 1, 0}}},
         {removed("tiles", {{"tile", 7}, {"address", 0x70000}}, as_in_zelpkg_json("/tiles/1/segments/0")),
          added("tiles", {{"tile", 7}, {"address", 0x71000}}, as_in_zelpkg_json("/tiles/1/segments/0"))},
         "- tiles tile 7 segments[0x70000]: address=0x70000 memory_size=2000 blob=" + hex_of(RANDOM_BLOB) +
             " blob_offset=1000 file_size=2000 flags=0xffffffff"},
        // A blob index is compared as the digest of the blob it names, and
        // shown as both.
        {"segment_names_another_blob", nothing, [](Application& app) { app.tiles[1].segments[0].blob = ZERO_BLOB; },
         {{"tiles", {0, 0, 1}}},
         {change("tiles", {{"tile", 7}, {"address", 0x70000}}, "blob", digest_of(RANDOM_BLOB), digest_of(ZERO_BLOB))},
         "~ tiles tile 7 segments[0x70000]: blob " + hex_of(RANDOM_BLOB) + " -> " + hex_of(ZERO_BLOB)},
        {"input_added", nothing,
         [](Application& app) {
             app.inputs.push_back(Binding{.name = "mask", .dtype = "u8", .shape = {28}, .slices = {{0, 0x81000, 0, 28}}});
         },
         {{"inputs", {2, 0, 0}}},
         {added("inputs", {{"name", "mask"}},
                {{"name", "mask"},
                 {"dtype", "u8"},
                 {"shape", {28}},
                 {"slices",
                  Json::array({{{"tile", 0}, {"tile_address", 0x81000}, {"file_offset", 0}, {"size", 28}}})}})},
         "+ inputs \"mask\": name=\"mask\" dtype=\"u8\" shape=[28]", 1},
        {"output_removed", add_output, nothing, {{"outputs", {0, 1, 0}}},
         {removed("outputs", {{"name", "spare"}}, spare)},
         "- outputs \"spare\": name=\"spare\" dtype=\"u8\" shape=[]"},
        // A list of numbers is an array.
        {"weight_changed", nothing, [](Application& app) { app.weights[0].shape = {8, 3, 5, 5}; },
         {{"weights", {0, 0, 1}}},
         {change("weights", {{"name", "conv1.weight"}}, "shape", Json{8, 3, 3, 3}, Json{8, 3, 5, 5})},
         "~ weights \"conv1.weight\": shape [8, 3, 3, 3] -> [8, 3, 5, 5]"},
        {"binding_slice_changed", nothing, [](Application& app) { app.inputs[0].slices[1].size = 100; },
         {{"inputs", {0, 0, 1}}},
         {change("inputs", {{"name", "image"}, {"tile", 7}, {"tile_address", 0x80000}}, "size", 392, 100)},
         "~ inputs \"image\" slices[tile 7 0x80000]: size 392 -> 100 (-292)"},
        {"host_exchange_values", nothing,
         [](Application& app) {
             app.host_exchange.startup_mark = 0xC0FFEF;
             app.host_exchange.attach_order = {0, 1, 5};
         },
         {{"host_exchange", {0, 0, 1}}},
         {change("host_exchange", SECTION, "startup_mark", 0xC0FFEE, 0xC0FFEF),
          change("host_exchange", SECTION, "attach_order", Json{1, 0, 5}, Json{0, 1, 5})},
         "~ host_exchange: startup_mark 0xc0ffee -> 0xc0ffef (+0x1)"},
        {"host_page_added", nothing, [](Application& app) { app.host_exchange.pages.push_back(HostPage{6, 4096}); },
         {{"host_exchange", {1, 0, 0}}},
         {added("host_exchange", {{"page", 6}}, {{"index", 6}, {"size", 4096}})},
         "+ host_exchange pages[6]: index=6 size=4096"},
        {"host_call_added", nothing, add_call, {{"host_exchange", {1, 0, 0}}},
         {added("host_exchange", {{"call", "flush"}}, flush_call_json())},
         "+ host_exchange calls[\"flush\"]: name=\"flush\" command=9 phases=0"},
        {"host_call_removed", add_call, nothing, {{"host_exchange", {0, 1, 0}}},
         {removed("host_exchange", {{"call", "flush"}}, flush_call_json())},
         "- host_exchange calls[\"flush\"]: name=\"flush\" command=9 phases=0"},
        // A call holds two lists of slices: the key names the list.
        {"host_call_slice_changed", nothing,
         [](Application& app) {
             app.host_exchange.calls[1].phases = 3;
             app.host_exchange.calls[1].outputs[1].size = 16;
         },
         {{"host_exchange", {0, 0, 2}}},
         {change("host_exchange", sensor_key, "phases", 2, 3),
          change("host_exchange",
                 {{"call", "\u8bfb\u53d6-sensor"}, {"list", "outputs"}, {"page", 1}, {"page_offset", 0}}, "size", 8,
                 16)},
         "~ host_exchange " + sensor + ": phases 2 -> 3 (+1)"},
        {"entry_point_added", nothing, add_entry_point, {{"entry_points", {1, 0, 0}}},
         {added("entry_points", {{"name", "cold_start"}}, cold_start_json())},
         "+ entry_points \"cold_start\": name=\"cold_start\" command=7 external_syncs=0"},
        {"entry_point_removed", add_entry_point, nothing, {{"entry_points", {0, 1, 0}}},
         {removed("entry_points", {{"name", "cold_start"}}, as_in_zelpkg_json("/entry_points/2"))},
         "- entry_points \"cold_start\": name=\"cold_start\" command=7 external_syncs=0"},
        {"entry_point_changed", nothing, [](Application& app) { app.entry_points[1].external_syncs = 1; },
         {{"entry_points", {0, 0, 1}}},
         {change("entry_points", {{"name", "warm_start"}}, "external_syncs", 3, 1)},
         "~ entry_points \"warm_start\": external_syncs 3 -> 1 (-2)"},
        {"config_write_added_and_changed", nothing,
         [](Application& app) {
             app.device_config_writes[1].value = 0x7FFFFFFF;
             app.device_config_writes.push_back(DeviceConfigWrite{0x20, 2});
         },
         {{"device_config_writes", {1, 0, 1}}},
         {change("device_config_writes", {{"offset", 0x10}}, "value", 0xFFFFFFFF, 0x7FFFFFFF),
          added("device_config_writes", {{"offset", 0x20}}, {{"offset", 0x20}, {"value", 2}})},
         "~ device_config_writes offset 0x10: value 0xffffffff -> 0x7fffffff (-0x80000000)"},
        // Inserted ahead of the others, a record shifts no other: the list is matched by key.
        {"config_write_inserted_first", nothing,
         [](Application& app) {
             app.device_config_writes.insert(app.device_config_writes.begin(), DeviceConfigWrite{0x8, 3});
         },
         {{"device_config_writes", {1, 0, 0}}},
         {added("device_config_writes", {{"offset", 0x8}}, {{"offset", 0x8}, {"value", 3}})},
         "+ device_config_writes offset 0x8: offset=0x8 value=0x00000003"},
    };
}

/// `changes` with each record that stands for one in `zelpkg json`'s output
/// replaced by it: B's for an addition, A's for a removal.
Json resolved(std::vector<Json> changes, const Json& model_a, const Json& model_b) {
    for (Json& change : changes) {
        for (const auto& [side, model] : {std::pair{"old", &model_a}, std::pair{"new", &model_b}}) {
            if (change.contains(side) && change[side].is_object() && change[side].contains("zelpkg json")) {
                change[side] = model->at(Json::json_pointer(change[side]["zelpkg json"].get<std::string>()));
            }
        }
    }
    return Json(changes);
}

class DiffEdit : public DiffTest, public ::testing::WithParamInterface<Edit> {};

TEST_P(DiffEdit, ReportsTheEditInTheSummaryTheChangesAndTheJson) {
    const Edit& edit = GetParam();
    Application before = testing::rich_application();
    Application after = testing::rich_application();
    edit.before(before);
    edit.after(after);
    const fs::path a = write(before, "a.zel");
    const fs::path b = write(after, "b.zel");

    const auto json_run = diff({a.string(), b.string(), "--json"});
    EXPECT_EQ(json_run.status, 1) << json_run.err;
    EXPECT_EQ(json_run.err, "");
    const Json json = Json::parse(json_run.out);
    EXPECT_EQ(json["equal"], false);
    EXPECT_EQ(json["storage_equal"], false);
    const auto model_json = [](const fs::path& package) {
        const auto run = testing::run_tool(ZELPKG_PATH, {"json", package.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        return Json::parse(run.out);
    };
    EXPECT_EQ(json["changes"], resolved(edit.changes, model_json(a), model_json(b))) << json["changes"].dump(2);

    const auto text_run = diff({a.string(), b.string()});
    EXPECT_EQ(text_run.status, 1) << text_run.err;
    const std::vector<std::string> lines = lines_of(text_run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(words_of(lines[0]), ElementsAre("Section", "Added", "Removed", "Changed", "Growth"));
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        const std::vector<std::string> row = words_of(lines[i]);
        ASSERT_GE(row.size(), 4u) << lines[i];
        const auto expected = edit.sections.contains(row[0]) ? edit.sections.at(row[0]) : std::array<std::size_t, 3>{};
        EXPECT_EQ(row[1], std::to_string(expected[0])) << lines[i];
        EXPECT_EQ(row[2], std::to_string(expected[1])) << lines[i];
        EXPECT_EQ(row[3], std::to_string(expected[2])) << lines[i];
    }
    const auto heading = std::find(lines.begin(), lines.end(), "Changes:");
    ASSERT_NE(heading, lines.end()) << text_run.out;
    ASSERT_EQ(static_cast<std::size_t>(lines.end() - heading - 1), edit.changes.size() + edit.inner_lines)
        << text_run.out;
    // A record's line pins the fields that this test knows; a field added
    // to the record later follows them.
    if (edit.line.starts_with("+ ") || edit.line.starts_with("- ")) {
        EXPECT_THAT(*(heading + 1), StartsWith(edit.line));
    } else {
        EXPECT_EQ(*(heading + 1), edit.line);
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, DiffEdit, ::testing::ValuesIn(edits()),
                         [](const auto& test) { return std::string(test.param.name); });

// diff --json writes records and fields through the library's JSON form of
// one record or one field: each is what the model's JSON holds at its place.
template <class Record>
void expect_as_in_model(const Record& record, const Json& expected) {
    EXPECT_EQ(Json::parse(record_json_line(record)), expected);
    for_each_field<Record>([&](const auto& field) {
        using FieldType = std::remove_cvref_t<decltype(field)>;
        const std::string key = FieldType::kind == FieldKind::Payload ? "size" : std::string(field.name);
        EXPECT_EQ(Json::parse(field_json_line(record, field.name)), expected.at(key)) << field.name;
        if constexpr (FieldType::kind == FieldKind::RecordList) {
            for (std::size_t i = 0; i < field.of(record).size(); ++i) {
                expect_as_in_model(field.of(record)[i], expected.at(key).at(i));
            }
        } else if constexpr (FieldType::kind == FieldKind::Record) {
            expect_as_in_model(field.of(record), expected.at(key));
        }
    });
    EXPECT_EQ(field_json_line(record, "no_such_field"), "");
}

TEST(RecordJson, EachRecordAndFieldIsWhatTheModelsJsonHoldsThere) {
    const Application app = testing::rich_application();
    expect_as_in_model(app, Json::parse(model_to_json(app)));
    // With its storage, a blob's size is the decoded size that the read recorded.
    const StoredBlob stored{.codec = BlobCodec::Zstd, .stored_size = 7, .decoded_size = 4096};
    EXPECT_EQ(Json::parse(record_json_line(Blob{.digest = app.blobs[0].digest}, stored)),
              Json({{"digest", hex_of(0)}, {"size", 4096}, {"codec", "zstd"}, {"stored_size", 7}}));
}

// With --memory, a tile in one package only is a change of the model, the
// tile's object, and an entry of the memory section naming the package.
TEST_F(DiffTest, JsonOfATileInOnePackageHasBothShapes) {
    Application with_tile = testing::rich_application();
    add_tile(with_tile);
    const fs::path without = write(testing::rich_application(), "without.zel");
    const fs::path with = write(with_tile, "with.zel");
    const struct {
        fs::path a, b;
        Json change, memory;
    } cases[] = {
        {without, with, added("tiles", {{"tile", 9}}, tile_9_json()), {{"tile", 9}, {"only_in", "B"}}},
        {with, without, removed("tiles", {{"tile", 9}}, tile_9_json()), {{"tile", 9}, {"only_in", "A"}}},
    };
    for (const auto& c : cases) {
        const auto run = diff({c.a.string(), c.b.string(), "--json", "--memory"});
        EXPECT_EQ(run.status, 1) << run.err;
        const Json json = Json::parse(run.out);
        EXPECT_TRUE(holds(json["changes"], Json::array({c.change}))) << run.out;
        EXPECT_EQ(json["memory"], Json::array({c.memory})) << run.out;
    }
}

// The whole text for an edit that grows blobs and tiles: the summary with
// signed growth, the tiles whose memory use changed, then the changes.
TEST_F(DiffTest, TextShowsGrowthPerSectionAndPerTile) {
    Application after = testing::rich_application();
    add_blob(after);
    add_tile(after);
    after.tiles[0].segments[1].memory_size = 0x2000;
    after.tiles[1].segments[0].memory_size = 3000;
    const fs::path a = write(testing::rich_application(), "a.zel");
    const fs::path b = write(after, "b.zel");

    const auto run = diff({a.string(), b.string()});
    EXPECT_EQ(run.status, 1) << run.err;
    // The last line is a record's: it pins the fields that this test knows.
    const std::string known = "Section               Added  Removed  Changed  Growth\n"
                       "compiler_version          0        0        0\n"
                       "blobs                     1        0        0  +100 bytes decoded\n"
                       "tiles                     2        0        2  -6936 bytes of tile memory\n"
                       "inputs                    0        0        0\n"
                       "outputs                   0        0        0\n"
                       "weights                   0        0        0\n"
                       "host_exchange             0        0        0\n"
                       "entry_points              0        0        0\n"
                       "device_config_writes      0        0        0\n"
                       "\n"
                       "Tile memory used, in bytes:\n"
                       "   Tile  Before  After  Growth\n"
                       "      0   20480  12288   -8192\n"
                       "      7    2000   3000   +1000\n"
                       "      9       0    256    +256\n"
                       "  total   26576  19640   -6936\n"
                       "\n"
                       "Changes:\n"
                       "+ blobs blob " + added_blob_hex() + ": digest=" + added_blob_hex() + " bytes=100 bytes\n"
                       "~ tiles tile 0 segments[0x60000]: memory_size 16384 -> 8192 (-8192)\n"
                       "~ tiles tile 7 segments[0x70000]: memory_size 2000 -> 3000 (+1000)\n"
                       "+ tiles tile 9: " + TILE_9 + "\n"
                       "+ tiles tile 9 segments[0x50000]: " + tile_9_segment();
    EXPECT_THAT(run.out, StartsWith(known));
    EXPECT_EQ(std::count(run.out.begin() + static_cast<std::ptrdiff_t>(std::min(known.size(), run.out.size())),
                         run.out.end(), '\n'),
              1)
        << run.out;
}

// Models that match record for record are the same content, whatever their
// order or storage; the text says what differs in storage.
TEST_F(DiffTest, SameContentInAnotherStorageOrOrderIsNoDifference) {
    const Application rich = testing::rich_application();
    const fs::path raw = write(rich, "raw.zel");
    const fs::path raw_again = write(rich, "raw_again.zel");
    const fs::path zstd = write(rich, "zstd.zel", {.codec = CodecPolicy::Zstd, .level = 19});

    auto run = diff({raw.string(), raw_again.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "same content\nsame storage: the files are identical\n");
    run = diff({raw.string(), raw_again.string(), "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"equal": true, "storage_equal": true, "changes": []})"));

    run = diff({raw.string(), zstd.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[0], "same content");
    EXPECT_EQ(lines[1], "storage differs:");
    // Sizes as zelpkg info writes them: in units with the exact count.
    EXPECT_THAT(lines[2], StartsWith("  file: "));
    EXPECT_THAT(lines[2], HasSubstr(fmt::format(" KiB ({} bytes) -> ", fs::file_size(raw))));
    EXPECT_THAT(lines[2], HasSubstr(fmt::format(" KiB ({} bytes) (-", fs::file_size(zstd))));
    const std::pair<std::size_t, const char*> raw_sizes[] = {{CODE_BLOB, "4.0 KiB (4096 bytes)"},
                                                             {RANDOM_BLOB, "2.9 KiB (3000 bytes)"},
                                                             {ZERO_BLOB, "8.0 KiB (8192 bytes)"},
                                                             {EMPTY_BLOB, "0 bytes"}};
    for (const auto& [blob, size] : raw_sizes) {
        EXPECT_THAT(lines[3 + blob], StartsWith("  blob " + hex_of(blob) + ": raw " + size + " -> zstd ")) << blob;
    }
    run = diff({zstd.string(), raw.string(), "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"equal": true, "storage_equal": false, "changes": []})"));

    // Segments in another order, and the blob list in another order with the
    // segments' indices following it.
    Application reordered = rich;
    std::reverse(reordered.tiles[0].segments.begin(), reordered.tiles[0].segments.end());
    std::reverse(reordered.blobs.begin(), reordered.blobs.end());
    for (TileImage& tile : reordered.tiles) {
        for (Segment& segment : tile.segments) {
            segment.blob = rich.blobs.size() - 1 - segment.blob;
        }
    }
    run = diff({raw.string(), write(reordered, "reordered.zel").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(lines_of(run.out), ElementsAre("same content", "storage differs:", StartsWith("  file: "),
                                               "  records in another order: blobs, tiles"));
}

// A difference too large to hold is found again and printed as it is found:
// every change once, in order, after the summary.
TEST_F(DiffTest, ALargeDifferenceIsPrintedWhole) {
    constexpr std::uint32_t WRITES = 60'000;
    Application before = testing::rich_application();
    before.device_config_writes.clear();
    for (std::uint32_t i = 0; i < WRITES; ++i) {
        before.device_config_writes.push_back(DeviceConfigWrite{i * 4, i});
    }
    Application after = before;
    for (DeviceConfigWrite& write : after.device_config_writes) {
        write.value += 1;
    }
    const fs::path a = write(before, "a.zel");
    const fs::path b = write(after, "b.zel");

    const auto json_run = diff({a.string(), b.string(), "--json"});
    EXPECT_EQ(json_run.status, 1) << json_run.err;
    const Json changes = Json::parse(json_run.out)["changes"];
    ASSERT_EQ(changes.size(), WRITES);
    for (std::uint32_t i = 0; i < WRITES; i += 997) {
        EXPECT_EQ(changes[i], change("device_config_writes", {{"offset", i * 4}}, "value", i, i + 1));
    }
    const auto text_run = diff({a.string(), b.string()});
    EXPECT_EQ(text_run.status, 1) << text_run.err;
    const std::vector<std::string> lines = lines_of(text_run.out);
    const auto heading = std::find(lines.begin(), lines.end(), "Changes:");
    ASSERT_NE(heading, lines.end());
    ASSERT_EQ(static_cast<std::size_t>(lines.end() - heading - 1), WRITES);
    EXPECT_EQ(lines.back(), fmt::format("~ device_config_writes offset 0x{:x}: value 0x{:08x} -> 0x{:08x} (+0x1)",
                                        (WRITES - 1) * 4, WRITES - 1, WRITES));
}

// Records that share a key, which only a read without verification lets
// through, are matched in their order.
TEST_F(DiffTest, NoVerifyComparesRefusedPackagesMatchingRepeatedKeysInOrder) {
    Application before = testing::rich_application();
    before.device_config_writes = {{0x10, 1}, {0x10, 2}, {0x10, 3}};
    Application after = before;
    after.device_config_writes[1].value = 5;
    after.tiles[1].segments[0].blob = 99;
    const fs::path a = write(before, "a.zel", {.validate = false});
    const fs::path b = write(after, "b.zel", {.validate = false});

    auto run = diff({a.string(), b.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "zelpkg: " + a.string() + ": Invalid(\"unaligned or duplicate device configuration write\")\n");

    run = diff({a.string(), b.string(), "--no-verify", "--json"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(Json::parse(run.out)["changes"],
              Json::array({change("tiles", {{"tile", 7}, {"address", 0x70000}}, "blob", digest_of(RANDOM_BLOB),
                                  Json{{"index", 99}, {"digest", nullptr}}),
                           change("device_config_writes", {{"offset", 0x10}, {"occurrence", 2}}, "value", 2, 5)}));
}

// Each input is read once, from what it is: a FIFO gives its bytes once, and
// `-` is standard input. Storage is compared from the bytes that were read.
TEST_F(DiffTest, EachInputIsReadOnceFromWhateverItIs) {
    const Application rich = testing::rich_application();
    const fs::path raw = write(rich, "raw.zel");
    const fs::path zstd = write(rich, "zstd.zel", {.codec = CodecPolicy::Zstd});
    const std::string raw_bytes = testing::read_text(raw);
    const std::string zstd_bytes = testing::read_text(zstd);
    // Both files hold more than a KiB.
    const auto size = [](std::size_t bytes) {
        return fmt::format("{:.1f} KiB ({} bytes)", static_cast<double>(bytes) / 1024, bytes);
    };
    const std::string storage_differs =
        fmt::format("same content\nstorage differs:\n  file: {} -> {} (-{})\n", size(raw_bytes.size()),
                    size(zstd_bytes.size()), raw_bytes.size() - zstd_bytes.size());

    // Two FIFOs, each written once. A reader that opened one again would wait
    // for a writer forever: the releaser lets it see an empty file instead.
    const fs::path fifo_a = dir_ / "a.fifo";
    const fs::path fifo_b = dir_ / "b.fifo";
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--json"}}) {
        fs::remove(fifo_a);
        fs::remove(fifo_b);
        ASSERT_EQ(::mkfifo(fifo_a.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(fifo_b.c_str(), 0600), 0);
        std::atomic<bool> done = false;
        const auto feed = [&](const fs::path& fifo, const std::string& bytes) {
            testing::write_text(fifo, bytes);
            while (!done) {
                if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        std::thread writer_a(feed, fifo_a, raw_bytes);
        std::thread writer_b(feed, fifo_b, zstd_bytes);
        std::vector<std::string> diff_args{fifo_a.string(), fifo_b.string()};
        diff_args.insert(diff_args.end(), args.begin(), args.end());
        const auto run = diff(diff_args);
        done = true;
        writer_a.join();
        writer_b.join();
        EXPECT_EQ(run.status, 0) << run.err;
        if (args.empty()) {
            EXPECT_THAT(run.out, StartsWith(storage_differs));
        } else {
            EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"equal": true, "storage_equal": false, "changes": []})"));
        }
    }

    // `-` on either side, against the same bytes and against another storage.
    const std::vector<std::byte> raw_input(reinterpret_cast<const std::byte*>(raw_bytes.data()),
                                           reinterpret_cast<const std::byte*>(raw_bytes.data()) + raw_bytes.size());
    auto run = diff({"-", zstd.string()}, {.stdin_bytes = raw_input});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith(storage_differs));
    run = diff({raw.string(), "-"}, {.stdin_bytes = raw_input});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "same content\nsame storage: the files are identical\n");
    // Bytes after the package are part of its storage.
    run = diff({raw.string(), "-"}, {.stdin_bytes = [&] {
                                       std::vector<std::byte> longer = raw_input;
                                       longer.push_back(std::byte{0});
                                       return longer;
                                   }()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("same content\nstorage differs:\n  file: {} -> {} (+1)\n",
                                   size(raw_bytes.size()), size(raw_bytes.size() + 1)));
}

TEST_F(DiffTest, TroubleIsExitStatusTwoWithOneLine) {
    const fs::path good = write(testing::rich_application(), "good.zel");
    const fs::path truncated = dir_ / "truncated.zel";
    fs::copy_file(good, truncated);
    fs::resize_file(truncated, fs::file_size(good) / 2);
    const std::string missing = (dir_ / "missing.zel").string();
    const fs::path text = dir_ / "notes.txt";
    testing::write_text(text, "just some notes\n");

    struct Case {
        std::vector<std::string> args;
        std::string error;  // the start of the one line on standard error
    };
    const Case cases[] = {
        {{good.string(), missing}, "zelpkg: " + missing + ": cannot open: No such file or directory"},
        {{missing, good.string()}, "zelpkg: " + missing + ": cannot open: No such file or directory"},
        {{good.string(), truncated.string()}, "zelpkg: " + truncated.string() + ": Capnp(failed: "},
        {{text.string(), good.string()}, "zelpkg: " + text.string() + ": not a package file: Capnp(failed: "},
        {{good.string(), dir_.string()}, "zelpkg: " + dir_.string() + ": cannot open: Is a directory"},
        {{good.string()}, "zelpkg: diff: B is required (see zelpkg diff --help)"},
        {{good.string(), good.string(), good.string()}, "zelpkg: diff: The following argument was not expected"},
        {{good.string(), good.string(), "--colour"}, "zelpkg: diff: The following argument was not expected: --colour"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.args, " ")));
        const auto run = diff(test.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_THAT(run.err, StartsWith(test.error));
    }

    // Output that cannot be written is trouble too, not a difference.
    const auto run = diff({good.string(), good.string()}, {.stdout_mode = testing::Stdout::Full});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, StartsWith("zelpkg: cannot write to standard output: "));
}

}  // namespace
}  // namespace zel_package
