#pragma once
// A read's part of a MemoryQuota (zel_package/memory_quota.hpp), which the
// reads given one quota hold together. Each read still has its own budget
// (read/memory_budget.hpp), which alone decides its outcome; the quota only
// decides when a read may allocate.
//
// What a quota counts is what the reads really hold: the model's records, the
// decoded blobs they keep, and the buffers of whole decodes while they last.
// A read that keeps no blob bytes charges its budget with each blob's decoded
// size, so that it fails where a read that keeps them fails, but it holds
// none of them, and takes none of them from the quota.
//
// The outcome of a read never depends on the reads beside it, so the quota
// never refuses: a read whose next allocation fits its budget but not what
// the quota has free waits until other reads give memory back (every read
// gives back all it holds when it ends). When every read of the quota that is
// not parked waits, none can go on: the read that started last among them
// gives way. It gives back all it holds, its attempt is dropped, and once
// every read that started before it has ended it converts its message again
// from the start, from the bytes it has already read. A read gives way at
// most once: when it runs again, no read of its quota started before it, and
// the first read of a quota always goes on, even past the quota's room.
//
// A read that starts on a thread where a read of the same quota runs (from a
// progress callback, say) cannot wait for that read to end: it shares nothing.

#include <cstdint>
#include <thread>
#include <utility>

#include "zel_package/memory_quota.hpp"

namespace zel_package::detail {

/// A read's place in its quota, from its start to its end; it gives back all
/// the read holds when it is destroyed. A share of no quota takes nothing.
class QuotaShare {
public:
    /// The share of a read in `quota`; none when `quota` is null.
    explicit QuotaShare(MemoryQuota* quota);
    QuotaShare(const QuotaShare&) = delete;
    QuotaShare& operator=(const QuotaShare&) = delete;
    ~QuotaShare();

    /// False for a read that shares nothing: take() would always succeed.
    [[nodiscard]] bool shares() const noexcept { return ledger_ != nullptr; }

    /// How take() waits: a read's own thread waits for room; a thread that
    /// works ahead of the read's turns never does.
    enum class Wait : std::uint8_t { ForRoom, Never };

    /// Takes `bytes` from the quota, waiting for them with Wait::ForRoom.
    /// False when this read must give way (the quota had no room and the
    /// read's attempt is to be dropped) or, with Wait::Never, when there is
    /// no room now.
    [[nodiscard]] bool take(std::uint64_t bytes, Wait wait);
    /// Gives back `bytes` taken before.
    void give(std::uint64_t bytes) noexcept;

    /// True once the read has been told to give way: its attempt ends, and
    /// it is run again after start_again().
    [[nodiscard]] bool gave_way() const;
    /// Gives back all the read holds, waits until every read of the quota
    /// that started before this one has ended, and lets the read run again.
    /// Every lease of the dropped attempt must have been given back.
    void start_again();

private:
    friend class zel_package::MemoryQuota::Ledger;
    MemoryQuota::Ledger* ledger_ = nullptr;
    std::thread::id thread_ = std::this_thread::get_id();
    std::uint64_t held_ = 0;
    enum class State : std::uint8_t { Running, Waiting, Parked } state_ = State::Running;
    bool give_way_ = false;
};

/// Bytes taken from a quota for as long as the lease lives: a buffer while it
/// is decoded, then what it keeps. keep() leaves them taken until the read ends.
class QuotaLease {
public:
    QuotaLease() = default;
    QuotaLease(QuotaShare* share, std::uint64_t bytes) noexcept : share_(share), bytes_(bytes) {}
    QuotaLease(QuotaLease&& other) noexcept : share_(other.share_), bytes_(std::exchange(other.bytes_, 0)) {}
    QuotaLease& operator=(QuotaLease&& other) noexcept {
        if (this != &other) {
            release();
            share_ = other.share_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    QuotaLease(const QuotaLease&) = delete;
    QuotaLease& operator=(const QuotaLease&) = delete;
    ~QuotaLease() { release(); }

    /// Gives back all but `bytes` (the size that a buffer shrank to).
    void shrink_to(std::uint64_t bytes) noexcept {
        if (share_ != nullptr && bytes < bytes_) {
            share_->give(bytes_ - bytes);
            bytes_ = bytes;
        }
    }
    /// The read keeps these bytes: the quota has them back when the read ends.
    void keep() noexcept { bytes_ = 0; }

private:
    void release() noexcept {
        if (share_ != nullptr && bytes_ != 0) {
            share_->give(std::exchange(bytes_, 0));
        }
    }
    QuotaShare* share_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace zel_package::detail
