#pragma once
// The two rules of the blob step that the writer checks too, before it writes
// a package: a blob's stored digest is that of its decoded bytes, and no two
// blobs have the same content.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <unordered_set>

#include "support/outcome.hpp"
#include "zel_package/model.hpp"

namespace zel_package::detail {

/// A digest is uniformly distributed already; eight of its bytes are a hash.
struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept {
        std::size_t hash = 0;
        std::memcpy(&hash, digest.data(), sizeof(hash));
        return hash;
    }
};

/// Digests of the blobs so far.
using BlobIndex = std::unordered_set<Digest, DigestHash>;

/// The stored digest must be exactly the 32 bytes of the computed one.
[[nodiscard]] inline Outcome check_blob_digest(std::span<const std::uint8_t> stored, const Digest& computed) {
    if (stored.size() != computed.size() || !std::equal(computed.begin(), computed.end(), stored.begin())) {
        return fail("blob digest mismatch");
    }
    return {};
}

/// Records `digest`, refusing a content already seen.
[[nodiscard]] inline Outcome index_blob(BlobIndex& index, const Digest& digest) {
    if (!index.insert(digest).second) {
        return fail("duplicate package blob digest");
    }
    return {};
}

}  // namespace zel_package::detail
