// Where a model's lists and small payloads live: a read takes them from
// storage of its own, which lives as long as anything refers to it; copies and
// models built by hand use operator new. Under AddressSanitizer a part used
// after its storage was freed fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>

#include "support/rich_application.hpp"
#include "zel_package/application.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

Application read_rich(unsigned threads) {
    const auto bytes = write_package(testing::rich_application());
    EXPECT_TRUE(bytes) << bytes.error().diagnostic();
    auto app = Application::read(std::span<const std::byte>(*bytes), ReadOptions{.threads = threads});
    EXPECT_TRUE(app) << app.error().diagnostic();
    return std::move(*app);
}

TEST(ModelStorage, AReadTakesEveryListFromItsStorageAndAHandBuiltModelDoesNot) {
    for (const unsigned threads : {1U, 4U}) {
        const Application app = read_rich(threads);
        ASSERT_FALSE(app.tiles.empty());
        ASSERT_FALSE(app.inputs.empty());
        ASSERT_FALSE(app.host_exchange.calls.empty());
        EXPECT_TRUE(app.blobs.get_allocator().has_storage());
        EXPECT_TRUE(app.tiles.get_allocator().has_storage());
        EXPECT_TRUE(app.tiles[0].segments.get_allocator().has_storage());
        EXPECT_TRUE(app.inputs[0].shape.get_allocator().has_storage());
        EXPECT_TRUE(app.inputs[0].slices.get_allocator().has_storage());
        EXPECT_TRUE(app.host_exchange.calls[0].inputs.get_allocator().has_storage());
        EXPECT_TRUE(app.host_exchange.attach_order.get_allocator().has_storage());
        EXPECT_EQ(app, testing::rich_application());
    }
    const Application by_hand = testing::rich_application();
    EXPECT_FALSE(by_hand.tiles.get_allocator().has_storage());
    EXPECT_FALSE(by_hand.tiles[0].segments.get_allocator().has_storage());
}

TEST(ModelStorage, PartsTakenFromAReadOutliveItsModel) {
    std::optional<Application> app(read_rich(1));
    const Application expected = testing::rich_application();
    // Moved out, a list and a payload keep the storage; a copy owes it nothing.
    ModelVector<Segment> segments = std::move(app->tiles[0].segments);
    ModelVector<Binding> inputs = std::move(app->inputs);
    Bytes code = std::move(app->blobs[testing::CODE_BLOB].bytes);
    const Application copy = *app;
    EXPECT_FALSE(copy.tiles.get_allocator().has_storage());
    EXPECT_FALSE(copy.tiles[1].segments.get_allocator().has_storage());
    app.reset();

    EXPECT_EQ(segments, expected.tiles[0].segments);
    EXPECT_EQ(inputs, expected.inputs);
    EXPECT_EQ(code, expected.blobs[testing::CODE_BLOB].bytes);
    EXPECT_EQ(copy.tiles[1], expected.tiles[1]);
    EXPECT_EQ(copy.blobs[testing::RANDOM_BLOB], expected.blobs[testing::RANDOM_BLOB]);

    // They still grow and shrink as any vector does, the storage's blocks
    // standing in for new ones.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        segments.push_back(Segment{.address = i});
        code.push_back(static_cast<std::uint8_t>(i));
    }
    segments.resize(expected.tiles[0].segments.size());
    segments.shrink_to_fit();
    EXPECT_EQ(segments, expected.tiles[0].segments);
    code.resize(expected.blobs[testing::CODE_BLOB].bytes.size());
    code.shrink_to_fit();
    EXPECT_EQ(code, expected.blobs[testing::CODE_BLOB].bytes);
}

TEST(ModelStorage, BlocksAreAlignedAndMayPassAWholeChunk) {
    struct alignas(64) Line {
        std::uint8_t byte = 0;
    };
    // Storage that expects nothing starts small; one that expects much starts
    // with the largest chunk; either takes a block larger than any chunk.
    for (const std::size_t expected : {std::size_t{0}, std::size_t{1} << 30}) {
        ModelVector<Line> lines(ModelAllocator<Line>::with_new_storage(expected));
        ModelVector<std::uint8_t> odd(lines.get_allocator());
        ModelVector<std::uint64_t> large(lines.get_allocator());
        for (int i = 0; i < 100; ++i) {
            odd.push_back(1);
            lines.emplace_back();
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines.data()) % 64, 0U);
        }
        large.resize(std::size_t{5} << 20);  // 40 MiB: more than the largest chunk
        std::iota(large.begin(), large.end(), std::uint64_t{0});
        EXPECT_EQ(large.back(), (std::uint64_t{5} << 20) - 1);
        EXPECT_EQ(odd.size(), 100U);
    }
}

}  // namespace
}  // namespace zel_package
