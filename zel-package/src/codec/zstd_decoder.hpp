#pragma once
// Decoding of zstd payloads, frame by frame, into an owned buffer of bounded
// capacity. A failed decode is zstd's error code; zstd_error() turns one into
// the PackageError that a read reports, in this one place.

#include <zstd_errors.h>

#include <cstdint>
#include <expected>
#include <functional>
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

    /// How stream() ended without a decoded size.
    enum class StreamEnd : std::uint8_t {
        /// The payload ends inside the blocks of its last frame, a current
        /// one, and all that came before decoded within the limit: decode()
        /// fails with ZSTD_error_srcSize_wrong.
        CutShort,
        /// More than the limit came out: decode() says how it ends.
        OutOfRoom,
        /// A legacy frame, or a failure: decode() says how it ends.
        Other,
    };
    /// Piece by piece, what decode() into a buffer of `limit` bytes writes:
    /// each piece (at most STREAM_PIECE bytes) goes to `sink` and is not kept,
    /// and the result is the number of bytes decoded. Only payloads of current
    /// and skippable frames are streamed, and only a decode that succeeds
    /// within the limit, or one cut short (StreamEnd::CutShort), is decided
    /// here: one that fails otherwise may fail with another error code than
    /// decode() would give, so the caller asks decode() for it. What the sink
    /// was given then means nothing.
    [[nodiscard]] std::expected<std::uint64_t, StreamEnd> stream(
        std::span<const std::uint8_t> payload, std::uint64_t limit,
        const std::function<void(std::span<const std::uint8_t>)>& sink);

    /// The most bytes that stream() hands the sink at once.
    static constexpr std::size_t STREAM_PIECE = std::size_t{1} << 17;

private:
    struct ContextDeleter {
        void operator()(ZSTD_DCtx_s* context) const noexcept;
    };
    explicit ZstdDecoder(ZSTD_DCtx_s* context) noexcept : context_(context) {}

    std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
    std::unique_ptr<std::uint8_t[]> piece_;  // stream()'s output, made at its first use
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
