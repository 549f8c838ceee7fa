// The model feed's publishing and waiting: one mutex and one condition
// variable, both ways (the reader waits for records, an abandon waits for the
// reader to leave them). See model_feed.hpp.

#include "read/model_feed.hpp"

#include <cstdlib>

namespace zel_package::detail {

template <class Change>
void ModelFeed::publish(Change change) {
    {
        const std::lock_guard lock(mutex_);
        change();
    }
    changed_.notify_all();
}

void ModelFeed::publishing(std::size_t section) const {
    if (section != sections_done_ || section >= SECTIONS) {
        std::abort();
    }
}

void ModelFeed::begin_list(std::size_t section, const void* records, std::size_t size) {
    publish([&] {
        publishing(section);
        lists_[section] = Stored{records, size};
        current_begun_ = true;
        current_ready_ = 0;
    });
}

void ModelFeed::list_ready(std::size_t ready) {
    publish([&] { current_ready_ = ready; });
}

void ModelFeed::section_done(std::size_t section) {
    publish([&] {
        publishing(section);
        ++sections_done_;
        current_begun_ = false;
        current_ready_ = 0;
    });
}

void ModelFeed::abandon() {
    std::unique_lock lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !reading_; });
}

ModelFeed::Published ModelFeed::wait_for(std::size_t section, std::size_t ready) {
    std::unique_lock lock(mutex_);
    if (reading_) {
        reading_ = false;
        changed_.notify_all();  // an abandon may be waiting for this
    }
    changed_.wait(lock, [&] {
        return abandoned_ || sections_done_ > section ||
               (sections_done_ == section && current_begun_ && current_ready_ > ready);
    });
    if (abandoned_) {
        return Published{.abandoned = true};
    }
    reading_ = true;
    const Stored& list = lists_[section];
    const bool final = sections_done_ > section;
    return Published{
        .records = list.records,
        .size = list.size,
        .ready = final ? list.size : current_ready_,
    };
}

void ModelFeed::reader_finished() {
    publish([&] { reading_ = false; });
}

}  // namespace zel_package::detail
