#pragma once
// The two rules of the blob step that the writer checks too, before it writes
// a package: a blob's stored digest is that of its decoded bytes, and no two
// blobs have the same content.

#include <algorithm>
#include <cstddef>
#include <span>
#include <unordered_map>

#include "support/outcome.hpp"
#include "zel_package/application.hpp"

namespace zel_package::detail {

/// Digests of the blobs so far, each mapped to its position.
using BlobIndex = std::unordered_map<Digest, std::size_t, DigestHash>;

/// The stored digest must be exactly the 32 bytes of the computed one.
[[nodiscard]] inline Outcome check_blob_digest(std::span<const std::uint8_t> stored, const Digest& computed) {
    if (stored.size() != computed.size() || !std::equal(computed.begin(), computed.end(), stored.begin())) {
        return fail("blob digest mismatch");
    }
    return {};
}

/// Records `digest` at `position`, refusing a content already seen.
[[nodiscard]] inline Outcome index_blob(BlobIndex& index, const Digest& digest, std::size_t position) {
    if (!index.try_emplace(digest, position).second) {
        return fail("duplicate package blob digest");
    }
    return {};
}

}  // namespace zel_package::detail
