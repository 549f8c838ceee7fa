// The model's own operations that need no package: looking a blob up by its
// digest, and equality over the described fields.

#include <algorithm>
#include <numeric>

#include "zel_package/model.hpp"
#include "zel_package/fields.hpp"

namespace zel_package {

void Application::index_blobs() {
    blobs_by_digest_.resize(blobs.size());
    std::iota(blobs_by_digest_.begin(), blobs_by_digest_.end(), std::size_t{0});
    std::ranges::sort(blobs_by_digest_, {}, [&](std::size_t i) -> const Digest& { return blobs[i].digest; });
}

// The blobs may have changed since the read: a position past them orders
// last, and only a position whose blob has the digest is an answer.
std::optional<std::size_t> Application::find_blob(const Digest& digest) const {
    const auto digest_at = [&](std::size_t i) { return i < blobs.size() ? &blobs[i].digest : nullptr; };
    const auto found = std::ranges::partition_point(blobs_by_digest_, [&](std::size_t i) {
        const Digest* at = digest_at(i);
        return at != nullptr && *at < digest;
    });
    if (found == blobs_by_digest_.end() || digest_at(*found) == nullptr || *digest_at(*found) != digest) {
        return std::nullopt;
    }
    return *found;
}

bool Application::operator==(const Application& other) const { return fields_equal(*this, other); }

}  // namespace zel_package
