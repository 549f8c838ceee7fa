// The bookkeeping of a quota that reads side by side share; see memory_quota.hpp.

#include "support/memory_quota.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace zel_package {

using detail::QuotaShare;

class MemoryQuota::Ledger {
public:
    explicit Ledger(std::uint64_t limit) : limit_(limit) {}

    // False, joining nothing, when a read of this quota runs on the thread
    // of `share`: `share` is a read inside it, which cannot wait for it.
    bool join(QuotaShare& share) {
        const std::lock_guard lock(mutex_);
        const auto same_thread = [&](const QuotaShare* member) { return member->thread_ == share.thread_; };
        if (std::ranges::any_of(members_, same_thread)) {
            return false;
        }
        members_.push_back(&share);
        return true;
    }

    void leave(QuotaShare& share) noexcept {
        {
            const std::lock_guard lock(mutex_);
            held_ -= share.held_;
            share.held_ = 0;
            members_.remove(&share);
        }
        changed_.notify_all();
    }

    bool take(QuotaShare& share, std::uint64_t bytes, QuotaShare::Wait wait) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (share.give_way_) {
                share.state_ = QuotaShare::State::Running;  // until its attempt has ended
                return false;
            }
            if (bytes <= limit_ - std::min(held_, limit_)) {
                break;
            }
            if (wait == QuotaShare::Wait::Never) {
                return false;
            }
            share.state_ = QuotaShare::State::Waiting;
            if (everyone_waits()) {
                QuotaShare* last = last_waiting();
                if (last == first_unparked()) {
                    break;  // the first read alone always fits: never wait on nothing
                }
                last->give_way_ = true;
                changed_.notify_all();
                continue;
            }
            changed_.wait(lock);
        }
        share.state_ = QuotaShare::State::Running;
        held_ += bytes;
        share.held_ += bytes;
        return true;
    }

    void give(QuotaShare& share, std::uint64_t bytes) noexcept {
        {
            const std::lock_guard lock(mutex_);
            held_ -= bytes;
            share.held_ -= bytes;
        }
        changed_.notify_all();
    }

    bool gave_way(const QuotaShare& share) {
        const std::lock_guard lock(mutex_);
        return share.give_way_;
    }

    void start_again(QuotaShare& share) {
        std::unique_lock lock(mutex_);
        held_ -= share.held_;
        share.held_ = 0;
        share.give_way_ = false;
        share.state_ = QuotaShare::State::Parked;
        changed_.notify_all();
        changed_.wait(lock, [&] { return members_.front() == &share; });
        share.state_ = QuotaShare::State::Running;
    }

private:
    // No read can go on: none runs, and none has been told to give way and
    // is about to give back what it holds.
    bool everyone_waits() const {
        return std::ranges::none_of(members_, [](const QuotaShare* member) {
            return member->state_ == QuotaShare::State::Running || member->give_way_;
        });
    }
    QuotaShare* last_waiting() const {
        const auto last = std::find_if(members_.rbegin(), members_.rend(), [](const QuotaShare* member) {
            return member->state_ == QuotaShare::State::Waiting;
        });
        return *last;  // the caller waits
    }
    QuotaShare* first_unparked() const {
        return *std::ranges::find_if(
            members_, [](const QuotaShare* member) { return member->state_ != QuotaShare::State::Parked; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint64_t limit_;
    std::uint64_t held_ = 0;
    std::list<QuotaShare*> members_;  // in the order the reads started
};

MemoryQuota::MemoryQuota(std::uint64_t bytes) : bytes_(bytes), ledger_(std::make_unique<Ledger>(bytes)) {}

MemoryQuota::~MemoryQuota() = default;

namespace detail {

QuotaShare::QuotaShare(MemoryQuota* quota) {
    if (quota != nullptr && quota->ledger().join(*this)) {
        ledger_ = &quota->ledger();
    }
}

QuotaShare::~QuotaShare() {
    if (ledger_ != nullptr) {
        ledger_->leave(*this);
    }
}

bool QuotaShare::take(std::uint64_t bytes, Wait wait) {
    return ledger_ == nullptr || ledger_->take(*this, bytes, wait);
}

void QuotaShare::give(std::uint64_t bytes) noexcept {
    if (ledger_ != nullptr) {
        ledger_->give(*this, bytes);
    }
}

bool QuotaShare::gave_way() const { return ledger_ != nullptr && ledger_->gave_way(*this); }

void QuotaShare::start_again() {
    if (ledger_ != nullptr) {
        ledger_->start_again(*this);
    }
}

}  // namespace detail
}  // namespace zel_package
