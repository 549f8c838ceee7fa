// The pools of reads side by side; see memory_pool.hpp.

#include "support/memory_pool.hpp"

#include <algorithm>
#include <list>
#include <map>

namespace zel_package::detail {

// The mutex guards the pool's fields and also the held_, state_ and give_way_ of its shares. held_
// is the sum of what the members hold, so the two are changed together.
class MemoryPool {
public:
    explicit MemoryPool(std::uint64_t limit) : limit_(limit) {}

    /// The pool of reads with a budget of `limit`, made by the first of them.
    static std::shared_ptr<MemoryPool> of_budget(std::uint64_t limit) {
        static auto* const registry = new Registry;  // never destroyed: reads may outlive static destruction
        const std::lock_guard lock(registry->mutex);
        // Entries are weak, so a pool ends with its last share and leaves an expired entry; this
        // sweep keeps many different limits from piling up.
        if (registry->pools.size() >= 64) {
            std::erase_if(registry->pools, [](const auto& entry) { return entry.second.expired(); });
        }
        // A new limit gets an empty weak_ptr here, so a first use and an expired pool take the
        // same path below.
        std::weak_ptr<MemoryPool>& entry = registry->pools[limit];
        auto pool = entry.lock();
        if (!pool) {
            pool = std::make_shared<MemoryPool>(limit);
            entry = pool;
        }
        return pool;
    }

    void join(PoolShare& share) {
        const std::lock_guard lock(mutex_);
        members_.push_back(&share);
    }

    void leave(PoolShare& share) noexcept {
        {
            const std::lock_guard lock(mutex_);
            held_ -= share.held_;
            share.held_ = 0;
            members_.remove(&share);
        }
        // Wakes everyone, because threads waiting for room and parked reads waiting to be first
        // share this condition variable.
        changed_.notify_all();
    }

    bool take(PoolShare& share, std::uint64_t bytes, PoolShare::Wait wait) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Tested on each pass, since another thread may have set the flag while this one
            // slept.
            if (share.give_way_) {
                share.state_ = PoolShare::State::Running;  // until its attempt has ended
                return false;
            }
            // With a limit of 100 and 70 held, 30 fits and 31 waits. The min stops the unsigned
            // subtraction from wrapping when the break below has let held_ pass the limit.
            if (bytes <= limit_ - std::min(held_, limit_)) {
                break;
            }
            if (wait == PoolShare::Wait::Never) {
                return false;
            }
            // Set before the test, so that the caller itself counts as waiting.
            share.state_ = PoolShare::State::Waiting;
            if (everyone_waits()) {
                PoolShare* last = last_waiting();
                // Equal only when a single read is not parked.
                if (last == first_unparked()) {
                    break;  // the first read alone always fits: never wait on nothing
                }
                // If the chosen read is the caller, the next pass returns false; otherwise the
                // caller sleeps until that read gives its bytes back.
                last->give_way_ = true;
                changed_.notify_all();
                continue;
            }
            changed_.wait(lock);
        }
        share.state_ = PoolShare::State::Running;
        held_ += bytes;
        share.held_ += bytes;
        return true;
    }

    void give(PoolShare& share, std::uint64_t bytes) noexcept {
        {
            const std::lock_guard lock(mutex_);
            held_ -= bytes;
            share.held_ -= bytes;
        }
        changed_.notify_all();
    }

    bool gave_way(const PoolShare& share) {
        const std::lock_guard lock(mutex_);
        return share.give_way_;
    }

    void start_again(PoolShare& share) {
        std::unique_lock lock(mutex_);
        held_ -= share.held_;
        share.held_ = 0;
        share.give_way_ = false;
        share.state_ = PoolShare::State::Parked;
        // Waiting reads must look again: there is more room, and with this read parked they may
        // now be the only ones left to decide who gives way.
        changed_.notify_all();
        changed_.wait(lock, [&] { return members_.front() == &share; });
        share.state_ = PoolShare::State::Running;
    }

private:
    struct Registry {
        std::mutex mutex;
        std::map<std::uint64_t, std::weak_ptr<MemoryPool>> pools;
    };

    // No read can go on: none runs, and none has been told to give way and
    // is about to give back what it holds.
    bool everyone_waits() const {
        return std::ranges::none_of(members_, [](const PoolShare* member) {
            return member->state_ == PoolShare::State::Running || member->give_way_;
        });
    }
    PoolShare* last_waiting() const {
        const auto last = std::find_if(members_.rbegin(), members_.rend(), [](const PoolShare* member) {
            return member->state_ == PoolShare::State::Waiting;
        });
        return *last;  // the caller waits
    }
    PoolShare* first_unparked() const {
        // Finds a member whenever take() calls it, since the caller is in the list as Waiting.
        return *std::ranges::find_if(
            members_, [](const PoolShare* member) { return member->state_ != PoolShare::State::Parked; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint64_t limit_;
    std::uint64_t held_ = 0;
    std::list<PoolShare*> members_;  // in the order the reads started
};

namespace {
thread_local PoolShare* current_read = nullptr;
}  // namespace

// A nested read gets an unregistered pool with itself as sole member, so it never waits for the
// read around it.
PoolShare::PoolShare(std::uint64_t limit)
    : pool_(current_read == nullptr ? MemoryPool::of_budget(limit) : std::make_shared<MemoryPool>(limit)),
      enclosing_(current_read) {
    pool_->join(*this);
    current_read = this;
}

PoolShare::~PoolShare() {
    // Shares on a thread must end in reverse order of their start, on the thread that made them,
    // or this restores the wrong read.
    current_read = enclosing_;
    pool_->leave(*this);
}

bool PoolShare::take(std::uint64_t bytes, Wait wait) { return pool_->take(*this, bytes, wait); }

void PoolShare::give(std::uint64_t bytes) noexcept { pool_->give(*this, bytes); }

bool PoolShare::gave_way() const { return pool_->gave_way(*this); }

void PoolShare::start_again() { pool_->start_again(*this); }

}  // namespace zel_package::detail
