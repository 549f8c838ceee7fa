// The model feed's publishing and waiting: one mutex and one condition
// variable, both ways (the reader waits for records, an abandon waits for the
// reader to leave them). See model_feed.hpp.

#include "read/model_feed.hpp"

namespace zel_package::detail {

template <class Change>
void ModelFeed::publish(Change change) {
    {
        const std::lock_guard lock(mutex_);
        change();
    }
    changed_.notify_all();
}

void ModelFeed::begin_list(const void* records, std::size_t size) {
    publish([&] {
        lists_.at(sections_done_) = List{records, size};
        current_begun_ = true;
        current_ready_ = 0;
    });
}

void ModelFeed::list_ready(std::size_t ready) {
    publish([&] { current_ready_ = ready; });
}

void ModelFeed::section_done() {
    publish([&] {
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

ModelFeed::Section ModelFeed::wait_for(std::size_t section, std::size_t ready) {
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
        return Section{.abandoned = true};
    }
    reading_ = true;
    const List& list = lists_.at(section);
    const bool final = sections_done_ > section;
    return Section{
        .final = final,
        .records = list.records,
        .size = list.size,
        .ready = final ? list.size : current_ready_,
    };
}

void ModelFeed::reader_finished() {
    publish([&] { reading_ = false; });
}

}  // namespace zel_package::detail
