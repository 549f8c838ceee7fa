#include "support/sha256.hpp"

// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP; they
// remain the interface that allocates nothing and cannot fail. EVP (and the
// one-shot SHA256, which goes through it in OpenSSL 3) also costs each process
// a first fetch of the digest, which initialises the library, reads its
// configuration file and builds the provider tables: 5.2 million instructions
// under callgrind, 40% of a whole run of segment_map on a 1.3 KB package, for
// the same block function.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace zel_package::detail {

Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8, "the state buffer holds a SHA256_CTX");

Sha256::Sha256() noexcept { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_.data())); }

void Sha256::update(const void* data, std::size_t size) noexcept {
    if (size != 0) {
        SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_.data()), data, size);
    }
}

Digest Sha256::finish() noexcept {
    Digest digest{};
    SHA256_Final(digest.data(), reinterpret_cast<SHA256_CTX*>(state_.data()));
    return digest;
}

}  // namespace zel_package::detail
