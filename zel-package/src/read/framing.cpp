// Stream framing of an unpacked Cap'n Proto message:
//   - UInt32 (little-endian): number of segments minus one;
//   - UInt32 per segment: its size in words;
//   - four bytes of padding when the number of segments is even, so that the
//     table fills whole words (not examined);
//   - the segments' contents, back to back, in table order.
// Every check on the table happens here, before a byte of content is read:
// no segments (the count wraps), 512 or more segments, or a total beyond the
// traversal limit are refused without allocating for them.

#include "read/framing.hpp"
#include "support/little_endian.hpp"
#include "support/payload_blocks.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "zel_package/read.hpp"
#include "zel_package/bytes.hpp"

namespace zel_package::detail {
namespace {

constexpr std::uint32_t MAX_SEGMENTS = 512;

PackageError framing_error(std::string description) {
    return PackageError::Capnp{PackageError::Capnp::Kind::Failed, std::move(description)};
}


// Reads until `buffer` is full or the stream ends; returns the bytes read.
std::expected<std::size_t, PackageError> read_fully(ByteStream& input, std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = input.read_some(buffer.subspan(filled));
        if (!got) {
            return std::unexpected(framing_error(fmt::format("failed to read the stream: {}", got.error().message())));
        }
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    return filled;
}

std::expected<void, PackageError> read_exactly(ByteStream& input, std::span<std::byte> buffer,
                                               std::string_view where) {
    auto filled = read_fully(input, buffer);
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    if (*filled != buffer.size()) {
        return std::unexpected(framing_error(fmt::format("premature end of stream inside {}", where)));
    }
    return {};
}

std::expected<std::uint32_t, PackageError> read_segment_count(ByteStream& input) {
    std::array<std::byte, 4> first{};
    auto filled = read_fully(input, first);
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    if (*filled == 0) {
        return std::unexpected(framing_error("empty stream: no message to read"));
    }
    if (*filled != first.size()) {
        return std::unexpected(framing_error("premature end of stream inside the segment table"));
    }
    const std::uint32_t count = load_le32(first.data()) + 1;  // wraps to 0 on 0xFFFFFFFF
    if (count == 0 || count >= MAX_SEGMENTS) {
        return std::unexpected(framing_error(fmt::format("message has too many segments: {}", load_le32(first.data()) + std::uint64_t{1})));
    }
    return count;
}

}  // namespace

void WordsDeleter::operator()(capnp::word* words) const noexcept { detail::deallocate_bytes(words, bytes); }

FramedMessage::FramedMessage(MessageWords words,
                             kj::Array<kj::ArrayPtr<const capnp::word>> segments)
    : words_(std::move(words)),
      segments_(std::move(segments)),
      reader_(segments_, capnp::ReaderOptions{TRAVERSAL_LIMIT_WORDS, NESTING_LIMIT}) {}

std::expected<std::unique_ptr<FramedMessage>, PackageError> frame_message(ByteStream& input) {
    auto count = read_segment_count(input);
    if (!count) {
        return std::unexpected(std::move(count.error()));
    }

    // The sizes, plus the padding word half when the count is even.
    const std::size_t table_bytes = std::size_t{*count} * 4 + (*count % 2 == 0 ? 4 : 0);
    std::array<std::byte, MAX_SEGMENTS * 4> table{};
    if (auto read = read_exactly(input, std::span(table).first(table_bytes), "the segment table"); !read) {
        return std::unexpected(std::move(read.error()));
    }

    std::uint64_t total_words = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        total_words += load_le32(table.data() + std::size_t{i} * 4);
    }
    if (total_words > TRAVERSAL_LIMIT_WORDS) {
        return std::unexpected(framing_error(fmt::format(
            "message is too large: {} words, above the traversal limit of {} words", total_words,
            TRAVERSAL_LIMIT_WORDS)));
    }

    // All segments in one buffer, read in one pass: they stand back to back in
    // the stream as they will in memory. The buffer is not zero-filled before
    // the read, and a large one is backed by huge pages, its tail too: the
    // buffer lives only while the message is converted, and a tail of 4 KiB
    // pages took up to 511 page faults (480 of the 915 of a read of the 64 MiB
    // records package).
    const std::size_t buffer_bytes = total_words * sizeof(capnp::word);
    const std::size_t mapped_bytes =
        buffer_bytes >= HUGE_PAGE_SIZE ? (buffer_bytes + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1) : buffer_bytes;
    MessageWords words(static_cast<capnp::word*>(allocate_bytes(mapped_bytes)), WordsDeleter{mapped_bytes});
    auto as_bytes = std::span(reinterpret_cast<std::byte*>(words.get()), total_words * sizeof(capnp::word));
    if (auto read = read_exactly(input, as_bytes, "a segment"); !read) {
        return std::unexpected(std::move(read.error()));
    }

    auto segments = kj::heapArray<kj::ArrayPtr<const capnp::word>>(*count);
    const capnp::word* next = words.get();
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t size = load_le32(table.data() + std::size_t{i} * 4);
        segments[i] = kj::arrayPtr(next, size);
        next += size;
    }
    return std::make_unique<FramedMessage>(std::move(words), std::move(segments));
}

}  // namespace zel_package::detail
