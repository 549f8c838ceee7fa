#pragma once
// Record readers are plain functions that Application::read calls under its
// one guard; a test that calls one on its own runs it under this guard, with
// the read's list loop on a budget that refuses nothing.

#include "support/capnp_guard.hpp"
#include "read/list_conversion.hpp"
#include "read/memory_budget.hpp"

namespace zel_package::testing {

/// Runs `reader(lists)` as Application::read would: a kj::Exception becomes `Capnp`.
template <class Reader>
auto guarded(Reader&& reader) {
    auto budget = detail::MemoryBudget::unlimited();
    detail::ListConversion lists(budget);
    return detail::catching_capnp([&] { return reader(lists); });
}

}  // namespace zel_package::testing
