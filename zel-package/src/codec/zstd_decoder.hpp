#pragma once
// Decoding of zstd payloads, frame by frame, into an owned buffer of bounded
// capacity. A failed decode is zstd's error code; zstd_error() turns one into
// the PackageError that a read reports, in this one place.

#include <zstd_errors.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "zel_package/bytes.hpp"
#include "zel_package/error.hpp"

struct ZSTD_DCtx_s;

namespace zel_package::detail {

/// The error of a decode that failed with `code`: `Io` carrying zstd's name for it.
[[nodiscard]] PackageError zstd_error(ZSTD_ErrorCode code);

/// An output buffer of `capacity` bytes, left unwritten, whose storage is
/// never null, even when empty, as the decoders hand it to memcpy. A capacity that cannot be had is
/// `Io("declared size cannot be reserved")`.
[[nodiscard]] std::expected<Bytes, PackageError> reserve_output(std::uint64_t capacity);

/// Decodes payloads with one decoding context, which a read keeps for all its
/// blobs: setting up a context costs more than decoding a small frame.
class ZstdDecoder {
public:
    /// A decoder, or ZSTD_error_memory_allocation.
    [[nodiscard]] static std::expected<ZstdDecoder, ZSTD_ErrorCode> create();

    /// Decodes every frame of `payload`, in order, into `output`, whose size is
    /// the capacity, and cuts `output` to the bytes decoded. On a failure the
    /// contents of `output` mean nothing.
    [[nodiscard]] std::expected<void, ZSTD_ErrorCode> decode(std::span<const std::uint8_t> payload, Bytes& output);

private:
    struct ContextDeleter {
        void operator()(ZSTD_DCtx_s* context) const noexcept;
    };
    explicit ZstdDecoder(ZSTD_DCtx_s* context) noexcept : context_(context) {}

    std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
};

/// Decodes every frame of `payload` into a fresh buffer of at most `capacity`
/// bytes: reserve_output, a ZstdDecoder, and a failure mapped by zstd_error.
[[nodiscard]] std::expected<Bytes, PackageError> decode_zstd(std::span<const std::uint8_t> payload,
                                                             std::uint64_t capacity);

/// The most that the frames of `payload` can decode to, from their headers and
/// block counts alone, or nothing when a frame cannot be sized (decoding it
/// then fails too). A frame whose blocks keep to the format's block size
/// limit never decodes to more; zstd 1.5.4 also decodes run-length and
/// compressed blocks past that limit, and those frames can.
[[nodiscard]] std::optional<std::uint64_t> decoded_size_bound(std::span<const std::uint8_t> payload) noexcept;

}  // namespace zel_package::detail
