#pragma once
// The package message: built in one segment, sized from an upper bound of the
// words it needs, and framed.

#include <cstddef>
#include <expected>
#include <vector>

#include "write/encode_blobs.hpp"

namespace zel_package::detail {

/// The framed message of `app` with its blobs stored as `encoded`; with
/// `validate`, a message too large to read back is refused as `Capnp`.
[[nodiscard]] std::expected<std::vector<std::byte>, PackageError> build_message(
    const Application& app, const std::vector<EncodedBlob>& encoded, bool validate);

}  // namespace zel_package::detail
