#pragma once
// A hash of a SHA-256 digest for unordered containers: the digest is
// uniformly distributed already, so eight of its bytes are a hash.

#include <cstddef>
#include <cstring>

#include "zel_package/application.hpp"

namespace zel_package::detail {

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept {
        std::size_t hash = 0;
        std::memcpy(&hash, digest.data(), sizeof(hash));
        return hash;
    }
};

}  // namespace zel_package::detail
