// Where a model's lists and small payloads live: a read takes them from
// storage of its own, which lives as long as anything refers to it; copies,
// models built by hand and a read model's edits use operator new. Under
// AddressSanitizer a part used after its storage was freed fails here.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "package_builder.hpp"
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

// The process's address space, in bytes.
std::uint64_t address_space() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

// How far the address space grows over `edit`, run three times so that the
// heap's own first growth counts once.
template <class Edit>
std::uint64_t growth_of(Edit edit) {
    const std::uint64_t before = address_space();
    for (int i = 0; i < 3; ++i) {
        edit();
    }
    const std::uint64_t after = address_space();
    return after > before ? after - before : 0;
}

// Refilling the lists of a read model at length, as an editor or a script
// does, holds what the same edits hold on the heap: the storage stops handing
// out blocks once the read is done, so nothing of the edits piles up there.
TEST(ModelStorage, AReadModelThatIsEditedGivesItsEditsBack) {
    for (const unsigned threads : {1U, 4U}) {
        Application app = read_rich(threads);
        Application by_hand = testing::rich_application();
        const std::vector<std::uint8_t> filler(100'000, 1);
        const auto refill = [&filler](Application& model) {
            return [&model, &filler] {
                for (std::uint32_t round = 1; round <= 1000; ++round) {
                    const ModelVector<Segment> segments(std::size_t{4} * round, Segment{.address = round});
                    model.tiles[0].segments = segments;  // a copy: the list keeps its allocator
                    model.inputs[0].shape.clear();
                    model.inputs[0].shape.insert(model.inputs[0].shape.end(), round * std::size_t{8}, round);
                    model.blobs[testing::CODE_BLOB].bytes.assign(std::span(filler).first(std::size_t{100} * round));
                }
            };
        };
        const std::uint64_t read = growth_of(refill(app));
        const std::uint64_t heap = growth_of(refill(by_hand));
        EXPECT_LE(read, 2 * heap + (std::uint64_t{16} << 20)) << "with " << threads << " threads";
        EXPECT_TRUE(app.tiles[0].segments.get_allocator().has_storage());
        EXPECT_EQ(app.tiles[0].segments.size(), 4000U);
        EXPECT_EQ(app.tiles[0].segments.back().address, 1000U);
        EXPECT_EQ(app.blobs[testing::CODE_BLOB].bytes.size(), 100'000U);
    }
}

// A small package's model holds memory in proportion to its message: 5,000
// models of the sample kept side by side fit in 256 MiB of address space.
TEST(ModelStorage, ManySmallModelsFitWhereTheirPackagesDo) {
    if (UNDER_SANITIZER) {
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space up front";
    }
    const auto package = testing::build_package(testing::sample_spec());
    ASSERT_LT(package.size(), 4096U);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<Application> models;
        models.reserve(5000);
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(address_space() + (std::uint64_t{256} << 20));
        ::setrlimit(RLIMIT_AS, &limit);
        for (int i = 0; i < 5000; ++i) {
            auto app = Application::read(std::span<const std::byte>(package), ReadOptions{.threads = 1});
            if (!app) {
                ::_exit(i < 100 ? 2 : 3);
            }
            models.push_back(std::move(*app));
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reads ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 2) << "the limit leaves no room for a hundred reads";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a read failed before 5,000 models were kept";
}

// An allocator keeps its value when it is moved from, as the allocator
// requirements ask: a container that moves it and then compares the two, or
// frees through the source, sees one storage.
TEST(ModelStorage, AnAllocatorMovedFromStillEqualsItsMove) {
    auto source = ModelAllocator<int>::with_new_storage();
    const auto copy = source;
    ModelAllocator<int> moved(std::move(source));
    EXPECT_TRUE(source == moved);  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_TRUE(source.has_storage());
    ModelAllocator<int> assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved == assigned);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(assigned == copy);
    int* block = assigned.allocate(4);
    source.deallocate(block, 4);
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
