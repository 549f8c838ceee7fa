// Writes the packages that the browser tests open as reports, made by the
// test package builder, into the directory given:
//   small.zel    four tiles, two bindings (one with a name that is markup);
//                tile 9 holds a 16-byte segment and three markers 4 bytes apart
//   refused.zel  overlapping segments, a segment below tile memory and a
//                slice on a missing tile: refused unless read with --no-verify
//   duplicate.zel  small.zel with tile 1 twice and a segment of tile 7 below
//                tile memory: its first rejected tile comes after the first
//   many.zel     2,000 tiles, for the overview grid and the virtualised views

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "package_builder.hpp"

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

bool write(const std::filesystem::path& path, const PackageSpec& spec) {
    const auto bytes = testing::build_package(spec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_report_packages: cannot write %s\n", path.c_str());
    }
    return static_cast<bool>(out);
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
                    write(directory / "duplicate.zel", duplicate());
    return ok ? 0 : 1;
}
