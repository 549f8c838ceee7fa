#pragma once
// The memory that reads running side by side in one process hold together.
// Each read still has its own budget (memory_budget.hpp), which alone decides
// its outcome; the pool only decides when a read may allocate. Reads with the
// same budget draw on one pool of that size, so that N of them together never
// hold more than it, where a bound per read would multiply by N.
//
// What a pool counts is what the reads really hold: the model's records, the
// decoded blobs they keep, and the buffers of whole decodes while they last.
// A read that keeps no blob bytes charges its budget with each blob's decoded
// size, so that it fails where a read that keeps them fails, but it holds
// none of them, and takes none of them from the pool.
//
// The outcome of a read never depends on the reads beside it, so the pool
// never refuses: a read whose next allocation fits its budget but not what
// the pool has free waits until other reads give memory back (every read
// gives back all it holds when it ends). When every read of the pool that is
// not parked waits, none can go on: the read that started last among them
// gives way. It gives back all it holds, its attempt is dropped, and once
// every read that started before it has ended it converts its message again
// from the start, from the bytes it has already read. A read gives way at
// most once: when it runs again, no read of its pool started before it, and
// the first read of a pool always fits, since it holds no more than its own
// budget, which is the pool's size.
//
// A read started on a thread that is inside another read (from a progress
// callback, say) cannot wait for that read to end: it takes a pool of its own.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace zel_package::detail {

class MemoryPool;

/// A read's place in the pool of its budget, from its first allocation to
/// its end; it gives back all the read holds when it is destroyed.
class PoolShare {
public:
    explicit PoolShare(std::uint64_t limit);
    PoolShare(const PoolShare&) = delete;
    PoolShare& operator=(const PoolShare&) = delete;
    ~PoolShare();

    /// How take() waits: a read's own thread waits for room; a thread that
    /// works ahead of the read's turns never does.
    enum class Wait : std::uint8_t { ForRoom, Never };

    /// Takes `bytes` from the pool, waiting for them with Wait::ForRoom.
    /// False when this read must give way (the pool had no room and the
    /// read's attempt is to be dropped) or, with Wait::Never, when there is
    /// no room now.
    [[nodiscard]] bool take(std::uint64_t bytes, Wait wait);
    /// Gives back `bytes` taken before.
    void give(std::uint64_t bytes) noexcept;

    /// True once the read has been told to give way: its attempt ends, and
    /// it is run again after start_again().
    [[nodiscard]] bool gave_way() const;
    /// Gives back all the read holds, waits until every read of the pool that
    /// started before this one has ended, and lets the read run again. Every
    /// lease of the dropped attempt must have been given back.
    void start_again();

private:
    friend class MemoryPool;
    std::shared_ptr<MemoryPool> pool_;
    std::uint64_t held_ = 0;
    enum class State : std::uint8_t { Running, Waiting, Parked } state_ = State::Running;
    bool give_way_ = false;
    PoolShare* enclosing_ = nullptr;  // the read this thread was in when this one started
};

/// Bytes taken from a pool for as long as the lease lives: a buffer while it
/// is decoded, then what it keeps. keep() leaves them taken until the read ends.
class PoolLease {
public:
    PoolLease() = default;
    PoolLease(PoolShare* share, std::uint64_t bytes) noexcept : share_(share), bytes_(bytes) {}
    PoolLease(PoolLease&& other) noexcept : share_(other.share_), bytes_(std::exchange(other.bytes_, 0)) {}
    PoolLease& operator=(PoolLease&& other) noexcept {
        if (this != &other) {
            release();
            share_ = other.share_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    PoolLease(const PoolLease&) = delete;
    PoolLease& operator=(const PoolLease&) = delete;
    ~PoolLease() { release(); }

    /// Gives back all but `bytes` (the size that a buffer shrank to).
    void shrink_to(std::uint64_t bytes) noexcept {
        if (share_ != nullptr && bytes < bytes_) {
            share_->give(bytes_ - bytes);
            bytes_ = bytes;
        }
    }
    /// The read keeps these bytes: the pool has them back when the read ends.
    void keep() noexcept { bytes_ = 0; }

private:
    void release() noexcept {
        if (share_ != nullptr && bytes_ != 0) {
            share_->give(std::exchange(bytes_, 0));
        }
    }
    PoolShare* share_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace zel_package::detail
