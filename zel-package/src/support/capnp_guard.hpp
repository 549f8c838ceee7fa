#pragma once
// The one boundary between Cap'n Proto's exceptions and our error values.
// Accessors throw kj::Exception on a malformed pointer or an exceeded limit;
// each conversion step runs inside `catching_capnp`, which returns the
// exception as the `Capnp` error, so no exception leaves the library.

#include <kj/exception.h>

#include <expected>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "support/allocation_guard.hpp"
#include "zel_package/error.hpp"

namespace zel_package::detail {

[[nodiscard]] PackageError capnp_error(const kj::Exception& exception);

/// Runs `step`, which returns a std::expected, and turns a thrown kj::Exception
/// into `Capnp` and a failed allocation into `Io`, kj's own included. A container asked for more
/// than it can ever hold throws std::length_error: that too is a failed allocation.
template <class Step>
[[nodiscard]] auto catching_capnp(Step&& step) -> std::invoke_result_t<Step&> {
    try {
        return step();
    } catch (const kj::Exception& exception) {
        // kj reports a segment that it could not allocate (calloc failed
        // with ENOMEM) as OVERLOADED: the message itself is not at fault.
        if (exception.getType() == kj::Exception::Type::OVERLOADED) {
            return std::unexpected(out_of_memory());
        }
        return std::unexpected(capnp_error(exception));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory());
    }
}

}  // namespace zel_package::detail
