// Reads side by side in one process: the quota that they share, and the rule
// that a read ends as it would alone. scripts/tsan runs these under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <latch>
#include <thread>
#include <vector>

#include "package_builder.hpp"
#include "support/memory_quota.hpp"
#include "zel_package/application.hpp"

namespace zel_package {
namespace {

using detail::QuotaShare;
using testing::build_package;
using testing::ByteVector;
using testing::pattern;
using testing::raw_blob;
using testing::sample_spec;
using testing::zstd_blob;

constexpr std::uint64_t MIB = 1024 * 1024;

constexpr std::uint64_t QUOTA = 1000;

TEST(MemoryQuota, TheReadThatStartedLastGivesWayWhenEveryReadWaits) {
    // A holds 600 and B 300 of 1000: each wants 300 more. Whichever asks
    // first waits; when both wait, B, which started later, gives way, and
    // runs again once A has ended. A never gives way.
    std::latch a_joined(1);
    std::latch b_took(1);
    std::atomic<bool> a_ending{false};
    MemoryQuota quota(QUOTA);
    std::jthread a([&] {
        QuotaShare share(&quota);
        ASSERT_TRUE(share.take(600, QuotaShare::Wait::ForRoom));
        a_joined.count_down();
        b_took.wait();
        EXPECT_TRUE(share.take(300, QuotaShare::Wait::ForRoom));
        EXPECT_FALSE(share.gave_way());
        a_ending = true;
    });
    std::jthread b([&] {
        a_joined.wait();
        QuotaShare share(&quota);
        ASSERT_TRUE(share.take(300, QuotaShare::Wait::ForRoom));
        b_took.count_down();
        EXPECT_FALSE(share.take(300, QuotaShare::Wait::ForRoom));
        EXPECT_TRUE(share.gave_way());
        EXPECT_FALSE(share.take(1, QuotaShare::Wait::Never));  // until it starts again
        share.start_again();
        EXPECT_TRUE(a_ending);
        EXPECT_FALSE(share.gave_way());
        EXPECT_TRUE(share.take(QUOTA, QuotaShare::Wait::ForRoom));  // alone, the whole quota
    });
}

TEST(MemoryQuota, AReadWaitsForRoomThatAnotherGivesBack) {
    std::latch a_took(1);
    std::atomic<bool> given{false};
    MemoryQuota quota(QUOTA);
    std::jthread a([&] {
        QuotaShare share(&quota);
        ASSERT_TRUE(share.take(800, QuotaShare::Wait::ForRoom));
        a_took.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        given = true;
        share.give(500);
    });
    std::jthread b([&] {
        a_took.wait();
        QuotaShare share(&quota);
        EXPECT_FALSE(share.take(500, QuotaShare::Wait::Never));
        EXPECT_TRUE(share.take(500, QuotaShare::Wait::ForRoom));
        EXPECT_TRUE(given);
        EXPECT_FALSE(share.gave_way());
    });
}

TEST(MemoryQuota, OtherQuotasReadsWithinReadsAndReadsGivenNoneShareNothing) {
    MemoryQuota quota(QUOTA);
    QuotaShare outer(&quota);
    ASSERT_TRUE(outer.shares());
    ASSERT_TRUE(outer.take(QUOTA, QuotaShare::Wait::Never));
    {
        // On the thread of `outer`, as from a progress callback: it cannot wait for it.
        QuotaShare inner(&quota);
        EXPECT_FALSE(inner.shares());
        EXPECT_TRUE(inner.take(QUOTA, QuotaShare::Wait::Never));
    }
    std::jthread other([] {
        MemoryQuota own(QUOTA);
        QuotaShare share(&own);
        EXPECT_TRUE(share.take(QUOTA, QuotaShare::Wait::Never));
    });
    std::jthread unshared([] {
        QuotaShare share(nullptr);
        EXPECT_FALSE(share.shares());
        EXPECT_TRUE(share.take(QUOTA, QuotaShare::Wait::Never));
        EXPECT_FALSE(share.gave_way());
    });
}

// Reads of packages that fit a budget each, but not two at once, run side by
// side on one quota of that budget: each ends exactly as it does alone, and so
// does one that alone passes the budget.
TEST(ReadsSideBySide, EndAsEachEndsAlone) {
    constexpr std::uint64_t BUDGET = 4 * MIB + 3;
    MemoryQuota quota(BUDGET);
    std::vector<std::vector<std::byte>> packages;
    for (std::uint8_t seed = 0; seed < 3; ++seed) {
        auto spec = sample_spec();
        spec.blobs.push_back(raw_blob(pattern(3 * MIB / 2, seed)));
        spec.blobs.push_back(zstd_blob(pattern(3 * MIB / 2, static_cast<std::uint8_t>(seed + 10))));
        packages.push_back(build_package(spec));
    }
    auto over = sample_spec();
    over.blobs.push_back(raw_blob(pattern(5 * MIB, 99)));
    packages.push_back(build_package(over));

    struct Way {
        bool keep_bytes;
        unsigned threads;
    };
    for (const Way way : {Way{true, 1}, Way{true, 2}, Way{false, 2}}) {
        SCOPED_TRACE(::testing::Message() << "keep bytes " << way.keep_bytes << ", threads " << way.threads);
        const ReadOptions options{.memory_budget = BUDGET,
                                  .memory_quota = &quota,
                                  .threads = way.threads,
                                  .keep_blob_bytes = way.keep_bytes};
        std::vector<std::expected<Application, PackageError>> alone;
        for (const auto& package : packages) {
            alone.push_back(Application::read(package, options));
        }
        ASSERT_TRUE(alone[0]) << alone[0].error().diagnostic();
        ASSERT_FALSE(alone.back());
        EXPECT_EQ(alone.back().error(),
                  PackageError(PackageError::Io{"decoded blobs exceed the budget of 4194307 bytes"}));
        for (int round = 0; round < 10; ++round) {
            std::vector<std::expected<Application, PackageError>> together(
                packages.size(), std::unexpected(PackageError::Io{"not read"}));
            {
                std::vector<std::jthread> reads;
                for (std::size_t i = 0; i < packages.size(); ++i) {
                    reads.emplace_back([&, i] { together[i] = Application::read(packages[i], options); });
                }
            }
            for (std::size_t i = 0; i < packages.size(); ++i) {
                EXPECT_EQ(together[i], alone[i]) << "package " << i << ", round " << round;
            }
        }
    }
}

// A read that holds most of a quota (here, stopped in its progress callback
// after a big blob) keeps a read beside it on the same quota waiting, which
// given none would have run to its end meanwhile.
TEST(ReadsSideBySide, HoldNoMoreThanTheirQuotaTogether) {
    constexpr std::uint64_t BUDGET = 4 * MIB + 4;
    MemoryQuota quota(BUDGET);
    auto spec = sample_spec();
    spec.blobs.push_back(raw_blob(pattern(3 * MIB, 5)));
    const auto package = build_package(spec);
    std::mutex mutex;
    std::condition_variable changed;
    bool second_started = false;
    bool second_done = false;
    bool second_done_while_first_held = false;
    std::optional<std::jthread> second;
    std::expected<Application, PackageError> second_read = std::unexpected(PackageError::Io{"not read"});
    const ReadOptions first_options{
        .memory_budget = BUDGET,
        .memory_quota = &quota,
        .progress =
            [&](std::uint64_t done, std::uint64_t) {
                std::unique_lock lock(mutex);
                if (done < 3 * MIB || second_started) {
                    return;
                }
                second_started = true;
                second.emplace([&] {
                    second_read = Application::read(package, ReadOptions{.memory_budget = BUDGET, .memory_quota = &quota});
                    const std::lock_guard done_lock(mutex);
                    second_done = true;
                    changed.notify_all();
                });
                second_done_while_first_held =
                    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done; });
            },
    };
    const auto first_read = Application::read(package, first_options);
    second.reset();  // joins
    ASSERT_TRUE(second_started);
    EXPECT_FALSE(second_done_while_first_held);
    ASSERT_TRUE(first_read) << first_read.error().diagnostic();
    EXPECT_EQ(second_read, first_read);
}

}  // namespace
}  // namespace zel_package
