// Application::build_digest: the canonical sequence of build_digest.hpp,
// written whole.

#include "model/build_digest.hpp"

namespace zel_package {

Digest Application::build_digest() const noexcept {
    detail::CanonicalHasher hash;
    detail::hash_header(hash);
    detail::hash_record(hash, *this);
    return hash.finish();
}

}  // namespace zel_package
