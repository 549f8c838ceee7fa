// Hostile packages: declared sizes that lie, frames that expand without end,
// blobs that add up past the decoded-byte budget, lists that claim more than
// they hold, pointer chains deeper than the reader ever goes, the traversal
// limit, and a reader that runs out of address space. Each must end in an
// Application or one PackageError, promptly and within the memory declared.

#include <capnp/serialize.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "legacy_frames.hpp"
#include "package_builder.hpp"
#include "tool_run.hpp"
#include "codec/zstd_decoder.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

using testing::ByteVector;
using testing::PackageMessage;
using testing::PackageSpec;
using testing::WireBlob;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
constexpr std::uint64_t GIB = 1024 * MIB;
constexpr std::uint64_t BLOCK_SIZE = 128 * KIB;  // the largest zstd block

// ---- Frames and packages ---------------------------------------------------

void append_le(ByteVector& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// One zstd frame of `size` bytes of `value` in run-length blocks of four bytes
// each, with no content size, so that only walking it tells what it holds:
// it expands 32768 times.
ByteVector rle_frame(std::uint64_t size, std::uint8_t value) {
    ByteVector frame;
    append_le(frame, 0xFD2FB528, 4);
    frame.push_back(0x00);  // no content size, no checksum, no dictionary
    frame.push_back(0x38);  // window of 2^17 bytes: one whole block
    do {
        const std::uint64_t block = std::min(size, BLOCK_SIZE);
        size -= block;
        const std::uint64_t last = size == 0 ? 1 : 0;
        append_le(frame, (block << 3) | (1 << 1) | last, 3);  // an RLE block
        frame.push_back(value);
    } while (size != 0);
    return frame;
}

WireBlob rle_blob(std::uint64_t size, std::uint8_t value, std::uint64_t declared) {
    return WireBlob{.content = ByteVector(size, value), .codec = 1, .stored = rle_frame(size, value),
                    .uncompressed_size = declared};
}

// A blob whose content is not kept by the test: its read fails before its digest counts.
WireBlob rle_blob_unhashed(std::uint64_t size, std::uint64_t declared) {
    return WireBlob{.content = {}, .codec = 1, .stored = rle_frame(size, 0x5A), .uncompressed_size = declared};
}

ByteVector without_last_byte(ByteVector bytes) {
    bytes.pop_back();
    return bytes;
}

// A package of the given blobs and one tile, so that it passes validation.
PackageSpec spec_of(std::vector<WireBlob> blobs) {
    PackageSpec spec;
    spec.blobs = std::move(blobs);
    spec.model.tiles = {TileImage{.physical_tile = 0}};
    return spec;
}

std::expected<Application, PackageError> read_spec(const PackageSpec& spec, std::uint64_t budget) {
    return testing::read_bytes(testing::build_package(spec), ReadOptions{.memory_budget = budget});
}

PackageError io(std::string message) { return PackageError::Io{std::move(message)}; }

PackageError over_budget(std::uint64_t budget) {
    return io("decoded blobs exceed the budget of " + std::to_string(budget) + " bytes");
}

bool is_capnp(const std::expected<Application, PackageError>& result) {
    return !result && result.error().is<PackageError::Capnp>();
}

// ---- Resident memory --------------------------------------------------------

std::uint64_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Watches how far the resident set rises over its lifetime: the peak is reset
// where the kernel allows it, else the peak so far is the starting point.
class ResidentGrowth {
public:
    ResidentGrowth() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
    }
    [[nodiscard]] std::uint64_t bytes() const {
        const std::uint64_t peak = status_kib("VmHWM");
        return peak > start_ ? (peak - start_) * KIB : 0;
    }

private:
    std::uint64_t start_ = 0;
};

// Far above what any of these reads should hold, far below what they declare.
constexpr std::uint64_t RESIDENT_MARGIN = 96 * MIB;

// ---- Declared sizes and bombs ----------------------------------------------

TEST(Hostile, HugeDeclaredSizesOfATinyPayloadReserveOnlyWhatItsFramesCanHold) {
    const ByteVector content = testing::pattern(3000, 1);
    for (const std::uint64_t declared : {~std::uint64_t{0}, std::uint64_t{1} << 40, std::uint64_t{1} << 33}) {
        SCOPED_TRACE(declared);
        WireBlob sized = testing::zstd_blob(content);
        sized.uncompressed_size = declared;
        const WireBlob unsized = rle_blob(3 * BLOCK_SIZE + 5, 0x11, declared);
        const ResidentGrowth growth;
        const auto app = testing::read_bytes(testing::build_package(spec_of({sized, unsized})));
        ASSERT_TRUE(app) << app.error().diagnostic();
        EXPECT_EQ(app->blobs[0].bytes, Bytes(content.begin(), content.end()));
        EXPECT_EQ(app->blobs[1].bytes.size(), 3 * BLOCK_SIZE + 5);
        EXPECT_LT(growth.bytes(), RESIDENT_MARGIN);
    }
}

TEST(Hostile, UnsizedFramesWithAHugeDeclaredSizeFailWithoutTouchingIt) {
    // A truncated frame cannot be sized, so the declared size is reserved as
    // it is, cut to the budget: the pages are never written. (The budget is
    // small because a sanitizer build spends time on every reserved byte.)
    for (const std::uint64_t declared : {~std::uint64_t{0}, std::uint64_t{1} << 40, std::uint64_t{1} << 33}) {
        SCOPED_TRACE(declared);
        const WireBlob blob{.content = {}, .codec = 1, .stored = without_last_byte(rle_frame(1000, 7)),
                            .uncompressed_size = declared};
        const ResidentGrowth growth;
        const auto app = read_spec(spec_of({blob}), 64 * MIB);
        ASSERT_FALSE(app);
        EXPECT_TRUE(app.error().is<PackageError::Io>()) << app.error().diagnostic();
        EXPECT_LT(growth.bytes(), RESIDENT_MARGIN);
    }
}

TEST(Hostile, RegressionAReadWithoutBytesNeverHoldsAPayloadCutShort) {
    // Frames that decode to 256 MiB, then seven bytes of a frame cut short:
    // the payload cannot be sized, and fails only at its end. A read that
    // keeps no bytes names that failure from the stream of what comes before
    // it, and never holds it; a read that keeps them fails the same way.
    ByteVector payload;
    for (int frame = 0; frame < 4; ++frame) {
        const ByteVector zeros = rle_frame(64 * MIB, 0);
        payload.insert(payload.end(), zeros.begin(), zeros.end());
    }
    const ByteVector cut = rle_frame(1000, 7);
    payload.insert(payload.end(), cut.begin(), cut.begin() + 7);
    const WireBlob blob{.content = {}, .codec = 1, .stored = payload, .uncompressed_size = 256 * MIB + 1000};
    const auto package = testing::build_package(spec_of({blob}));
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping bytes" : "keeping no bytes");
        const ResidentGrowth growth;
        const auto app = Application::read(std::make_unique<MemoryStream>(package),
                                           ReadOptions{.keep_blob_bytes = keep});
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error(), io("Src size is incorrect"));
        if (!keep) {
            EXPECT_LT(growth.bytes(), RESIDENT_MARGIN);
        }
    }
}

TEST(Hostile, ADecompressionBombStopsAtTheDeclaredCapacity) {
    // 128 KiB of frames that expand to 4 GiB, declared as 1 MiB.
    const ResidentGrowth growth;
    const auto app = testing::read_bytes(testing::build_package(spec_of({rle_blob_unhashed(4 * GIB, MIB)})));
    EXPECT_EQ(app, std::unexpected(io("Destination buffer is too small")));
    EXPECT_LT(growth.bytes(), RESIDENT_MARGIN);
}

// ---- The decoded-byte budget -------------------------------------------------

// The budget also holds the model's records: the blob list, charged before
// any blob is decoded, and spec_of's one tile, charged after the blobs. The
// cases give what is left for decoded bytes.
std::uint64_t blob_records_of(const PackageSpec& spec) { return spec.blobs.size() * sizeof(Blob); }
std::uint64_t tile_records_of(const PackageSpec& spec) { return spec.model.tiles.size() * sizeof(TileImage); }

TEST(Hostile, BlobsTogetherMayDecodeToNoMoreThanTheBudget) {
    const std::optional<PackageError> OVER_BUDGET = io("over budget");  // made exact per case below
    struct Case {
        const char* name;
        std::vector<WireBlob> blobs;
        std::uint64_t decoded_budget;
        std::optional<PackageError> error;
    };
    const Case cases[] = {
        {"honest frames past the budget",
         {rle_blob(3 * MIB, 1, 3 * MIB), rle_blob(3 * MIB, 2, 3 * MIB), rle_blob(3 * MIB, 3, 3 * MIB)}, 8 * MIB,
         OVER_BUDGET},
        {"one blob alone past the budget", {rle_blob(3 * MIB, 1, 3 * MIB)}, 3 * MIB - 1, OVER_BUDGET},
        {"raw copies count", {testing::raw_blob(ByteVector(5 * MIB, 1)), testing::raw_blob(ByteVector(4 * MIB, 2))},
         8 * MIB, OVER_BUDGET},
        {"exactly the budget", {testing::raw_blob(ByteVector(4 * MIB, 1)), rle_blob(4 * MIB, 2, 4 * MIB)}, 8 * MIB,
         std::nullopt},
        {"a declared size beyond the frames is not charged", {rle_blob(MIB, 1, std::uint64_t{1} << 40)}, MIB,
         std::nullopt},
        {"an empty blob fits a budget of nothing", {testing::zstd_blob({})}, 0, std::nullopt},
        {"unsized frames are cut at the budget",
         {WireBlob{.content = {}, .codec = 1, .stored = without_last_byte(rle_frame(3 * MIB, 4)),
                   .uncompressed_size = 3 * MIB}},
         MIB, OVER_BUDGET},
        {"unsized frames within the budget name their own fault",
         {WireBlob{.content = {}, .codec = 1, .stored = without_last_byte(rle_frame(MIB, 4)),
                   .uncompressed_size = 3 * MIB}},
         8 * MIB, io("Src size is incorrect")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PackageSpec spec = spec_of(c.blobs);
        const std::uint64_t budget =
            c.decoded_budget + blob_records_of(spec) + (c.error == OVER_BUDGET ? 0 : tile_records_of(spec));
        const auto app = read_spec(spec, budget);
        if (c.error) {
            EXPECT_EQ(app, std::unexpected(c.error == OVER_BUDGET ? over_budget(budget) : *c.error));
        } else {
            ASSERT_TRUE(app) << app.error().diagnostic();
            EXPECT_EQ(*app, testing::expected_application(spec));
        }
    }
}

TEST(Hostile, EveryFrameFormatIsBoundedByItsHeaderAndBlocks) {
    // What a payload reserves: the frames' bound, which must cover what they
    // decode to in every format, and none for frames that cannot be sized.
    const ByteVector content = testing::pattern(3000, 5);
    struct Case {
        std::string name;
        ByteVector payload;
        std::optional<std::uint64_t> bound;  // exact, or at most this when `at_most`
        bool at_most = false;
    };
    std::vector<Case> cases = {
        {"no frames", {}, 0},
        {"current, sized", test::current_frame(content), content.size()},
        {"skippable then current", test::concat({test::skippable_frame(content), test::current_frame(content)}),
         content.size()},
        {"current, unsized, three blocks", rle_frame(2 * BLOCK_SIZE + 1, 9), 3 * BLOCK_SIZE},
        {"truncated", without_last_byte(test::current_frame(content)), std::nullopt},
        {"four stray bytes after a frame", test::concat({test::current_frame(content), ByteVector(4, 0)}),
         std::nullopt},
        {"not a frame", ByteVector(16, 0x77), std::nullopt},
    };
    for (const test::LegacyFormat format : test::ALL_LEGACY_FORMATS) {
        // Three raw blocks of 1000 bytes, each bounded by at most a whole block.
        cases.push_back({std::string(test::name_of(format)), test::legacy_raw_frame(format, content, 1000),
                         3 * BLOCK_SIZE, true});
        cases.push_back({std::string(test::name_of(format)) + " truncated",
                         without_last_byte(test::legacy_raw_frame(format, content, 1000)), std::nullopt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bound = detail::decoded_size_bound(c.payload);
        const auto decoded = detail::decode_zstd(c.payload, 4 * BLOCK_SIZE);
        if (c.at_most) {
            ASSERT_TRUE(bound);
            EXPECT_LE(*bound, *c.bound);
        } else {
            EXPECT_EQ(bound, c.bound);
        }
        if (bound) {
            ASSERT_TRUE(decoded) << decoded.error().diagnostic();
            EXPECT_LE(decoded->size(), *bound);
        } else {
            EXPECT_FALSE(decoded);
        }
    }
}

// Found by fuzzing: the blocks of a frame may not pass 128 KiB, yet zstd
// 1.5.4 decodes a run-length block of up to 2 MiB, past the frame's bound.
TEST(Hostile, RegressionOverlongBlocksDecodeAsTheDeclaredSizeAllows) {
    const std::uint64_t size = (std::uint64_t{1} << 21) - 1;
    ByteVector frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
    append_le(frame, (size << 3) | (1 << 1) | 1, 3);  // one last RLE block of 2 MiB - 1
    frame.push_back(0x41);
    ASSERT_EQ(detail::decoded_size_bound(frame), BLOCK_SIZE);
    const WireBlob blob{.content = ByteVector(size, 0x41), .codec = 1, .stored = frame, .uncompressed_size = size};
    const auto app = read_spec(spec_of({blob}), 4 * MIB);
    ASSERT_TRUE(app) << app.error().diagnostic();
    EXPECT_EQ(app->blobs[0].bytes.size(), size);
    EXPECT_EQ(read_spec(spec_of({blob}), MIB), std::unexpected(over_budget(MIB)));
    WireBlob short_declared = blob;
    short_declared.uncompressed_size = size - 1;
    EXPECT_EQ(read_spec(spec_of({short_declared}), 4 * MIB), std::unexpected(io("Destination buffer is too small")));
}

// Found by fuzzing: frames of many tiny blocks are bounded by whole blocks, so
// each blob reserved megabytes and kept a few bytes, and only the bytes were
// charged: hundreds of blobs held gigabytes of address space and huge pages.
TEST(Hostile, RegressionBlobsKeepOnlyWhatTheyDecodeTo) {
    std::vector<WireBlob> blobs;
    for (std::uint8_t i = 0; i < 40; ++i) {
        ByteVector frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
        for (int block = 0; block < 200; ++block) {
            append_le(frame, (1 << 3) | (block == 199 ? 1 : 0), 3);  // a raw block of one byte
            frame.push_back(i);
        }
        blobs.push_back(WireBlob{.content = ByteVector(200, i), .codec = 1, .stored = frame,
                                 .uncompressed_size = 200 * BLOCK_SIZE});
    }
    ASSERT_EQ(detail::decoded_size_bound(*blobs[0].stored), 200 * BLOCK_SIZE);
    // One read on one thread: threads of their own would add stacks and
    // malloc arenas to the address space measured here.
    const auto bytes = testing::build_package(spec_of(blobs));
    const std::uint64_t virtual_before = status_kib("VmSize") * KIB;
    const auto app = Application::read(std::make_unique<MemoryStream>(bytes), ReadOptions{.memory_budget = 64 * MIB});
    ASSERT_TRUE(app) << app.error().diagnostic();
    EXPECT_LT(status_kib("VmSize") * KIB, virtual_before + 64 * MIB);  // 40 reservations of 25 MiB each were kept
    for (const Blob& blob : app->blobs) {
        EXPECT_LE(blob.bytes.capacity(), BLOCK_SIZE);
    }
}

// Frames without a content size, as a streaming compressor writes them, are
// bounded by a whole block each. 100,000 blobs of 8 bytes, each declaring
// 1 MiB, held a 128 KiB reservation each and were charged for it: about 12 GB
// resident, then the budget's refusal. Each blob now gives back what it did
// not use once decoded and is charged what it keeps: 1,000 such blobs keep
// 8,000 bytes, well within a budget of 1 MiB that their 125 MiB of
// reservations would pass eight blobs in.
TEST(Hostile, RegressionSmallUnsizedBlobsAreChargedWhatTheyKeep) {
    std::vector<WireBlob> blobs;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ByteVector content(8);
        for (std::size_t j = 0; j < content.size(); ++j) {
            content[j] = static_cast<std::uint8_t>(i >> (8 * (j % 4)));
        }
        ByteVector frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};  // no content size, a 128 KiB window
        append_le(frame, (content.size() << 3) | 1, 3);              // one last raw block
        frame.insert(frame.end(), content.begin(), content.end());
        blobs.push_back(WireBlob{.content = content, .codec = 1, .stored = frame, .uncompressed_size = MIB});
    }
    ASSERT_EQ(detail::decoded_size_bound(*blobs[0].stored), BLOCK_SIZE);
    const auto app = read_spec(spec_of(blobs), MIB);
    ASSERT_TRUE(app) << app.error().diagnostic();
    for (const Blob& blob : app->blobs) {
        EXPECT_EQ(blob.bytes.capacity(), blob.bytes.size());
    }
}

TEST(Hostile, TheBudgetRefusesBeforeDecoding) {
    // Frames of 8 GiB each, honestly sized: refused before a byte is written.
    const ResidentGrowth growth;
    const auto app = read_spec(spec_of({rle_blob_unhashed(8 * GIB, 8 * GIB)}), GIB);
    EXPECT_EQ(app, std::unexpected(over_budget(GIB)));
    EXPECT_LT(growth.bytes(), RESIDENT_MARGIN);
}

TEST(Hostile, TheDefaultBudgetIsHalfThePhysicalMemory) {
    const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    EXPECT_EQ(ReadOptions{}.memory_budget, physical / 2);
}

// ---- Lists, nesting and the traversal limit ---------------------------------

// Word address of pointer slot `slot` of a struct in a message being built.
std::byte* pointer_slot(capnp::AnyStruct::Reader owner, unsigned slot) {
    return const_cast<std::byte*>(reinterpret_cast<const std::byte*>(owner.getDataSection().end())) +
           std::size_t{slot} * 8;
}

// The offset field of a pointer at `from` that lands on the word at `to`.
std::int64_t words_between(const std::byte* from, const std::byte* to) { return (to - from) / 8 - 1; }

std::uint64_t inline_composite_list_pointer(std::int64_t offset, std::uint64_t words) {
    return (words << 35) | (std::uint64_t{7} << 32) | (static_cast<std::uint32_t>(offset << 2) | 1U);
}

// The tag word of an inline-composite list: its element count and element size.
std::uint64_t list_tag(std::uint64_t count, std::uint64_t data_words, std::uint64_t pointers) {
    return (pointers << 48) | (data_words << 32) | (count << 2);
}

std::uint64_t struct_pointer(std::int64_t offset, std::uint64_t data_words, std::uint64_t pointers) {
    return (pointers << 48) | (data_words << 32) | static_cast<std::uint32_t>(offset << 2);
}

ByteVector words_to_bytes(const std::vector<std::uint64_t>& words) {
    ByteVector out;
    for (const std::uint64_t word : words) {
        append_le(out, word, 8);
    }
    return out;
}

void write_word(std::byte* at, std::uint64_t word) { std::memcpy(at, &word, sizeof(word)); }

std::byte* data_start(capnp::Data::Builder data) { return reinterpret_cast<std::byte*>(data.begin()); }

// `spec` in one segment of `words` words, so that hand-made pointers can
// reach any object, edited by `edit` before it is framed.
std::vector<std::byte> build_edited(const PackageSpec& spec,
                                    const std::function<void(wire::Application::Builder)>& edit,
                                    unsigned words = 1U << 16) {
    capnp::MallocMessageBuilder message(words, capnp::AllocationStrategy::FIXED_SIZE);
    testing::fill_application(message.initRoot<wire::Application>(), spec);
    edit(message.getRoot<wire::Application>());
    EXPECT_EQ(message.getSegmentsForOutput().size(), 1U);
    return testing::frame(message);
}

// The sample package with `objects` hand-made inside the bytes of a second,
// raw blob, and root pointer `slot` made by `pointer` from the offset of the
// blob's first word.
std::vector<std::byte> objects_in_blob(PackageSpec spec, unsigned slot, const std::vector<std::uint64_t>& objects,
                                       const std::function<std::uint64_t(std::int64_t)>& pointer) {
    spec.blobs.push_back(testing::raw_blob(words_to_bytes(objects)));
    return build_edited(spec, [&](wire::Application::Builder root) {
        std::byte* at = pointer_slot(capnp::AnyStruct::Reader(root.asReader()), slot);
        write_word(at, pointer(words_between(at, data_start(root.getBlobs()[1].getData()))));
    });
}

// The tiles of the sample replaced by an inline-composite list of `count` empty structs.
std::vector<std::byte> tiles_of_empty_structs(std::uint64_t count) {
    return objects_in_blob(testing::sample_spec(), 3, {list_tag(count, 0, 0)},
                           [](std::int64_t offset) { return inline_composite_list_pointer(offset, 0); });
}

TEST(Hostile, ListsOfEmptyStructsAreChargedOneWordPerElement) {
    // An element count that the traversal limit cannot pay for is a Capnp
    // error before anything is allocated for it; the count field of a list
    // tag keeps 29 bits, so 2^29 reads as no elements at all.
    struct Case {
        const char* name;
        std::uint64_t count;
        std::optional<PackageError> error;  // empty: a Capnp error
    };
    const Case cases[] = {
        {"2^29-1 elements", (std::uint64_t{1} << 29) - 1, std::nullopt},
        {"as many elements as the traversal limit has words", TRAVERSAL_LIMIT_WORDS, std::nullopt},
        {"2^22 elements, read in full", std::uint64_t{1} << 22, invalid("duplicate physical tile 0")},
        {"2^29 elements", std::uint64_t{1} << 29, invalid("application has no tiles")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = testing::read_bytes(tiles_of_empty_structs(c.count));
        if (c.error) {
            EXPECT_EQ(app, std::unexpected(*c.error));
        } else {
            EXPECT_TRUE(is_capnp(app)) << (app ? "read" : app.error().diagnostic());
        }
    }
}

// A few hundred bytes describe 2^22 tiles, which the format allows and the
// default budget reads; a caller's smaller budget refuses them before any of
// them is allocated, with the same budget that bounds decoded blobs.
TEST(Hostile, TheBudgetBoundsModelRecordsAsWellAsDecodedBlobs) {
    const std::uint64_t count = std::uint64_t{1} << 22;
    const std::vector<std::byte> bytes = tiles_of_empty_structs(count);
    ASSERT_LT(bytes.size(), 2048U);
    const std::uint64_t budget = 64 * MIB;  // far below 2^22 tile records
    const auto app = testing::read_bytes(bytes, ReadOptions{.memory_budget = budget});
    EXPECT_EQ(app, std::unexpected(io("model records exceed the budget of " + std::to_string(budget) + " bytes")));
    EXPECT_EQ(testing::read_bytes(bytes), std::unexpected(invalid("duplicate physical tile 0")));
}

TEST(Hostile, PointerChainsBeyondTheNestingLimitLieWhereTheReaderNeverGoes) {
    // The schema is a few levels deep, so a reader that follows only its
    // fields never nears the nesting limit of 64. A host exchange with a
    // fourth pointer, unknown to the schema, that starts a chain of 200
    // structs, or points back at its own struct, reads as the empty exchange.
    PackageSpec spec = testing::sample_spec();
    spec.model.host_exchange = {};
    std::vector<std::uint64_t> chain = {0, 0, 0, 0, 0, struct_pointer(0, 0, 1)};
    for (int depth = 0; depth < 200; ++depth) {
        chain.push_back(struct_pointer(0, 0, 1));
    }
    chain.push_back(0);
    const std::vector<std::uint64_t> cycle = {0, 0, 0, 0, 0, struct_pointer(-6, 2, 4)};
    for (const auto& [name, objects] : {std::pair{"chain of 200", chain}, std::pair{"cycle", cycle}}) {
        SCOPED_TRACE(name);
        const auto app = testing::read_bytes(objects_in_blob(
            spec, 7, objects, [](std::int64_t offset) { return struct_pointer(offset, 2, 4); }));
        ASSERT_TRUE(app) << app.error().diagnostic();
        EXPECT_EQ(app->host_exchange, HostExchange{});
        EXPECT_EQ(app->blobs.size(), 2U);
    }
}

std::uint64_t segment_words(const std::vector<std::byte>& framed) {
    std::uint32_t words = 0;
    std::memcpy(&words, framed.data() + 4, sizeof(words));  // one segment: its size follows the count
    return words;
}

TEST(Hostile, TheTraversalLimitCountsEveryReadNotEveryWord) {
    // Framing takes a message of exactly the limit, but reading every object
    // of this package once is charged one word more than its size: one word
    // less is the largest that reads.
    const unsigned room = static_cast<unsigned>(TRAVERSAL_LIMIT_WORDS + 1024);
    const auto with_blob_of = [&](std::size_t size) {
        return build_edited(spec_of({testing::raw_blob(ByteVector(size, 0x42))}), [](auto) {}, room);
    };
    const std::size_t first_size = 8;
    const std::uint64_t first_words = segment_words(with_blob_of(first_size));
    const auto below_limit = with_blob_of(first_size + (TRAVERSAL_LIMIT_WORDS - 1 - first_words) * 8);
    ASSERT_EQ(segment_words(below_limit), TRAVERSAL_LIMIT_WORDS - 1);
    const auto whole = testing::read_bytes(below_limit);
    EXPECT_TRUE(whole) << whole.error().diagnostic();
    const auto at_limit = testing::read_bytes(with_blob_of(first_size + (TRAVERSAL_LIMIT_WORDS - first_words) * 8));
    ASSERT_TRUE(is_capnp(at_limit)) << (at_limit ? "read" : at_limit.error().diagnostic());
    EXPECT_NE(at_limit.error().diagnostic().find("traversal limit"), std::string::npos);

    // Half as many words, read twice: a second blob's data pointer aims at
    // the first blob's bytes, one fewer of them.
    const std::size_t size = TRAVERSAL_LIMIT_WORDS / 2 * 8;
    const ByteVector content(size, 0x42);
    const WireBlob alias{.content = ByteVector(content.begin(), content.end() - 1), .stored = ByteVector{}};
    const auto aliased = build_edited(spec_of({testing::raw_blob(content), alias}), [&](wire::Application::Builder root) {
        std::byte* at = pointer_slot(capnp::AnyStruct::Reader(root.getBlobs()[1].asReader()), 1);
        const std::int64_t offset = words_between(at, data_start(root.getBlobs()[0].getData()));
        write_word(at, ((size - 1) << 35) | (std::uint64_t{2} << 32) | (static_cast<std::uint32_t>(offset << 2) | 1U));
    }, room);
    const auto app = testing::read_bytes(aliased);
    ASSERT_TRUE(is_capnp(app)) << (app ? "read" : app.error().diagnostic());
    EXPECT_NE(app.error().diagnostic().find("traversal limit"), std::string::npos) << app.error().diagnostic();
}

// ---- Running out of address space --------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

TEST(Hostile, EveryAllocationFailureUnderAnAddressSpaceLimitIsAnError) {
    if (UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front";
    }
    // segment_map itself maps about 13 MiB; each package needs far more than
    // the rest, at a different step of the read.
    constexpr std::uint64_t LIMIT = 96 * MIB;
    struct Case {
        const char* name;
        std::vector<std::byte> package;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"a raw blob copied out of a 60 MiB message",
         testing::build_package(spec_of({testing::raw_blob(ByteVector(60 * MIB, 0x33))})),
         "segment_map: Io(out of memory)\n"},
        {"a zstd blob that honestly holds 1 GiB", testing::build_package(spec_of({rle_blob_unhashed(GIB, GIB)})),
         "segment_map: Io(declared size cannot be reserved)\n"},
        {"2^22 tile records from a list of empty structs", tiles_of_empty_structs(std::uint64_t{1} << 22),
         "segment_map: Io(out of memory)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = testing::run_tool(SEGMENT_MAP_PATH, {"/dev/stdin"},
                                           {.stdin_bytes = c.package, .address_space_limit = LIMIT});
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.err, c.diagnostic);
        EXPECT_EQ(run.out, "");
    }
}


// A zstd frame without a content size that decodes to `content` (one block's
// worth at most) in one raw block, after empty raw blocks that raise its bound to `bound`: each block
// may decode to 128 KiB, so a reader reserves the bound, or the declared size
// if smaller, and keeps only the content.
WireBlob unsized_blob_bounded_by(ByteVector content, std::uint64_t bound) {
    ByteVector frame;
    append_le(frame, 0xFD2FB528, 4);
    frame.push_back(0x00);  // no content size, no checksum, no dictionary
    frame.push_back(0x38);  // window of 2^17 bytes
    for (std::uint64_t block = BLOCK_SIZE; block < bound; block += BLOCK_SIZE) {
        append_le(frame, 0, 3);  // an empty raw block
    }
    append_le(frame, (content.size() << 3) | 1, 3);  // the last block, raw
    frame.insert(frame.end(), content.begin(), content.end());
    return WireBlob{.content = content, .codec = 1, .stored = std::move(frame), .uncompressed_size = bound};
}

// Decoding ahead on two threads makes two reservations at once where one
// thread makes one at a time. Under an address space that holds one of them
// but not two, a reservation refused ahead of its turn is made again in its
// turn, as one thread makes it: the reads must succeed every time.
TEST(Hostile, TwoThreadsUnderAnAddressSpaceLimitEndAsOneThreadDoes) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool UNDER_THREAD_SANITIZER = true;
#else
    constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
    if (UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER) {
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space up front";
    }
    std::vector<WireBlob> blobs;
    for (std::uint8_t i = 0; i < 16; ++i) {
        blobs.push_back(unsized_blob_bounded_by(ByteVector(BLOCK_SIZE, i), GIB));
    }
    const auto package = testing::build_package(spec_of(std::move(blobs)));
    // A budget that cannot refuse the 16 GiB reserved in all, so that the
    // blobs are decoded ahead.
    const ReadOptions one_thread{.memory_budget = 64 * GIB, .threads = 1};
    const ReadOptions two_threads{.memory_budget = 64 * GIB, .threads = 2};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(status_kib("VmSize") * KIB + GIB + GIB / 2);
        ::setrlimit(RLIMIT_AS, &limit);
        // Application::read itself: the tests' read_bytes would also read on four threads.
        const auto read = [&](const ReadOptions& options) {
            return Application::read(std::make_unique<MemoryStream>(package), options).has_value();
        };
        if (!read(one_thread)) {
            ::_exit(2);
        }
        for (int run = 0; run < 10; ++run) {
            if (!read(two_threads)) {
                ::_exit(3);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reads ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 2) << "one thread failed under the limit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "two threads failed where one thread succeeds";
}

// The writer's public functions return a failed allocation as `Io`, never as
// an exception: each runs here in a child process whose address space leaves
// no room for the 64 MiB the call needs.
TEST(Hostile, TheWriterReportsAllocationFailuresAsErrors) {
    if (UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front";
    }
    Application app;
    app.tiles = {TileImage{.physical_tile = 0}};
    app.blobs.push_back(make_blob(Bytes(64 * MIB, 1)).value());
    const auto path = std::filesystem::path(::testing::TempDir()) / "hostile_writer.zel";
    const std::function<bool()> calls[] = {
        [&] { return write_package(app, {.codec = CodecPolicy::Zstd}).has_value(); },
        [&] { return write_package(app, {.codec = CodecPolicy::Raw}).has_value(); },
        [&] { return write_package_file(app, path, {.codec = CodecPolicy::Auto}).has_value(); },
    };
    for (const auto& call : calls) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(status_kib("VmSize") * KIB + 16 * MIB);
            ::setrlimit(RLIMIT_AS, &limit);
            ::_exit(call() ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "the call ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the call succeeded within the limit";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zel_package
