#pragma once
// Failed allocations as error values, for the public entry points that work
// on a model alone (validation, the layout check, tile memory images): they
// read no message, so no Cap'n Proto exception can reach them, and they stay
// apart from kj. The reader's and the writer's entry points use
// `catching_capnp` (capnp_guard.hpp), which adds kj's exceptions to these.

#include <expected>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "zel_package/error.hpp"

namespace zel_package::detail {

/// An allocation that failed: reported, never fatal.
[[nodiscard]] inline PackageError out_of_memory() { return PackageError::Io{"out of memory"}; }

/// Runs `step`, which returns a std::expected, and turns a failed allocation
/// into `Io`. A container asked for more than it can ever hold throws
/// std::length_error: that too is a failed allocation.
template <class Step>
[[nodiscard]] auto catching_allocation_failures(Step&& step) -> std::invoke_result_t<Step&> {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory());
    }
}

}  // namespace zel_package::detail
