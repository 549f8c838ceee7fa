#pragma once
// A model handed from the thread that converts it to one that reads it while
// the conversion goes on. The model's top-level fields are its sections,
// numbered as the Application description declares them (compiler version,
// blobs, tiles, ... , configuration writes), and published in that order. A
// section is published once it is final, and a list section also record by
// record, in batches, as its records are converted into their final place.
// What has been published is never written again, so the reader takes it
// without further locking: the mutex orders the writes before the reads.
//
// Following the conversion, rather than hashing the complete model beside
// validation, measured 11 to 17 % faster on the records benchmark package
// read with two threads (bench/read_file FILE 1 2, whole process, medians of
// 11 and 15 alternating runs on an idle 2-core machine, December 2026: 0.156
// against 0.181 s and 0.121 against 0.150 s): the conversion is a third of
// that read, and the digest about as much again.
//
// Both ends name a section by its number, and the number gives its type
// (SectionField<N>): a list section's records are published and taken as the
// records of field N, never as anything else. Sections are published in
// order; the feed refuses any other (see `publishing`).
//
// The converting thread publishes through a Watcher, publish_list and
// section_done, or abandons when the conversion stops short; the reading
// thread calls wait_for_list or wait_for_section, and reader_finished when it
// ends. What a wait gives may be read until the next wait: a list that fails
// part-way is freed with its records, so abandon waits until the reader is
// out of them.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <tuple>
#include <type_traits>

#include "zel_package/read.hpp"
#include "zel_package/fields.hpp"

namespace zel_package::detail {

/// The description of section N of the model.
template <std::size_t N>
using SectionField =
    std::remove_cvref_t<std::tuple_element_t<N, std::remove_cvref_t<decltype(Description<Application>::fields)>>>;

/// The records of list section N.
template <std::size_t N>
    requires(SectionField<N>::kind == FieldKind::RecordList)
using SectionRecord = nested_record_t<SectionField<N>>;

class ModelFeed {
public:
    static constexpr std::size_t SECTIONS = field_count<Application>;
    /// Records are published in batches of this many, to keep the locking rare.
    static constexpr std::size_t BATCH = 1024;

    /// What the reader may take of list section N: its records, at their
    /// final address, its size, and how many of its records are final.
    template <std::size_t N>
    struct List {
        bool abandoned = false;  // nothing more will come: the reader stops
        const SectionRecord<N>* records = nullptr;
        std::size_t size = 0;
        std::size_t ready = 0;
    };

    // The converting thread.

    /// The publisher of list section N while the read's list loop converts
    /// it (list_conversion.hpp): it publishes the list's records as they
    /// become final, and abandons the feed when the list stops short.
    template <std::size_t N>
    class Watcher {
    public:
        explicit Watcher(ModelFeed& feed) : feed_(feed) {}
        void begin(const SectionRecord<N>* records, std::size_t size) { feed_.begin_list(N, records, size); }
        void ready(std::size_t ready) { feed_.list_ready(ready); }
        void abandon() { feed_.abandon(); }

    private:
        ModelFeed& feed_;
    };

    /// List section N, converted whole: published at once.
    template <std::size_t N>
    void publish_list(std::span<const SectionRecord<N>> records) {
        begin_list(N, records.data(), records.size());
        list_ready(records.size());
    }
    /// Section N is final.
    template <std::size_t N>
    void section_done() {
        section_done(N);
    }
    /// The conversion has stopped: nothing more will be published, and what
    /// has been may be freed once this returns. Waits until the reader is in
    /// a wait or has finished.
    void abandon();

    // The reading thread.

    /// Waits until list section N is final, or has more than `ready` records
    /// final, or the feed is abandoned.
    template <std::size_t N>
    [[nodiscard]] List<N> wait_for_list(std::size_t ready) {
        const Published published = wait_for(N, ready);
        return List<N>{published.abandoned, static_cast<const SectionRecord<N>*>(published.records), published.size,
                       published.ready};
    }
    /// Waits until section N is final; false when the feed is abandoned first.
    template <std::size_t N>
    [[nodiscard]] bool wait_for_section() {
        return !wait_for(N, 0).abandoned;
    }
    /// The reader reads nothing more.
    void reader_finished();

private:
    struct Published {
        bool abandoned = false;
        const void* records = nullptr;
        std::size_t size = 0;
        std::size_t ready = 0;
    };
    struct Stored {
        const void* records = nullptr;
        std::size_t size = 0;
    };

    // `section` must be the next one: anything else is a fault of the
    // converting code, which ends the process rather than let the reader
    // take records as the wrong type.
    void publishing(std::size_t section) const;
    void begin_list(std::size_t section, const void* records, std::size_t size);
    void list_ready(std::size_t ready);
    void section_done(std::size_t section);
    [[nodiscard]] Published wait_for(std::size_t section, std::size_t ready);

    template <class Change>
    void publish(Change change);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t sections_done_ = 0;  // sections [0, sections_done_) are final
    bool current_begun_ = false;     // section sections_done_ is a list that has begun
    std::size_t current_ready_ = 0;
    std::array<Stored, SECTIONS> lists_{};
    bool abandoned_ = false;
    bool reading_ = false;  // the reader is between a wait and the next
};

}  // namespace zel_package::detail
