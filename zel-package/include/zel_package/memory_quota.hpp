#pragma once
// Memory that reads running side by side hold together. A read on its own
// is bounded by its budget (ReadOptions::memory_budget) alone; reads given
// one MemoryQuota also hold no more than its size together, where a bound per
// read would multiply by the number of reads. The caller that runs reads side
// by side makes the quota and gives it to each of them.
//
// The quota never changes a read's outcome: a read that finds no room waits
// for the others to give memory back, and when every read waits, the one that
// started last gives way and runs again from the start once the reads that
// started before it have ended. Only its budget fails a read.

#include <cstdint>
#include <memory>

namespace zel_package {

/// A bound on the memory that the reads given it hold together. It must
/// outlive them; a read that runs inside another one on the same thread (from
/// a progress callback) cannot wait for it, and shares nothing.
class MemoryQuota {
public:
    /// A quota of `bytes`; the reads' own budget is the usual size.
    explicit MemoryQuota(std::uint64_t bytes);
    MemoryQuota(const MemoryQuota&) = delete;
    MemoryQuota& operator=(const MemoryQuota&) = delete;
    ~MemoryQuota();

    /// The bytes that the reads given it hold together at most.
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

    /// What the reads hold and wait for; opaque outside the library.
    class Ledger;
    [[nodiscard]] Ledger& ledger() const noexcept { return *ledger_; }

private:
    std::uint64_t bytes_;
    std::unique_ptr<Ledger> ledger_;
};

}  // namespace zel_package
