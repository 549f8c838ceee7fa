// Zstd payloads are decoded frame by frame. The system libzstd decodes current
// frames, skippable frames and the legacy formats 0.5 to 0.7; frames of the
// formats 0.1 to 0.4, which it does not know, go to decoders compiled from the
// zstd source (target zstd_legacy_v01_v04). The walk reproduces what a single
// ZSTD_decompressDCtx call of a libzstd built with all legacy formats does on
// the whole payload, results and error names alike; see decode_all(). Current
// frames are always left to the system library, whose fixes for crafted input
// the source lacks: on corrupt compressed blocks its error names are the ones
// that count.

#include "codec/zstd_decoder.hpp"

#include "support/little_endian.hpp"
#include "support/payload_storage.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>
#include <zstd_v01.h>
#include <zstd_v02.h>
#include <zstd_v03.h>
#include <zstd_v04.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace zel_package::detail {
namespace {

/// zstd reads a frame only from this many bytes on (magic number and frame
/// header descriptor); fewer trailing bytes are a wrong source size.
constexpr std::size_t FRAME_START_SIZE = 5;

/// A decoder of one of the formats 0.1 to 0.4.
struct LegacyDecoder {
    /// The first four bytes of its frames, read little-endian.
    std::uint32_t magic;
    /// Finds the size of the frame at the start of the input, or an error code.
    void (*find_frame_size)(const void* source, std::size_t source_size, std::size_t* frame_size,
                            unsigned long long* decoded_bound);
    /// Decodes exactly one frame; returns the decoded size or an error code.
    std::size_t (*decompress)(void* destination, std::size_t capacity, const void* source, std::size_t frame_size);
};

// Format 0.1 stored its magic number big-endian, the later ones little-endian.
constexpr std::array<LegacyDecoder, 4> LEGACY_DECODERS{{
    {ZSTDv01_magicNumberLE, ZSTDv01_findFrameSizeInfoLegacy, ZSTDv01_decompress},
    {ZSTDv02_magicNumber, ZSTDv02_findFrameSizeInfoLegacy, ZSTDv02_decompress},
    {ZSTDv03_magicNumber, ZSTDv03_findFrameSizeInfoLegacy, ZSTDv03_decompress},
    {ZSTDv04_magicNumber, ZSTDv04_findFrameSizeInfoLegacy, ZSTDv04_decompress},
}};

/// Magic numbers of the formats 0.5 to 0.7, which the system library decodes
/// through its own legacy path rather than as current frames.
constexpr std::array<std::uint32_t, 3> SYSTEM_LEGACY_MAGICS{0xFD2FB525U, 0xFD2FB526U, 0xFD2FB527U};

struct DContextDeleter {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
using DContext = std::unique_ptr<ZSTD_DCtx, DContextDeleter>;

/// What decoding one frame did: input bytes read and output bytes written.
struct FrameProgress {
    std::size_t consumed = 0;
    std::size_t produced = 0;
};

[[nodiscard]] PackageError zstd_failure(std::size_t result) {
    return PackageError::Io{ZSTD_getErrorName(result)};
}

[[nodiscard]] PackageError zstd_failure(ZSTD_ErrorCode code) {
    return PackageError::Io{ZSTD_getErrorString(code)};
}

[[nodiscard]] std::uint32_t read_le32(std::span<const std::uint8_t> bytes) noexcept { return load_le32(bytes.data()); }

[[nodiscard]] const LegacyDecoder* find_legacy_decoder(std::uint32_t magic) noexcept {
    const auto* found = std::ranges::find(LEGACY_DECODERS, magic, &LegacyDecoder::magic);
    return found == LEGACY_DECODERS.end() ? nullptr : &*found;
}

/// True for the frames that zstd decodes as current-format frames: all but
/// legacy and skippable ones, including bytes that are no frame at all.
[[nodiscard]] bool decodes_as_current_format(std::uint32_t magic) noexcept {
    const bool skippable = (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
    return !skippable && std::ranges::find(SYSTEM_LEGACY_MAGICS, magic) == SYSTEM_LEGACY_MAGICS.end();
}

/// Walks a payload frame by frame, writing into a fixed output buffer.
class FrameWalker {
public:
    FrameWalker(ZSTD_DCtx& context, std::span<const std::uint8_t> payload, std::span<std::uint8_t> output) noexcept
        : context_(context), input_(payload), free_output_(output) {}

    /// Decodes every frame, returning the number of bytes written. Like zstd's
    /// multi-frame loop, it stops at fewer than FRAME_START_SIZE bytes, which
    /// must then be none.
    [[nodiscard]] std::expected<std::size_t, PackageError> decode_all() {
        std::size_t produced = 0;
        while (input_.size() >= FRAME_START_SIZE) {
            const auto progress = decode_next_frame();
            if (!progress) {
                return std::unexpected(progress.error());
            }
            input_ = input_.subspan(progress->consumed);
            free_output_ = free_output_.subspan(progress->produced);
            produced += progress->produced;
        }
        if (!input_.empty()) {
            return std::unexpected(zstd_failure(ZSTD_error_srcSize_wrong));
        }
        return produced;
    }

private:
    [[nodiscard]] std::expected<FrameProgress, PackageError> decode_next_frame() {
        const std::uint32_t magic = read_le32(input_);
        if (const LegacyDecoder* legacy = find_legacy_decoder(magic)) {
            return decode_legacy_frame(*legacy);
        }
        return decode_with_system(decodes_as_current_format(magic));
    }

    [[nodiscard]] std::expected<FrameProgress, PackageError> decode_legacy_frame(const LegacyDecoder& decoder) const {
        std::size_t frame_size = 0;
        unsigned long long decoded_bound = 0;
        decoder.find_frame_size(input_.data(), input_.size(), &frame_size, &decoded_bound);
        if (ZSTD_isError(frame_size) != 0U) {
            return std::unexpected(zstd_failure(frame_size));
        }
        if (frame_size > input_.size()) {
            return std::unexpected(zstd_failure(ZSTD_error_srcSize_wrong));
        }
        const std::size_t decoded =
            decoder.decompress(free_output_.data(), free_output_.size(), input_.data(), frame_size);
        if (ZSTD_isError(decoded) != 0U) {
            return std::unexpected(zstd_failure(decoded));
        }
        return FrameProgress{frame_size, decoded};
    }

    /// Hands the system library one frame, or, when it cannot size the frame,
    /// all the rest, so that it reports its own error for it.
    [[nodiscard]] std::expected<FrameProgress, PackageError> decode_with_system(bool current_format) {
        std::size_t frame_size = ZSTD_findFrameCompressedSize(input_.data(), input_.size());
        if (ZSTD_isError(frame_size) != 0U) {
            frame_size = input_.size();
        }
        const std::size_t decoded =
            ZSTD_decompressDCtx(&context_, free_output_.data(), free_output_.size(), input_.data(), frame_size);
        if (ZSTD_isError(decoded) != 0U) {
            return std::unexpected(system_failure(decoded, current_format));
        }
        completed_current_frame_ = completed_current_frame_ || current_format;
        return FrameProgress{frame_size, decoded};
    }

    /// zstd takes bytes that are no frame, once a current-format frame has been
    /// decoded, for a source size larger than the frames rather than for garbage.
    [[nodiscard]] PackageError system_failure(std::size_t result, bool current_format) const {
        if (current_format && completed_current_frame_ && ZSTD_getErrorCode(result) == ZSTD_error_prefix_unknown) {
            return zstd_failure(ZSTD_error_srcSize_wrong);
        }
        return zstd_failure(result);
    }

    ZSTD_DCtx& context_;
    std::span<const std::uint8_t> input_;
    std::span<std::uint8_t> free_output_;
    bool completed_current_frame_ = false;
};

/// Adds the bounds of the frames of a payload, walked as FrameWalker walks them.
class FrameBounds {
public:
    explicit FrameBounds(std::span<const std::uint8_t> payload) noexcept : input_(payload) {}

    [[nodiscard]] std::optional<std::uint64_t> total() noexcept {
        std::uint64_t total = 0;
        while (input_.size() >= FRAME_START_SIZE) {
            const auto frame = next_frame();
            if (!frame) {
                return std::nullopt;
            }
            input_ = input_.subspan(frame->consumed);
            total = frame->bound > UINT64_MAX - total ? UINT64_MAX : total + frame->bound;
        }
        if (!input_.empty()) {
            return std::nullopt;
        }
        return total;
    }

private:
    struct Frame {
        std::size_t consumed = 0;
        std::uint64_t bound = 0;
    };

    [[nodiscard]] std::optional<Frame> next_frame() const noexcept {
        if (const LegacyDecoder* legacy = find_legacy_decoder(read_le32(input_))) {
            return legacy_frame(*legacy);
        }
        return system_frame();
    }

    [[nodiscard]] std::optional<Frame> legacy_frame(const LegacyDecoder& decoder) const noexcept {
        std::size_t frame_size = 0;
        unsigned long long bound = 0;
        decoder.find_frame_size(input_.data(), input_.size(), &frame_size, &bound);
        if (ZSTD_isError(frame_size) != 0U || frame_size > input_.size() || bound == ZSTD_CONTENTSIZE_ERROR) {
            return std::nullopt;
        }
        return Frame{frame_size, bound};
    }

    // Current, skippable and 0.5 to 0.7 frames, which the system library sizes.
    [[nodiscard]] std::optional<Frame> system_frame() const noexcept {
        const std::size_t frame_size = ZSTD_findFrameCompressedSize(input_.data(), input_.size());
        if (ZSTD_isError(frame_size) != 0U || frame_size > input_.size()) {
            return std::nullopt;
        }
        const unsigned long long bound = ZSTD_decompressBound(input_.data(), frame_size);
        if (bound == ZSTD_CONTENTSIZE_ERROR) {
            return std::nullopt;
        }
        return Frame{frame_size, bound};
    }

    std::span<const std::uint8_t> input_;
};

/// A buffer of `capacity` bytes, left uninitialised. Its storage is never null,
/// even when empty, as the decoders hand it to memcpy.
[[nodiscard]] std::expected<Bytes, PackageError> reserve_output(std::uint64_t capacity) {
    const auto cannot_reserve = [] { return std::unexpected(PackageError::Io{"declared size cannot be reserved"}); };
    if (capacity > SIZE_MAX) {
        return cannot_reserve();
    }
    const auto size = static_cast<std::size_t>(capacity);
    Bytes bytes = PayloadStorage::unfilled();
    try {
        bytes.reserve(std::max<std::size_t>(size, 1));
        bytes.resize(size);  // left unwritten: the frames write what is kept
    } catch (const std::bad_alloc&) {
        return cannot_reserve();
    } catch (const std::length_error&) {
        return cannot_reserve();
    }
    return bytes;
}

[[nodiscard]] std::expected<DContext, PackageError> create_context() {
    DContext context(ZSTD_createDCtx());
    if (!context) {
        return std::unexpected(zstd_failure(ZSTD_error_memory_allocation));
    }
    return context;
}

}  // namespace

std::expected<Bytes, PackageError> decode_zstd(std::span<const std::uint8_t> payload, std::uint64_t capacity) {
    auto bytes = reserve_output(capacity);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const auto context = create_context();
    if (!context) {
        return std::unexpected(context.error());
    }
    FrameWalker walker(**context, payload, std::span(*bytes));
    const auto produced = walker.decode_all();
    if (!produced) {
        return std::unexpected(produced.error());
    }
    bytes->resize(*produced);
    return PayloadStorage::settled(std::move(*bytes));
}

std::optional<std::uint64_t> decoded_size_bound(std::span<const std::uint8_t> payload) noexcept {
    return FrameBounds(payload).total();
}

bool is_output_too_small(const PackageError& error) {
    return error == PackageError(zstd_failure(ZSTD_error_dstSize_tooSmall));
}

}  // namespace zel_package::detail
