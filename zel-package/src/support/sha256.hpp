#pragma once
// SHA-256 through OpenSSL's low-level SHA256_CTX, for one-shot digests of
// blobs and the incremental build digest alike: it allocates nothing, cannot
// fail, and does not make the library load its configuration or providers
// (see sha256.cpp).

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "zel_package/digest.hpp"

namespace zel_package::detail {

/// One-shot digest of `bytes`.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);

/// An incremental digest: fed any number of times, finished once. Its state
/// lives in the object itself, so making one cannot fail: the build digest
/// has no failure path.
class Sha256 {
public:
    Sha256() noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size) noexcept;
    [[nodiscard]] Digest finish() noexcept;

private:
    // OpenSSL's SHA256_CTX, held as bytes so that no OpenSSL header leaks here.
    alignas(8) std::array<std::byte, 112> state_;
};

}  // namespace zel_package::detail
