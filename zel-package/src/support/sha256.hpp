#pragma once
// SHA-256 through OpenSSL's EVP interface.

#include <cstddef>
#include <memory>
#include <span>

#include "zel_package/application.hpp"

struct evp_md_ctx_st;

namespace zel_package::detail {

/// One-shot digest of `bytes`.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);

/// An incremental digest: fed any number of times, finished once.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(const void* data, std::size_t size);
    [[nodiscard]] Digest finish();

private:
    evp_md_ctx_st* context_;
};

}  // namespace zel_package::detail
