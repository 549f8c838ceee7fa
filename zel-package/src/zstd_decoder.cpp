/*
 * Decompresses a payload in one call into a buffer sized up front from the caller's capacity, then
 * cuts the buffer to what was produced. A size that cannot be had and an error from zstd both come
 * back as `Io`, while a context that cannot be allocated throws `std::bad_alloc`.
 */
#include "zstd_decoder.hpp"

#include <zstd.h>

#include <memory>
#include <new>

namespace zel_package::detail {
namespace {

struct DContextDeleter {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

}  // namespace

std::expected<Bytes, PackageError> decode_zstd(std::span<const std::uint8_t> payload, std::uint64_t capacity) {
    // Matters where `size_t` is narrower than 64 bits: the cast below would turn 2^32 + 10 into
    // 10.
    if (capacity > SIZE_MAX) {
        return std::unexpected(PackageError::Io{"declared size cannot be reserved"});
    }
    // The declared size is input, so failing to get it is an error to return. Sizes past the
    // container's maximum, such as 2^64-1, throw `length_error`; smaller ones can still throw
    // `bad_alloc`.
    Bytes bytes;
    try {
        bytes.resize(static_cast<std::size_t>(capacity));  // uninitialised: see UninitializedAllocator
    } catch (const std::bad_alloc&) {
        return std::unexpected(PackageError::Io{"declared size cannot be reserved"});
    } catch (const std::length_error&) {
        return std::unexpected(PackageError::Io{"declared size cannot be reserved"});
    }
    const std::unique_ptr<ZSTD_DCtx, DContextDeleter> context(ZSTD_createDCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    const std::size_t produced =
        ZSTD_decompressDCtx(context.get(), bytes.data(), bytes.size(), payload.data(), payload.size());
    if (ZSTD_isError(produced) != 0U) {
        return std::unexpected(PackageError::Io{ZSTD_getErrorName(produced)});
    }
    // Drops the tail that was never written: 4096 bytes decoded into a capacity of 4196 leave
    // 4096.
    bytes.resize(produced);
    return bytes;
}

}  // namespace zel_package::detail
