/*
 * Builds zstd frames byte by byte for tests, in the old 0.1 to 0.7 layouts and in the current one,
 * and returns each as an owned byte vector. The legacy builders share one path: a frame header
 * chosen by format, then blocks that each get a 3-byte header, then an empty end block. Current
 * frames instead mark their last block with a bit in its header, and are either compressed by
 * libzstd or laid out by hand. The builders keep no state between calls, and the helpers only
 * append, so the order of calls is the order of bytes.
 */
#include "legacy_frames.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace zel_package::test {
namespace {

// Values of the 2-bit block type, which append_block_header puts in the top two bits of a header's
// first byte.
constexpr std::uint8_t COMPRESSED_BLOCK = 0;
constexpr std::uint8_t RAW_BLOCK = 1;
constexpr std::uint8_t END_BLOCK = 3;

void append_le32(Frame& frame, std::uint32_t value) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void append_be32(Frame& frame, std::uint32_t value) {
    // Counts down from 32 and shifts by 8 less, so the unsigned counter stops at 0 instead of
    // wrapping below it.
    for (unsigned shift = 32; shift > 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(value >> (shift - 8)));
    }
}

void append_block_header(Frame& frame, std::uint8_t type, std::size_t size) {
    // The size field has 19 bits, and the mask below would silently drop higher ones. A raw block
    // of 128 KiB (0x20000) gives 0x42 0x00 0x00.
    if (size >= (std::size_t{1} << 19U)) {
        throw std::invalid_argument("a block holds less than 512 KiB");
    }
    frame.push_back(static_cast<std::uint8_t>((static_cast<std::size_t>(type) << 6U) | ((size >> 16U) & 7U)));
    frame.push_back(static_cast<std::uint8_t>(size >> 8U));
    frame.push_back(static_cast<std::uint8_t>(size));
}

// Headers carry no content size and a window of the smallest size each format
// allows: raw blocks do not look at either.
void append_frame_header(Frame& frame, LegacyFormat format) {
    const auto minor = static_cast<std::uint32_t>(format);
    if (format == LegacyFormat::V01) {
        append_be32(frame, 0xFD2FB51EU);  // 0.1 wrote its magic number big-endian
        return;
    }
    // 0.5, for example, gives 0xFD2FB525, stored as 25 B5 2F FD.
    append_le32(frame, 0xFD2FB520U + minor);
    if (format == LegacyFormat::V02 || format == LegacyFormat::V03) {
        return;  // the magic number is the whole header
    }
    frame.push_back(0x00);  // 0.4 to 0.6: window log and reserved bits; 0.7: no dictionary, checksum or size
    if (format == LegacyFormat::V07) {
        frame.push_back(0x00);  // window descriptor
    }
}

// Lets a unique_ptr release the context on every way out of current_frame, its throws included.
struct CContextDeleter {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

}  // namespace

std::string_view name_of(LegacyFormat format) {
    static constexpr std::string_view NAMES[] = {"v0.1", "v0.2", "v0.3", "v0.4", "v0.5", "v0.6", "v0.7"};
    // The enum starts at 1, the array at 0. The format must be one of the seven declared values,
    // as the index is not checked.
    return NAMES[static_cast<std::size_t>(format) - 1];
}

Frame legacy_raw_frame(LegacyFormat format, std::span<const std::uint8_t> content, std::size_t block_size) {
    Frame frame;
    append_frame_header(frame, format);
    // The offset advances by block_size, which must therefore not be 0. Ten bytes in blocks of 4
    // give blocks of 4, 4 and 2.
    for (std::size_t offset = 0; offset < content.size(); offset += block_size) {
        const auto block = content.subspan(offset, std::min(block_size, content.size() - offset));
        append_block_header(frame, RAW_BLOCK, block.size());
        frame.insert(frame.end(), block.begin(), block.end());
    }
    append_block_header(frame, END_BLOCK, 0);
    return frame;
}

Frame corrupt_v01_frame_with_offset_zero() {
    Frame frame;
    append_frame_header(frame, LegacyFormat::V01);
    // Built apart from the frame because its size, 12 bytes here, goes into the header before it.
    const Frame block = {
        0x40, 0x00, 0x01, 'A',  // literals: a raw block of one byte
        0x01, 0x00,             // one sequence
        0xA8, 0x00,             // three RLE tables, no dumps
        0x01, 0x00, 0x04,       // literal length 1, offset code 0, match length code 4
        0x01,                   // the bit stream: its end mark alone
    };
    append_block_header(frame, COMPRESSED_BLOCK, block.size());
    frame.insert(frame.end(), block.begin(), block.end());
    append_block_header(frame, END_BLOCK, 0);
    return frame;
}

Frame skippable_frame(std::span<const std::uint8_t> content, std::uint8_t variant) {
    Frame frame;
    // Only the low four bits of the variant count, which keeps the magic number within the 16
    // skippable ones: 17 acts as 1.
    append_le32(frame, ZSTD_MAGIC_SKIPPABLE_START + (variant & 0x0FU));
    append_le32(frame, static_cast<std::uint32_t>(content.size()));
    frame.insert(frame.end(), content.begin(), content.end());
    return frame;
}

Frame current_frame(std::span<const std::uint8_t> content, bool with_checksum) {
    const std::unique_ptr<ZSTD_CCtx, CContextDeleter> context(ZSTD_createCCtx());
    if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, with_checksum ? 1 : 0))) {
        throw std::runtime_error("cannot set up a zstd compression context");
    }
    // Room for the worst case, so that compression cannot fail for lack of space; the resize below
    // trims the rest.
    Frame frame(ZSTD_compressBound(content.size()));
    const std::size_t size =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), content.data(), content.size());
    // Errors come back as size_t values too, so this check must precede the resize.
    if (ZSTD_isError(size)) {
        throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
    }
    frame.resize(size);
    return frame;
}

Frame current_raw_frame(std::span<const std::uint8_t> content, std::size_t block_size) {
    constexpr std::size_t TWO_BYTE_SIZE_OFFSET = 256;  // a 2-byte content size field counts from 256
    Frame frame;
    append_le32(frame, ZSTD_MAGICNUMBER);
    if (content.size() < TWO_BYTE_SIZE_OFFSET) {
        frame.push_back(0x20);  // single segment, 1-byte content size
        frame.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        // 300 bytes are stored as 44, that is 2C 00. The largest content is 65535 + 256 = 65791
        // bytes.
        const std::size_t stored = content.size() - TWO_BYTE_SIZE_OFFSET;
        if (stored > 0xFFFFU) {
            throw std::invalid_argument("content too large for a 2-byte size field");
        }
        frame.push_back(0x60);  // single segment, 2-byte content size
        frame.push_back(static_cast<std::uint8_t>(stored));
        frame.push_back(static_cast<std::uint8_t>(stored >> 8U));
    }
    std::size_t offset = 0;
    // Runs at least once, so empty content still gets a last block, of size 0.
    do {
        const std::size_t size = std::min(block_size, content.size() - offset);
        const bool last = offset + size == content.size();
        // Block header, 3 bytes little-endian: last-block bit, 2-bit type (0: raw), 21-bit size.
        const std::size_t header = (size << 3U) | (last ? 1U : 0U);
        // 300 bytes in blocks of 200 give 40 06 00 (200 << 3), then 21 03 00 (100 << 3, plus the
        // last-block bit). The content limit above keeps the size well within 21 bits.
        frame.push_back(static_cast<std::uint8_t>(header));
        frame.push_back(static_cast<std::uint8_t>(header >> 8U));
        frame.push_back(static_cast<std::uint8_t>(header >> 16U));
        frame.insert(frame.end(), content.begin() + static_cast<std::ptrdiff_t>(offset),
                     content.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;
    } while (offset < content.size());
    return frame;
}

// Iterators do not convert to bytes, so the braces pick the vector's range constructor.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Frame concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Frame joined;
    for (const auto part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

}  // namespace zel_package::test
