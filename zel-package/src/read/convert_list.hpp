#pragma once
// One wire list into owned records: the records are charged to the read's
// memory budget before the list is converted, then converted in wire order;
// the first element that fails ends the list.

#include <expected>
#include <type_traits>
#include <vector>

#include "support/memory_budget.hpp"

namespace zel_package::detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

/// `convert(element)` gives a Record, or a std::expected of one.
template <class Record, class WireList, class Convert>
[[nodiscard]] std::expected<std::vector<Record>, PackageError> convert_list(WireList list, MemoryBudget& budget,
                                                                            Convert&& convert) {
    if (auto charged = budget.charge_list<Record>(list.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    std::vector<Record> result;
    result.reserve(list.size());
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
    }
    return result;
}

}  // namespace zel_package::detail
