#pragma once
// One wire list into owned records: the records are charged to the read's
// memory budget before the list is converted, then converted in wire order;
// the first element that fails ends the list. A list may have a watcher, told
// of its records as they reach their final place, so that another thread can
// take them while the rest of the list is converted (the build digest, on a
// read of several threads).

#include <cstddef>
#include <expected>
#include <type_traits>
#include <vector>

#include "support/memory_budget.hpp"
#include "zel_package/model_allocator.hpp"

namespace zel_package::detail {

/// A watcher is told of records in batches of this many, to keep the telling rare.
inline constexpr std::size_t WATCH_BATCH = 1024;

/// What a watcher of a list is told: where the records are, which never
/// move, and how many of them are final. A list that stops short is
/// abandoned; its records are freed once `abandon` returns.
template <class Record>
class ListWatcher {
public:
    virtual void begin(const Record* records, std::size_t size) = 0;
    /// Records [0, ready) are final.
    virtual void ready(std::size_t ready) = 0;
    virtual void abandon() = 0;

protected:
    ~ListWatcher() = default;
};

// Abandons a watched list unless it completes: the records reported so far
// are freed with the list, so the watcher must be out of them first (an
// error return or an exception out of a conversion).
template <class Record>
class AbandonUnlessComplete {
public:
    explicit AbandonUnlessComplete(ListWatcher<Record>* watcher) : watcher_(watcher) {}
    AbandonUnlessComplete(const AbandonUnlessComplete&) = delete;
    AbandonUnlessComplete& operator=(const AbandonUnlessComplete&) = delete;
    ~AbandonUnlessComplete() {
        if (watcher_ != nullptr) {
            watcher_->abandon();
        }
    }
    void complete() { watcher_ = nullptr; }

private:
    ListWatcher<Record>* watcher_;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

/// `convert(element)` gives a Record, or a std::expected of one; `watcher`,
/// when set, is told of the list and of its records as they are converted.
template <class Record, class WireList, class Convert>
[[nodiscard]] std::expected<ModelVector<Record>, PackageError> convert_list(WireList list, MemoryBudget& budget,
                                                                            Convert&& convert,
                                                                            ListWatcher<Record>* watcher = nullptr) {
    if (auto charged = budget.charge_list<Record>(list.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    ModelVector<Record> result(budget.allocator<Record>());
    result.reserve(list.size());  // the records never move: the watcher takes them where they are
    AbandonUnlessComplete<Record> abandon_unless_complete(watcher);  // destroyed before `result`
    if (watcher != nullptr) {
        watcher->begin(result.data(), list.size());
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
        if (watcher != nullptr && result.size() % WATCH_BATCH == 0) {
            watcher->ready(result.size());
        }
    }
    if (watcher != nullptr) {
        watcher->ready(result.size());
    }
    abandon_unless_complete.complete();
    return result;
}

}  // namespace zel_package::detail
