#pragma once
// A valid application that touches every part of the model: several tiles
// and segments, bindings in all three lists, host pages and calls with
// slices, entry points with and without external syncs, configuration
// writes, non-ASCII names and 64-bit values beyond the range of a double.

#include <cstddef>
#include <cstdint>

#include "zel_package/application.hpp"

namespace zel_package::testing {

/// Bytes that no compressor can shrink, the same for the same seed.
[[nodiscard]] Bytes random_bytes(std::size_t count, std::uint64_t seed);

/// Bytes that compress well: a short text repeated.
[[nodiscard]] Bytes repetitive_bytes(std::size_t count);

/// Indices of the blobs of rich_application() by what they hold.
inline constexpr std::size_t CODE_BLOB = 0;    ///< repetitive
inline constexpr std::size_t RANDOM_BLOB = 1;  ///< incompressible
inline constexpr std::size_t ZERO_BLOB = 2;    ///< all zero
inline constexpr std::size_t EMPTY_BLOB = 3;   ///< no bytes

[[nodiscard]] Application rich_application();

/// rich_application() with every described number of every record given a
/// value of its own, not 0 and with its top bit set, by walking the record
/// descriptions (blob indices stay as they are). Not valid: for the tests
/// that follow each field through a stage, a field added later included.
[[nodiscard]] Application every_number_marked();

}  // namespace zel_package::testing
