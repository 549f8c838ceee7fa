/*
 * Builds a fixed application whose values sit at the edges of their ranges, and a variant in which
 * the numbers can be told apart. The blobs come from seeded or repeated bytes, so every call gives
 * the same model. The tiles refer to blobs by index, which ties the order in which blobs are added
 * to the constants in the header. every_number_marked starts from the same model and lets
 * NumberMarker walk the field descriptions, so a newly described number is marked without a change
 * here.
 */
#include "rich_application.hpp"

#include <string_view>
#include <type_traits>

#include "zel_package/fields.hpp"
#include "zel_package/writer.hpp"

namespace zel_package::testing {

// The state depends only on the seed and the number of steps, so a shorter result is a prefix of a
// longer one with the same seed.
Bytes random_bytes(std::size_t count, std::uint64_t seed) {
    Bytes bytes(count);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // splitmix64: every output byte looks independent of the others.
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t mixed = state;
        mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
        mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
        bytes[i] = static_cast<std::uint8_t>(mixed ^ (mixed >> 31));
    }
    return bytes;
}

Bytes repetitive_bytes(std::size_t count) {
    constexpr std::string_view text = "load r1, [r2+4]; add r1, r1, 1; store [r2+4], r1; ";
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The text is 50 bytes long, so byte 50 starts it again; 4096 bytes hold 81 whole copies
        // and 46 bytes of another.
        bytes[i] = static_cast<std::uint8_t>(text[i % text.size()]);
    }
    return bytes;
}

Application rich_application() {
    Application app;
    app.compiler_version = "zc 2.3.1-\u03b2";
    // The order of these four calls must match CODE_BLOB, RANDOM_BLOB, ZERO_BLOB and EMPTY_BLOB,
    // or the segments below would point at the wrong content.
    app.blobs.push_back(make_blob(repetitive_bytes(4096)).value());
    app.blobs.push_back(make_blob(random_bytes(3000, 7)).value());
    app.blobs.push_back(make_blob(Bytes(8192, 0)).value());
    app.blobs.push_back(make_blob(Bytes{}).value());

    app.tiles.push_back(TileImage{
        .physical_tile = 0,
        .entry_point = 0x4C000,
        .command_address = 0x4C400,
        .diagnostic_address = 0x4C800,
        .segments = {Segment{.address = 0x4C000, .memory_size = 0x1000, .blob = CODE_BLOB, .blob_offset = 0,
                             .file_size = 0x1000, .flags = 5},
                     Segment{.address = 0x60000, .memory_size = 0x4000, .blob = ZERO_BLOB, .blob_offset = 0,
                             .file_size = 0x2000, .flags = 6}},
    });
    // The segment starts at byte 1000 of a 3000-byte blob and takes 2000, so it ends exactly at
    // the blob's end. Its flags have all 32 bits set.
    app.tiles.push_back(TileImage{
        .physical_tile = 7,
        .entry_point = 0x4C100,
        .command_address = 0x4C400,
        .diagnostic_address = 0x4C800,
        .segments = {Segment{.address = 0x70000, .memory_size = 2000, .blob = RANDOM_BLOB, .blob_offset = 1000,
                             .file_size = 2000, .flags = 0xFFFFFFFF}},
    });
    app.tiles.push_back(TileImage{
        .physical_tile = 1471,
        .segments = {Segment{.address = 0xE7000, .memory_size = 0x1000, .blob = EMPTY_BLOB, .file_size = 0}},
    });

    app.inputs.push_back(Binding{.name = "image",
                                 .dtype = "u8",
                                 .shape = {1, 28, 28},
                                 .slices = {RegionSlice{0, 0x80000, 0, 392}, RegionSlice{7, 0x80000, 392, 392}}});
    app.outputs.push_back(Binding{
        .name = "logits", .dtype = "f32", .shape = {10}, .slices = {RegionSlice{1471, 0x90000, 0, 40}}});
    app.outputs.push_back(Binding{.name = "r\u00e9sum\u00e9-\u8f93\u51fa", .dtype = "i8", .shape = {}, .slices = {}});
    // The shape gives 8 * 3 * 3 * 3 = 216 values of 2 bytes, hence 432. The offset is 2^64 - 15,
    // so code that adds the size to it in 64 bits wraps to 417.
    app.weights.push_back(Binding{.name = "conv1.weight",
                                  .dtype = "f16",
                                  .shape = {8, 3, 3, 3},
                                  .slices = {RegionSlice{7, 0xA0000, 0xFFFFFFFFFFFFFFF1ULL, 432}}});

    app.host_exchange.startup_mark = 0xC0FFEE;
    app.host_exchange.command_page = 1;
    app.host_exchange.command_offset = 16;
    // The page numbers have a gap, and the attach order differs from the list's, so code that
    // takes a position for a page number gives a different result.
    app.host_exchange.pages = {HostPage{0, 4096}, HostPage{1, 65536}, HostPage{5, std::uint64_t{1} << 60}};
    app.host_exchange.attach_order = {1, 0, 5};
    app.host_exchange.calls = {
        HostCall{.name = "print", .command = 3, .phases = 1, .inputs = {HostSlice{0, 0, 0, 256}}, .outputs = {}},
        HostCall{.name = "\u8bfb\u53d6-sensor",
                 .command = 4,
                 .phases = 2,
                 .inputs = {},
                 .outputs = {HostSlice{5, std::uint64_t{1} << 59, 0x123456789ABCDEF0ULL, 4096},
                             HostSlice{1, 0, 8, 8}}},
    };
    app.entry_points = {EntryPoint{"main", 1, 0}, EntryPoint{"warm_start", 2, 3}};
    app.device_config_writes = {DeviceConfigWrite{0x0, 1}, DeviceConfigWrite{0x10, 0xFFFFFFFF},
                                DeviceConfigWrite{0x1FFC, 0x80000000}};
    return app;
}

namespace {

class NumberMarker {
public:
    template <DescribedRecord Record>
    void mark(Record& record) {
        for_each_field<Record>([&](const auto& field) {
            using FieldType = std::remove_cvref_t<decltype(field)>;
            if constexpr (FieldType::kind == FieldKind::U32) {
                field.of(record) = 0x80000000U | next_++;
            } else if constexpr (FieldType::kind == FieldKind::U64) {
                // The counter goes into both halves: 5 gives 0x8000000500000005. A value cut to
                // its low half becomes 5 and lacks the top bit that a marked U32 has.
                field.of(record) = 0x8000000000000000ULL | (std::uint64_t{next_} << 32) | next_;
                ++next_;
            } else if constexpr (FieldType::kind == FieldKind::Record) {
                // Nested records use the same marker, so the counter runs on; a fresh one would
                // repeat numbers.
                mark(field.of(record));
            } else if constexpr (FieldType::kind == FieldKind::RecordList) {
                for (auto& element : field.of(record)) {
                    mark(element);
                }
            }
        });
    }

private:
    std::uint32_t next_ = 1;
};

}  // namespace

Application every_number_marked() {
    Application app = rich_application();
    NumberMarker().mark(app);
    return app;
}

}  // namespace zel_package::testing
