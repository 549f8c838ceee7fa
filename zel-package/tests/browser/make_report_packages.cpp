// Writes the packages that the browser tests open as reports, made by the
// test package builder, into the directory given:
//   small.zel    four tiles, two bindings (one with a name that is markup);
//                tile 9 holds a 16-byte segment and three markers 4 bytes apart
//   refused.zel  overlapping segments, a segment below tile memory and a
//                slice on a missing tile: refused unless read with --no-verify
//   duplicate.zel  small.zel with tile 1 twice and a segment of tile 7 below
//                tile memory: its first rejected tile comes after the first
//   many.zel     2,000 tiles, for the overview grid and the virtualised views
//   wide.zel     small.zel with one 8 GiB host page, the command word at
//                2^32 + 8 and every binding slice at file offset 2^32 + 5: valid
//   extremes.zel eight rows in each table of many rows, every number of every
//                record at 2^32 - 1, 2^32, 2^53 - 1 or 2^64 - 1 as its field
//                allows, in each form that the report's columns take; refused
//                unless read with --no-verify
// wide and extremes come with their models as JSON, NAME.json, which the
// tests compare the page with (zelpkg json reads no refused package).

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "package_builder.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"

namespace {

using namespace zel_package;
using testing::PackageSpec;

Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size, std::uint32_t flags,
                std::uint64_t blob_offset = 0) {
    return Segment{.address = address, .memory_size = memory_size, .blob = 0, .blob_offset = blob_offset,
                   .file_size = file_size, .flags = flags};
}

TileImage tile(std::uint32_t id, ModelVector<Segment> segments) {
    return TileImage{.physical_tile = id, .entry_point = 0x4C000, .command_address = 0x4C400,
                     .diagnostic_address = 0x4C500, .segments = std::move(segments)};
}

PackageSpec small() {
    PackageSpec spec = testing::sample_spec();
    spec.blobs = {testing::raw_blob(testing::pattern(0x4000))};
    spec.model.tiles = {
        tile(0, {segment(0x4C000, 0x8000, 0x3000, 0x5), segment(0x60000, 0x20000, 0x800, 0x6)}),
        tile(1, {segment(0x4C000, 0x4000, 0x4000, 0x5), segment(0x90000, 0x10000, 0, 0x2)}),
        tile(7, {segment(0x50000, 0x1000, 0x1000, 0x5, 0x100)}),
        TileImage{.physical_tile = 9, .entry_point = 0x70000, .command_address = 0x70004,
                  .diagnostic_address = 0x70008, .segments = {segment(0x70000, 16, 16, 0x5)}},
    };
    spec.model.outputs = {Binding{.name = "scores", .dtype = "f32", .shape = {2, 4},
                                  .slices = {RegionSlice{0, 0xA0000, 0, 0x1000}, RegionSlice{1, 0xA0000, 0x1000, 0x1000}}}};
    spec.model.inputs = {Binding{.name = "<img src=x onerror=alert(1)>&\"", .dtype = "u8", .shape = {16},
                                 .slices = {RegionSlice{7, 0xB0000, 0, 0x10}}}};
    return spec;
}

PackageSpec refused() {
    PackageSpec spec = small();
    spec.model.tiles[0].segments.push_back(segment(0x61000, 0x100, 0, 0x6));  // inside 0x60000..0x80000
    spec.model.tiles[2].segments[0].address = 0x1000;                         // below tile memory
    spec.model.outputs[0].slices.push_back(RegionSlice{42, 0xA0000, 0x2000, 0x10});  // no tile 42
    return spec;
}

PackageSpec duplicate() {
    PackageSpec spec = small();
    spec.model.tiles[2].segments[0].address = 0x1000;
    spec.model.tiles.push_back(spec.model.tiles[1]);
    return spec;
}

PackageSpec many() {
    PackageSpec spec = small();
    spec.model.tiles.clear();
    spec.model.inputs.clear();
    spec.model.outputs[0].slices = {RegionSlice{1500, 0xA0000, 0, 0x100}};
    for (std::uint32_t id = 0; id < 2000; ++id) {
        ModelVector<Segment> segments;
        for (std::uint32_t k = 0; k < id % 5; ++k) {
            segments.push_back(segment(0x4C000 + k * 0x10000, 0x400 * (id % 61 + 1), 0x200, k));
        }
        spec.model.tiles.push_back(tile(id, std::move(segments)));
    }
    return spec;
}

constexpr std::uint64_t U32_MAX = 0xFFFFFFFF, TWO_32 = U32_MAX + 1, EXACT = (std::uint64_t{1} << 53) - 1,
                        U64_MAX = ~std::uint64_t{0};

PackageSpec wide() {
    PackageSpec spec = small();
    spec.model.host_exchange.pages = {HostPage{0, std::uint64_t{8} << 30}};
    spec.model.host_exchange.command_offset = TWO_32 + 8;
    spec.model.host_exchange.calls[0].inputs[0].page_offset = TWO_32 + 16;
    for (Binding* binding : {&spec.model.inputs[0], &spec.model.outputs[0]}) {
        for (RegionSlice& slice : binding->slices) {
            slice.file_offset = TWO_32 + 5;
        }
    }
    return spec;
}

// The values of a column of eight rows, each list in the form that the report
// writes it in (report_html.cpp, write_column); a table of one row takes the
// first value. Numbers of 64 bits, then of 32. The 64-bit columns take them
// in turn: segments' blob_offset the first, the host exchange's one row the
// first again, the host pages' sizes the fourth, whose sum passes 2^64.
constexpr std::size_t ROWS = 8;
using Plan = std::array<std::uint64_t, ROWS>;
constexpr std::array<Plan, 7> WIDE_PLANS = {{
    {TWO_32, TWO_32, TWO_32, TWO_32, TWO_32, TWO_32, TWO_32, TWO_32},                        // const
    {U64_MAX, U64_MAX, U64_MAX, U64_MAX, U64_MAX, U64_MAX, U64_MAX, U64_MAX},                // const
    {EXACT, EXACT, EXACT, EXACT, EXACT, EXACT, EXACT, EXACT},                                // const
    {U64_MAX, U32_MAX, TWO_32, EXACT, U64_MAX, U32_MAX, TWO_32, EXACT},                      // values
    {TWO_32 - 4, TWO_32 - 3, TWO_32 - 2, TWO_32 - 1, TWO_32, TWO_32 + 1, TWO_32 + 2, TWO_32 + 3},  // step
    {EXACT, EXACT - 1, EXACT - 4, EXACT - 4, EXACT - 1, EXACT, EXACT - 1, EXACT - 4},       // delta
    {TWO_32, EXACT, U32_MAX, TWO_32, EXACT, U32_MAX, TWO_32, EXACT},                         // dict
}};
constexpr std::array<Plan, 5> NARROW_PLANS = {{
    {U32_MAX, U32_MAX, U32_MAX, U32_MAX, U32_MAX, U32_MAX, U32_MAX, U32_MAX},                // const
    {U32_MAX - 7, U32_MAX - 6, U32_MAX - 5, U32_MAX - 4, U32_MAX - 3, U32_MAX - 2, U32_MAX - 1, U32_MAX},  // step
    {U32_MAX, 0, 1000003, U32_MAX, 2000006, 3, U32_MAX, 70000},                              // plain
    {U32_MAX, U32_MAX - 1, U32_MAX - 4, U32_MAX - 4, U32_MAX - 1, U32_MAX, U32_MAX - 1, U32_MAX - 4},  // delta
    {U32_MAX, 0, U32_MAX, 0, 0, U32_MAX, 0, U32_MAX},                                        // dict
}};

// Gives every number of the records `rows` (a table's rows, in the report's
// order) the values of the next plan of its width, by their description, so
// that a field added to a record is covered too.
struct Plans {
    std::size_t wide = 0, narrow = 0;

    template <class Record>
    void fill(const std::vector<Record*>& rows) {
        for_each_field<Record>([&](const auto& field) {
            constexpr FieldKind kind = std::remove_cvref_t<decltype(field)>::kind;
            if constexpr (kind == FieldKind::U64) {
                const Plan& plan = WIDE_PLANS[wide++ % WIDE_PLANS.size()];
                for (std::size_t r = 0; r < rows.size(); ++r) field.of(*rows[r]) = plan[r % ROWS];
            } else if constexpr (kind == FieldKind::U32 || kind == FieldKind::Index || kind == FieldKind::U32List) {
                const Plan& plan = NARROW_PLANS[narrow++ % NARROW_PLANS.size()];
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    const auto value = static_cast<std::uint32_t>(plan[r % ROWS]);
                    if constexpr (kind == FieldKind::U32List) {
                        field.of(*rows[r]).assign({value, 0});
                    } else {
                        field.of(*rows[r]) = value;
                    }
                }
            }
        });
    }
};

template <class Record, class List>
std::vector<Record*> rows_of(List& list) {
    std::vector<Record*> rows;
    for (Record& record : list) rows.push_back(&record);
    return rows;
}

PackageSpec extremes() {
    PackageSpec spec = small();
    Application& app = spec.model;
    app.tiles.assign(ROWS, TileImage{.segments = {Segment{}}});
    app.inputs.clear();
    app.outputs = {Binding{.name = "scores", .dtype = "f32", .shape = {}, .slices = {}}};
    app.outputs[0].slices.resize(ROWS);
    app.host_exchange.pages.resize(ROWS);
    app.host_exchange.calls.assign(ROWS, HostCall{.name = "print"});
    app.host_exchange.calls[0].inputs.resize(ROWS - 3);
    app.host_exchange.calls[0].outputs.resize(3);
    app.entry_points.assign(ROWS, EntryPoint{.name = "main"});
    app.device_config_writes.resize(ROWS);

    std::vector<Segment*> segments;
    for (TileImage& tile : app.tiles) segments.push_back(&tile.segments[0]);
    std::vector<HostSlice*> host_slices;
    for (HostSlice& slice : app.host_exchange.calls[0].inputs) host_slices.push_back(&slice);
    for (HostSlice& slice : app.host_exchange.calls[0].outputs) host_slices.push_back(&slice);
    Plans plans;
    plans.fill(rows_of<TileImage>(app.tiles));
    plans.fill(segments);
    plans.fill(rows_of<Binding>(app.outputs));
    plans.fill(rows_of<RegionSlice>(app.outputs[0].slices));
    plans.fill(rows_of<HostPage>(app.host_exchange.pages));
    plans.fill(rows_of<HostCall>(app.host_exchange.calls));
    plans.fill(host_slices);
    plans.fill(std::vector<HostExchange*>{&app.host_exchange});
    plans.fill(rows_of<EntryPoint>(app.entry_points));
    plans.fill(rows_of<DeviceConfigWrite>(app.device_config_writes));
    return spec;
}

bool written(const std::filesystem::path& path, std::ofstream& out) {
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_report_packages: cannot write %s\n", path.c_str());
    }
    return static_cast<bool>(out);
}

bool write(const std::filesystem::path& path, const PackageSpec& spec) {
    const auto bytes = testing::build_package(spec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return written(path, out);
}

// The package and, beside it as NAME.json, its model as `zelpkg json` would
// print it: its blobs are stored raw.
bool write_with_model(const std::filesystem::path& path, const PackageSpec& spec) {
    const Application app = testing::expected_application(spec);
    std::vector<StoredBlob> stored;
    for (const Blob& blob : app.blobs) {
        stored.push_back({blob.digest, BlobCodec::Raw, blob.bytes.size(), blob.bytes.size()});
    }
    std::filesystem::path model = path;
    std::ofstream out(model.replace_extension(".json"), std::ios::trunc);
    write_model_json(
        app,
        [&](std::string_view text) {
            out << text;
            return static_cast<bool>(out);
        },
        &stored);
    return written(model, out) && write(path, spec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_report_packages DIRECTORY\n");
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const bool ok = write(directory / "small.zel", small()) && write(directory / "refused.zel", refused()) &&
                    write(directory / "many.zel", many()) &&
                    write(directory / "duplicate.zel", duplicate()) &&
                    write_with_model(directory / "wide.zel", wide()) &&
                    write_with_model(directory / "extremes.zel", extremes());
    return ok ? 0 : 1;
}
