#pragma once
// The memory budget of one read: everything the read keeps (decoded blobs,
// raw copies, model records) is charged to one bound before it is allocated.
// A package's declared sizes are not trusted: a few hundred bytes of lists of
// empty structs, or of zstd frames, can honestly describe gigabytes.
//
// The budget alone decides a read's outcome. What the read really allocates
// is also taken from the quota that it shares with the reads beside it
// (memory_quota.hpp), which may make it wait, or give way and start again,
// but never fail otherwise.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "support/memory_quota.hpp"
#include "zel_package/error.hpp"
#include "zel_package/model_allocator.hpp"

namespace zel_package::detail {

class MemoryBudget {
public:
    /// A budget of `limit` bytes whose allocations draw on `share`'s quota, when set.
    explicit MemoryBudget(std::uint64_t limit, QuotaShare* share = nullptr) noexcept : limit_(limit), share_(share) {}

    /// A budget that never refuses: for callers that bound nothing.
    [[nodiscard]] static MemoryBudget unlimited() noexcept {
        return MemoryBudget(std::numeric_limits<std::uint64_t>::max());
    }

    [[nodiscard]] std::uint64_t remaining() const noexcept { return limit_ - used_; }

    /// Refuses `size` more bytes of decoded blobs that would pass the budget.
    [[nodiscard]] std::expected<void, PackageError> admit_decoded(std::uint64_t size) const {
        if (size > remaining()) {
            return std::unexpected(decoded_exceeded());
        }
        return {};
    }
    /// Counts bytes that an admitted reservation has kept (no more than it).
    void charge(std::uint64_t size) noexcept { used_ += size; }

    /// The same budget, for a thread that decodes ahead of the read's turns:
    /// its allocations never wait for room in the quota, and fail instead
    /// (the turn decides).
    [[nodiscard]] MemoryBudget ahead_of_turn() const noexcept {
        MemoryBudget ahead = *this;
        ahead.wait_ = QuotaShare::Wait::Never;
        return ahead;
    }

    /// Takes `size` bytes that an admitted reservation is about to allocate
    /// from the quota, for as long as the lease lives. Fails only when the
    /// read gives way (or, ahead of its turn, finds no room): that error
    /// never ends a read, which then starts again.
    [[nodiscard]] std::expected<QuotaLease, PackageError> lease(std::uint64_t size) const {
        if (share_ == nullptr) {
            return QuotaLease{};
        }
        if (!share_->take(size, wait_)) {
            return std::unexpected(gave_way());
        }
        return QuotaLease{share_, size};
    }

    /// Charges `count` records of `record_size` bytes each, before a list of
    /// them is converted, or refuses them.
    [[nodiscard]] std::expected<void, PackageError> charge_records(std::size_t count, std::size_t record_size) {
        if (record_size != 0 && count > remaining() / record_size) {
            return std::unexpected(
                PackageError::Io{fmt::format("model records exceed the budget of {} bytes", limit_)});
        }
        const std::uint64_t size = std::uint64_t{count} * record_size;
        if (share_ != nullptr && !share_->take(size, wait_)) {
            return std::unexpected(gave_way());
        }
        used_ += size;  // the records stay until the read ends, and so do their bytes in the quota
        return {};
    }
    template <class Record>
    [[nodiscard]] std::expected<void, PackageError> charge_list(std::size_t count) {
        return charge_records(count, sizeof(Record));
    }

    /// The read's lists and small payloads come from `allocator`'s storage.
    void use_storage(ModelAllocator<std::byte> allocator) noexcept { allocator_ = std::move(allocator); }
    /// Ends the read's use of its storage: blocks asked for later, as a
    /// model's lists are edited, come from `operator new`.
    void seal_storage() const noexcept { allocator_.seal_storage(); }
    /// An allocator on the read's storage (on `operator new` when it has none).
    template <class T>
    [[nodiscard]] ModelAllocator<T> allocator() const noexcept {
        return ModelAllocator<T>(allocator_);
    }

    [[nodiscard]] PackageError decoded_exceeded() const {
        return PackageError::Io{fmt::format("decoded blobs exceed the budget of {} bytes", limit_)};
    }

private:
    [[nodiscard]] static PackageError gave_way() { return PackageError::Io{"the read gave way to an earlier one"}; }

    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    QuotaShare* share_ = nullptr;
    QuotaShare::Wait wait_ = QuotaShare::Wait::ForRoom;
    ModelAllocator<std::byte> allocator_;
};

}  // namespace zel_package::detail
