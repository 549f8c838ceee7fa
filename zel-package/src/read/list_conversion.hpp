#pragma once
// The read's list loop: one wire list into owned records. The records are
// charged to the read's memory budget before the list is converted, and
// allocated on the read's storage; then they are converted in wire order, and
// the first element that fails ends the list. A top-level list may have a
// publisher, told of its records as they reach their final place, so that the
// digest thread takes them while the rest of the list is converted
// (ModelFeed::Watcher). The record readers of wire/sections.hpp call back into
// this loop for the lists of their records.

#include <cstddef>
#include <expected>
#include <type_traits>

#include "read/memory_budget.hpp"
#include "read/model_feed.hpp"
#include "zel_package/model_allocator.hpp"

namespace zel_package::detail {

/// The publisher of a list that no thread follows.
struct Unpublished {
    void begin(const void*, std::size_t) noexcept {}
    void ready(std::size_t) noexcept {}
    void abandon() noexcept {}
};

// Abandons a published list unless it completes: the records published so far
// are freed with the list, so the reader must be out of them first (an error
// return or an exception out of a conversion).
template <class Publisher>
class AbandonUnlessComplete {
public:
    explicit AbandonUnlessComplete(Publisher* publisher) : publisher_(publisher) {}
    AbandonUnlessComplete(const AbandonUnlessComplete&) = delete;
    AbandonUnlessComplete& operator=(const AbandonUnlessComplete&) = delete;
    ~AbandonUnlessComplete() {
        if (publisher_ != nullptr) {
            publisher_->abandon();
        }
    }
    void complete() { publisher_ = nullptr; }

private:
    Publisher* publisher_;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

/// Converts the lists of one read, charging them to its budget.
class ListConversion {
public:
    explicit ListConversion(MemoryBudget& budget) noexcept : budget_(budget) {}

    /// `convert_one(element)` gives a Record, or a std::expected of one;
    /// `publisher`, when set, is told of the list and of its records as they
    /// are converted, in batches of ModelFeed::BATCH.
    template <class Record, class WireList, class Convert, class Publisher = Unpublished>
    [[nodiscard]] std::expected<ModelVector<Record>, PackageError> convert(WireList list, Convert&& convert_one,
                                                                           Publisher* publisher = nullptr) {
        if (auto charged = budget_.charge_list<Record>(list.size()); !charged) {
            return std::unexpected(std::move(charged.error()));
        }
        ModelVector<Record> result(budget_.allocator<Record>());
        result.reserve(list.size());  // the records never move: the publisher gives them where they are
        AbandonUnlessComplete<Publisher> abandon_unless_complete(publisher);  // destroyed before `result`
        if (publisher != nullptr) {
            publisher->begin(result.data(), list.size());
        }
        for (auto element : list) {
            if constexpr (IsExpected<std::invoke_result_t<Convert&, decltype(element)>>::value) {
                auto record = convert_one(element);
                if (!record) {
                    return std::unexpected(std::move(record.error()));
                }
                result.push_back(std::move(*record));
            } else {
                result.push_back(convert_one(element));
            }
            if (publisher != nullptr && result.size() % ModelFeed::BATCH == 0) {
                publisher->ready(result.size());
            }
        }
        if (publisher != nullptr) {
            publisher->ready(result.size());
        }
        abandon_unless_complete.complete();
        return result;
    }

private:
    MemoryBudget& budget_;
};

}  // namespace zel_package::detail
