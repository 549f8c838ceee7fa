#pragma once
// The memory budget of one read: everything the read keeps (decoded blobs,
// raw copies, model records) is charged to one bound before it is allocated.
// A package's declared sizes are not trusted: a few hundred bytes of lists of
// empty structs, or of zstd frames, can honestly describe gigabytes.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "zel_package/error.hpp"

namespace zel_package::detail {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) noexcept : limit_(limit) {}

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

    /// Charges `count` records of `record_size` bytes each, before a list of
    /// them is converted, or refuses them.
    [[nodiscard]] std::expected<void, PackageError> charge_records(std::size_t count, std::size_t record_size) {
        if (record_size != 0 && count > remaining() / record_size) {
            return std::unexpected(
                PackageError::Io{fmt::format("model records exceed the budget of {} bytes", limit_)});
        }
        used_ += std::uint64_t{count} * record_size;
        return {};
    }
    template <class Record>
    [[nodiscard]] std::expected<void, PackageError> charge_list(std::size_t count) {
        return charge_records(count, sizeof(Record));
    }

    [[nodiscard]] PackageError decoded_exceeded() const {
        return PackageError::Io{fmt::format("decoded blobs exceed the budget of {} bytes", limit_)};
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

}  // namespace zel_package::detail
