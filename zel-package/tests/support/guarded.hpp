#pragma once
// Section readers are plain functions that Application::read calls under its
// one guard; a test that calls one on its own runs it under this guard, with
// a budget that refuses nothing.

#include "support/capnp_guard.hpp"
#include "support/memory_budget.hpp"

namespace zel_package::testing {

/// Runs `reader(budget)` as Application::read would: a kj::Exception becomes `Capnp`.
template <class Reader>
auto guarded(Reader&& reader) {
    auto budget = detail::MemoryBudget::unlimited();
    return detail::catching_capnp([&] { return reader(budget); });
}

}  // namespace zel_package::testing
