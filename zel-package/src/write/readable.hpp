#pragma once
// What the writer checks before it writes: the rules the reader applies, in
// the reader's order, so that a package it writes reads back.

#include "support/outcome.hpp"
#include "zel_package/model.hpp"

namespace zel_package::detail {

/// With validation on: texts are UTF-8, blob digests match their bytes and are
/// unique, then the structural rules.
[[nodiscard]] Outcome check_readable(const Application& app);

/// A segment's blob index is 32 bits on the wire; a larger one cannot be
/// written at all, validation or not.
[[nodiscard]] Outcome check_blob_indices(const Application& app);

}  // namespace zel_package::detail
