#pragma once
// One wire list into owned records: the records are charged to the read's
// memory budget before the list is converted, then converted in wire order;
// the first element that fails ends the list. A top-level list of the model
// is published to the read's feed as its records are converted, when the
// build digest is computed beside the conversion.

#include <expected>
#include <type_traits>
#include <vector>

#include "model/model_feed.hpp"
#include "support/memory_budget.hpp"

namespace zel_package::detail {

// Abandons a feed unless the list it was given completes: the records
// published so far are freed with the list, so the reader must be out of them
// first (an error return or an exception out of a conversion).
class AbandonUnlessComplete {
public:
    explicit AbandonUnlessComplete(ModelFeed* feed) : feed_(feed) {}
    AbandonUnlessComplete(const AbandonUnlessComplete&) = delete;
    AbandonUnlessComplete& operator=(const AbandonUnlessComplete&) = delete;
    ~AbandonUnlessComplete() {
        if (feed_ != nullptr) {
            feed_->abandon();
        }
    }
    void complete() { feed_ = nullptr; }

private:
    ModelFeed* feed_;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

/// `convert(element)` gives a Record, or a std::expected of one; `feed`, when
/// set, is told of the list and of its records as they are converted.
template <class Record, class WireList, class Convert>
[[nodiscard]] std::expected<std::vector<Record>, PackageError> convert_list(WireList list, MemoryBudget& budget,
                                                                            Convert&& convert,
                                                                            ModelFeed* feed = nullptr) {
    if (auto charged = budget.charge_list<Record>(list.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    std::vector<Record> result;
    result.reserve(list.size());  // the records never move: the feed's reader takes them where they are
    AbandonUnlessComplete abandon_unless_complete(feed);  // destroyed before `result`
    if (feed != nullptr) {
        feed->begin_list(result.data(), list.size());
    }
    for (auto element : list) {
        if constexpr (IsExpected<std::invoke_result_t<Convert&, decltype(element)>>::value) {
            auto record = convert(element);
            if (!record) {
                return std::unexpected(std::move(record.error()));
            }
            result.push_back(std::move(*record));
        } else {
            result.push_back(convert(element));
        }
        if (feed != nullptr && result.size() % ModelFeed::BATCH == 0) {
            feed->list_ready(result.size());
        }
    }
    if (feed != nullptr) {
        feed->list_ready(result.size());
    }
    abandon_unless_complete.complete();
    return result;
}

}  // namespace zel_package::detail
