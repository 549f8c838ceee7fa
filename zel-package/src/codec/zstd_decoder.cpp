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

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>
#include <zstd_v01.h>
#include <zstd_v02.h>
#include <zstd_v03.h>
#include <zstd_v04.h>

#include <algorithm>
#include <array>
#include <cstring>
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

/// What decoding one frame did: input bytes read and output bytes written.
struct FrameProgress {
    std::size_t consumed = 0;
    std::size_t produced = 0;
};

[[nodiscard]] ZSTD_ErrorCode error_code(std::size_t result) noexcept { return ZSTD_getErrorCode(result); }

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

/// What the frame at the start of the input is, from its headers alone.
struct FrameInfo {
    /// The decoder of a 0.1 to 0.4 frame; null for the frames that the system
    /// library decodes (current, skippable and 0.5 to 0.7).
    const LegacyDecoder* legacy = nullptr;
    /// Decoded by the system library as a current-format frame.
    bool current_format = false;
    /// The frame's length in the input, or zstd's error for a frame that cannot be sized.
    std::expected<std::size_t, ZSTD_ErrorCode> compressed_size;
    /// The most the frame decodes to, ZSTD_CONTENTSIZE_ERROR when that is not known.
    unsigned long long bound = ZSTD_CONTENTSIZE_ERROR;
};

/// Classifies the frame at the start of `input`, which holds at least
/// FRAME_START_SIZE bytes: both walks below take each frame from here.
[[nodiscard]] FrameInfo classify_frame(std::span<const std::uint8_t> input) noexcept {
    FrameInfo frame;
    const std::uint32_t magic = read_le32(input);
    frame.legacy = find_legacy_decoder(magic);
    if (frame.legacy != nullptr) {
        std::size_t frame_size = 0;
        frame.legacy->find_frame_size(input.data(), input.size(), &frame_size, &frame.bound);
        if (ZSTD_isError(frame_size) != 0U) {
            frame.compressed_size = std::unexpected(error_code(frame_size));
        } else if (frame_size > input.size()) {
            frame.compressed_size = std::unexpected(ZSTD_error_srcSize_wrong);
        } else {
            frame.compressed_size = frame_size;
        }
        return frame;
    }
    frame.current_format = decodes_as_current_format(magic);
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(frame_size) != 0U) {
        frame.compressed_size = std::unexpected(error_code(frame_size));
        return frame;
    }
    frame.compressed_size = frame_size;
    frame.bound = ZSTD_decompressBound(input.data(), frame_size);
    return frame;
}

/// Walks a payload frame by frame, writing into a fixed output buffer.
class FrameWalker {
public:
    FrameWalker(ZSTD_DCtx& context, std::span<const std::uint8_t> payload, std::span<std::uint8_t> output) noexcept
        : context_(context), input_(payload), free_output_(output), zeroed_end_(output.data()) {}

    /// Decodes every frame, returning the number of bytes written. Like zstd's
    /// multi-frame loop, it stops at fewer than FRAME_START_SIZE bytes, which
    /// must then be none.
    [[nodiscard]] std::expected<std::size_t, ZSTD_ErrorCode> decode_all() {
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
            return std::unexpected(ZSTD_error_srcSize_wrong);
        }
        return produced;
    }

private:
    [[nodiscard]] std::expected<FrameProgress, ZSTD_ErrorCode> decode_next_frame() {
        const FrameInfo frame = classify_frame(input_);
        if (frame.legacy != nullptr) {
            if (!frame.compressed_size) {
                return std::unexpected(frame.compressed_size.error());
            }
            return decode_legacy_frame(*frame.legacy, *frame.compressed_size, frame.bound);
        }
        // A frame that the system library cannot size goes to it whole, with
        // all the rest, so that it reports its own error for it.
        return decode_with_system(frame.compressed_size.value_or(input_.size()), frame.current_format);
    }

    // A corrupt frame of the formats 0.1 to 0.4 can count bytes as decoded
    // that its decoder never wrote (0.1 copies a match at offset 0 onto
    // itself), so the output it may write is zeroed first: the result is then
    // a function of the input alone. Legacy frames are rare, and the zeros
    // reach no further than the frame's bound and what it decodes, so this
    // costs no more than the decoding. A frame whose blocks pass the format's
    // size limit decodes past its bound: it is decoded again over more zeros.
    [[nodiscard]] std::expected<FrameProgress, ZSTD_ErrorCode> decode_legacy_frame(const LegacyDecoder& decoder,
                                                                                   std::size_t frame_size,
                                                                                   unsigned long long bound) {
        zero_free_output(static_cast<std::size_t>(std::min<unsigned long long>(bound, free_output_.size())));
        std::size_t decoded = decoder.decompress(free_output_.data(), free_output_.size(), input_.data(), frame_size);
        if (ZSTD_isError(decoded) == 0U && free_output_.data() + decoded > zeroed_end_) {
            zero_free_output(decoded);
            decoded = decoder.decompress(free_output_.data(), free_output_.size(), input_.data(), frame_size);
        }
        if (ZSTD_isError(decoded) != 0U) {
            return std::unexpected(error_code(decoded));
        }
        return FrameProgress{frame_size, decoded};
    }

    /// Zeroes the first `length` bytes of the free output, but for those zeroed before.
    void zero_free_output(std::size_t length) noexcept {
        std::uint8_t* const end = free_output_.data() + length;
        std::uint8_t* const start = std::max(zeroed_end_, free_output_.data());
        if (end > start) {
            std::memset(start, 0, static_cast<std::size_t>(end - start));
            zeroed_end_ = end;
        }
    }

    [[nodiscard]] std::expected<FrameProgress, ZSTD_ErrorCode> decode_with_system(std::size_t frame_size,
                                                                                  bool current_format) {
        const std::size_t decoded =
            ZSTD_decompressDCtx(&context_, free_output_.data(), free_output_.size(), input_.data(), frame_size);
        if (ZSTD_isError(decoded) != 0U) {
            return std::unexpected(system_failure(error_code(decoded), current_format));
        }
        completed_current_frame_ = completed_current_frame_ || current_format;
        return FrameProgress{frame_size, decoded};
    }

    /// zstd takes bytes that are no frame, once a current-format frame has been
    /// decoded, for a source size larger than the frames rather than for garbage.
    [[nodiscard]] ZSTD_ErrorCode system_failure(ZSTD_ErrorCode code, bool current_format) const noexcept {
        if (current_format && completed_current_frame_ && code == ZSTD_error_prefix_unknown) {
            return ZSTD_error_srcSize_wrong;
        }
        return code;
    }

    ZSTD_DCtx& context_;
    std::span<const std::uint8_t> input_;
    std::span<std::uint8_t> free_output_;
    /// The output before this address has been zeroed or written.
    std::uint8_t* zeroed_end_;
    bool completed_current_frame_ = false;
};

/// True where `input` starts with a current-format frame that ends before the
/// end of its last block: in its header, a block header or a block. The system
/// library's one-shot decoder then reads the frame until it reaches the cut,
/// and fails there with ZSTD_error_srcSize_wrong unless a block before the cut
/// fails first. A frame whose blocks are all there, cut in its checksum, fails
/// otherwise (a wrong checksum, or a wrong content size before that).
[[nodiscard]] bool cut_inside_blocks(std::span<const std::uint8_t> input) noexcept {
    constexpr std::size_t BLOCK_HEADER_SIZE = 3;
    ZSTD_frameHeader header{};
    const std::size_t needed = ZSTD_getFrameHeader(&header, input.data(), input.size());
    if (ZSTD_isError(needed) != 0U || header.frameType != ZSTD_frame) {
        return false;
    }
    if (needed != 0) {
        return true;  // cut in the frame header
    }
    std::size_t position = header.headerSize;
    for (;;) {
        if (input.size() - position < BLOCK_HEADER_SIZE) {
            return true;
        }
        const std::uint32_t block = input[position] | (std::uint32_t{input[position + 1]} << 8U) |
                                    (std::uint32_t{input[position + 2]} << 16U);
        const std::uint32_t type = (block >> 1U) & 3U;
        if (type == 3) {
            return false;  // a reserved block type fails before the cut
        }
        const std::size_t stored = type == 1 ? 1 : block >> 3U;  // a run-length block stores one byte
        position += BLOCK_HEADER_SIZE;
        if (input.size() - position < stored) {
            return true;
        }
        position += stored;
        if ((block & 1U) != 0) {
            return false;  // the last block is whole
        }
    }
}

/// Adds the bounds of the frames of a payload, walked as FrameWalker walks them.
[[nodiscard]] std::optional<std::uint64_t> total_bound(std::span<const std::uint8_t> input) noexcept {
    std::uint64_t total = 0;
    while (input.size() >= FRAME_START_SIZE) {
        const FrameInfo frame = classify_frame(input);
        if (!frame.compressed_size || frame.bound == ZSTD_CONTENTSIZE_ERROR) {
            return std::nullopt;
        }
        input = input.subspan(*frame.compressed_size);
        total = frame.bound > UINT64_MAX - total ? UINT64_MAX : total + frame.bound;
    }
    if (!input.empty()) {
        return std::nullopt;
    }
    return total;
}

}  // namespace

PackageError zstd_error(ZSTD_ErrorCode code) { return PackageError::Io{ZSTD_getErrorString(code)}; }

std::expected<Bytes, PackageError> reserve_output(std::uint64_t capacity) {
    const auto cannot_reserve = [] { return std::unexpected(PackageError::Io{"declared size cannot be reserved"}); };
    if (capacity > SIZE_MAX) {
        return cannot_reserve();
    }
    const auto size = static_cast<std::size_t>(capacity);
    Bytes bytes;
    try {
        bytes.reserve(std::max<std::size_t>(size, 1));
        bytes.resize_for_overwrite(size);  // the frames write what is kept
    } catch (const std::bad_alloc&) {
        return cannot_reserve();
    } catch (const std::length_error&) {
        return cannot_reserve();
    }
    return bytes;
}

void ZstdDecoder::ContextDeleter::operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }

std::expected<ZstdDecoder, ZSTD_ErrorCode> ZstdDecoder::create() {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) {
        return std::unexpected(ZSTD_error_memory_allocation);
    }
    return ZstdDecoder(context);
}

std::expected<void, ZSTD_ErrorCode> ZstdDecoder::decode(std::span<const std::uint8_t> payload, Bytes& output) {
    FrameWalker walker(*context_, payload, std::span(output.data(), output.size()));
    const auto produced = walker.decode_all();
    if (!produced) {
        return std::unexpected(produced.error());
    }
    output.resize(*produced);
    return {};
}

// Each frame is handed to the stream decoder with exactly its own bytes, as
// decode() hands it to ZSTD_decompressDCtx, and must end exactly there. The
// stream decoder refuses windows past its limit (128 MiB) that the one-shot
// decoder accepts: those fail here, and decode() decides them.
//
// A current frame that cannot be sized goes to ZSTD_decompressDCtx with the
// rest of the payload; where it is cut inside its blocks, the stream decoder
// is given the same bytes, and a stream that decodes them all within the
// limit and wants more has found the cut where the one-shot decoder finds it:
// the blocks that both decode before it do not fail in one and not the other,
// as for any frame that streams to its end. Such a payload, a stream cut
// short, fails without holding what it decodes to.
std::expected<std::uint64_t, ZstdDecoder::StreamEnd> ZstdDecoder::stream(
    std::span<const std::uint8_t> payload, std::uint64_t limit,
    const std::function<void(std::span<const std::uint8_t>)>& sink) {
    if (!piece_) {
        piece_ = std::make_unique_for_overwrite<std::uint8_t[]>(STREAM_PIECE);
    }
    ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_and_parameters);
    std::uint64_t produced = 0;
    while (payload.size() >= FRAME_START_SIZE) {
        const FrameInfo frame = classify_frame(payload);
        const std::uint32_t magic = read_le32(payload);
        const bool skippable = (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
        const bool cut = !frame.compressed_size && magic == ZSTD_MAGICNUMBER && cut_inside_blocks(payload);
        if (frame.legacy != nullptr || !(frame.compressed_size || cut) || !(frame.current_format || skippable)) {
            return std::unexpected(StreamEnd::Other);
        }
        const std::size_t frame_size = cut ? payload.size() : *frame.compressed_size;
        ZSTD_inBuffer input{payload.data(), frame_size, 0};
        for (;;) {
            ZSTD_outBuffer output{piece_.get(), STREAM_PIECE, 0};
            const std::size_t left = ZSTD_decompressStream(context_.get(), &output, &input);
            if (ZSTD_isError(left) != 0U) {
                return std::unexpected(StreamEnd::Other);
            }
            if (output.pos > limit - produced) {
                return std::unexpected(StreamEnd::OutOfRoom);
            }
            produced += output.pos;
            if (output.pos != 0) {
                sink(std::span<const std::uint8_t>(piece_.get(), output.pos));
            }
            if (left == 0) {
                break;  // the frame is complete
            }
            if (input.pos == input.size && output.pos < output.size) {
                // The frame wants bytes past its end.
                return std::unexpected(cut ? StreamEnd::CutShort : StreamEnd::Other);
            }
        }
        if (cut || input.pos != input.size) {
            return std::unexpected(StreamEnd::Other);
        }
        payload = payload.subspan(frame_size);
    }
    if (!payload.empty()) {
        return std::unexpected(StreamEnd::Other);
    }
    return produced;
}

std::expected<Bytes, PackageError> decode_zstd(std::span<const std::uint8_t> payload, std::uint64_t capacity) {
    auto bytes = reserve_output(capacity);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto decoder = ZstdDecoder::create();
    if (!decoder) {
        return std::unexpected(zstd_error(decoder.error()));
    }
    if (auto decoded = decoder->decode(payload, *bytes); !decoded) {
        return std::unexpected(zstd_error(decoded.error()));
    }
    return std::move(*bytes);
}

std::optional<std::uint64_t> decoded_size_bound(std::span<const std::uint8_t> payload) noexcept {
    return total_bound(payload);
}

}  // namespace zel_package::detail
