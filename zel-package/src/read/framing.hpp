#pragma once
// Framing of one unpacked Cap'n Proto message from a byte stream.

#include <capnp/message.h>

#include <expected>
#include <memory>

#include "zel_package/byte_stream.hpp"
#include "zel_package/error.hpp"

namespace zel_package::detail {

/// A framed message: its segments in one word-aligned buffer, and the reader over them.
/// Word storage for a message, from the same allocator as decoded payloads.
struct WordsDeleter {
    std::size_t bytes = 0;
    void operator()(capnp::word* words) const noexcept;
};
using MessageWords = std::unique_ptr<capnp::word[], WordsDeleter>;

class FramedMessage {
public:
    FramedMessage(MessageWords words, kj::Array<kj::ArrayPtr<const capnp::word>> segments);
    FramedMessage(const FramedMessage&) = delete;
    FramedMessage& operator=(const FramedMessage&) = delete;

    [[nodiscard]] capnp::MessageReader& reader() noexcept { return reader_; }
    /// Bytes of the buffer that holds the message's segments.
    [[nodiscard]] std::size_t size() const noexcept { return words_.get_deleter().bytes; }

private:
    MessageWords words_;
    kj::Array<kj::ArrayPtr<const capnp::word>> segments_;
    capnp::SegmentArrayMessageReader reader_;
};

/// Reads one message from `input` under the fixed limits. Bytes after the last
/// segment are never read.
[[nodiscard]] std::expected<std::unique_ptr<FramedMessage>, PackageError> frame_message(ByteStream& input);

}  // namespace zel_package::detail
