#pragma once
// A model handed from the thread that converts it to one that reads it while
// the conversion goes on. The model's top-level fields are its sections, in
// their declared order (compiler version, blobs, tiles, ... , configuration
// writes). A section is published once it is final, and a list section also
// record by record, in batches, as its records are converted into their final
// place. What has been published is never written again, so the reader takes
// it without further locking: the mutex orders the writes before the reads.
//
// The converting thread calls begin_list, list_ready and section_done, or
// abandon when the conversion stops short; the reading thread calls wait_for,
// and reader_finished when it ends. What a wait_for gives may be read until
// the next wait_for: a list that fails part-way is freed with its records, so
// abandon waits until the reader is out of them.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "wire/convert_list.hpp"
#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"

namespace zel_package::detail {

class ModelFeed {
public:
    /// Records are published in batches of this many, to keep the locking rare.
    static constexpr std::size_t BATCH = ListWatcher<Application>::BATCH;

    /// What the reader may take of one section.
    struct Section {
        bool abandoned = false;  // nothing more will come: the reader stops
        bool final = false;
        // For a list: its records, at their final address, its size once the
        // list has begun, and how many of its records are final.
        const void* records = nullptr;
        std::size_t size = 0;
        std::size_t ready = 0;
    };

    /// The next section is a list of `size` records at `records`, where they stay.
    void begin_list(const void* records, std::size_t size);
    /// Records [0, ready) of the current list are final.
    void list_ready(std::size_t ready);
    /// The current section is final.
    void section_done();
    /// The conversion has stopped: nothing more will be published, and what
    /// has been may be freed once this returns. Waits until the reader is in
    /// wait_for or has finished.
    void abandon();

    /// Waits until section `section` is final, or is a list with more than
    /// `ready` records final, or the feed is abandoned.
    [[nodiscard]] Section wait_for(std::size_t section, std::size_t ready);
    /// The reader reads nothing more.
    void reader_finished();

private:
    struct List {
        const void* records = nullptr;
        std::size_t size = 0;
    };

    template <class Change>
    void publish(Change change);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t sections_done_ = 0;  // sections [0, sections_done_) are final
    bool current_begun_ = false;     // section sections_done_ is a list that has begun
    std::size_t current_ready_ = 0;
    std::array<List, field_count<Application>> lists_{};
    bool abandoned_ = false;
    bool reading_ = false;  // the reader is between a wait_for and the next
};

/// The current list section of `feed` as the watcher of its conversion.
template <class Record>
class ListFeed final : public ListWatcher<Record> {
public:
    explicit ListFeed(ModelFeed* feed) : feed_(feed) {}
    /// The watcher to give the conversion: none when there is no feed.
    [[nodiscard]] ListWatcher<Record>* watcher() { return feed_ != nullptr ? this : nullptr; }

    void begin(const Record* records, std::size_t size) override { feed_->begin_list(records, size); }
    void ready(std::size_t ready) override { feed_->list_ready(ready); }
    void abandon() override { feed_->abandon(); }

private:
    ModelFeed* feed_;
};

}  // namespace zel_package::detail
