#include "support/sha256.hpp"

// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP, whose
// context must be allocated; they remain the allocation-free interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <openssl/evp.h>

#include <new>

namespace zel_package::detail {

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();  // EVP fails only when it cannot allocate
    }
    return digest;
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
