// Stream framing: the segment table rules, limits checked before any segment
// is read, every truncation of a valid message, and bytes after the message.

#include <gtest/gtest.h>

#include <cstring>

#include "read/framing.hpp"
#include "package_builder.hpp"

namespace zel_package {
namespace {

using testing::build_package;
using testing::read_bytes;
using testing::sample_spec;

// A stream over bytes that records how far it was read and whether it was released.
class WatchedStream final : public ByteStream {
public:
    // The stream is handed over to Application::read and destroyed there, so the count and the
    // flag live in the test and are reached by pointer. They and the viewed bytes must outlive the
    // stream.
    WatchedStream(std::span<const std::byte> bytes, std::size_t* consumed, bool* released)
        : rest_(bytes), consumed_(consumed), released_(released) {}
    ~WatchedStream() override { *released_ = true; }
    // Gives as much as the buffer holds, so consumed shows how much the reader really asked for.
    // Once the bytes run out it returns 0, which marks the end of the stream.
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
        const std::size_t count = std::min(buffer.size(), rest_.size());
        std::copy_n(rest_.begin(), count, buffer.begin());
        rest_ = rest_.subspan(count);
        *consumed_ += count;
        return count;
    }

private:
    std::span<const std::byte> rest_;
    std::size_t* consumed_;
    bool* released_;
};

class FailingStream final : public ByteStream {
public:
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte>) override {
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
};

// Builds the little-endian 32-bit values of a segment table, lowest byte first: 4'194'304 is
// 0x00400000 and becomes 00 00 40 00.
std::vector<std::byte> words_le(std::initializer_list<std::uint32_t> values) {
    std::vector<std::byte> out;
    for (std::uint32_t value : values) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::byte>(value >> (8 * i)));
        }
    }
    return out;
}

// Checks the kind of error only, so tests that care about the cause must also look at the
// diagnostic.
bool is_capnp(const std::expected<Application, PackageError>& result) {
    return !result && result.error().is<PackageError::Capnp>();
}

TEST(Framing, RejectsEmptyAndBrokenSegmentTables) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
    };
    // The table is the segment count minus one, then each segment's size in words, padded to 8
    // bytes. So {1, 4} announces two segments but gives one size, {1, 1, 1} is 12 bytes and lacks
    // its padding, 511 means 512 segments, and 0xFFFFFFFF plus one wraps to 0 in 32 bits.
    const Case cases[] = {
        {"empty stream", {}},
        {"stream ends inside the first word", {std::byte{0}, std::byte{0}}},
        {"stream ends inside the sizes", words_le({1, 4})},
        {"stream ends inside the padding", words_le({1, 1, 1})},
        {"512 segments", words_le({511})},
        {"count wraps to zero", words_le({0xFFFFFFFF})},
        {"first segment shorter than announced", words_le({0, 2, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_capnp(read_bytes(c.bytes)));
    }
}

TEST(Framing, EveryTruncationOfAValidMessageIsACapnpError) {
    const auto bytes = build_package(sample_spec());
    // Without this check the loop would prove nothing, since prefixes of a broken message fail
    // anyway.
    ASSERT_TRUE(read_bytes(bytes));
    // Starts at the empty prefix and stops one byte short of the whole message.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const std::vector<std::byte> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_TRUE(is_capnp(read_bytes(prefix))) << "prefix of " << length << " bytes";
    }
}

TEST(Framing, BytesAfterTheMessageAreNeverRead) {
    const auto message = build_package(sample_spec());
    auto bytes = message;
    bytes.resize(bytes.size() + 100, std::byte{0xAB});
    std::size_t consumed = 0;
    bool released = false;
    const auto app = Application::read(std::make_unique<WatchedStream>(bytes, &consumed, &released));
    ASSERT_TRUE(app) << app.error().diagnostic();
    // The stream would have handed over the extra bytes on request, so equality shows that the
    // reader never asked past the message.
    EXPECT_EQ(consumed, message.size());
    EXPECT_TRUE(released);
}

TEST(Framing, OversizedTotalIsRejectedBeforeAnySegmentIsRead) {
    // Two segments whose sizes add up to one word over the traversal limit.
    const auto table = words_le({1, 4'194'304, 4'194'305, 0});
    std::size_t consumed = 0;
    bool released = false;
    const auto app = Application::read(std::make_unique<WatchedStream>(table, &consumed, &released));
    ASSERT_TRUE(is_capnp(app));
    // The stream ends right after the table, so trying to read the segments would fail as well.
    // The text tells the size check from a premature end.
    EXPECT_NE(app.error().diagnostic().find("too large"), std::string::npos) << app.error().diagnostic();
    EXPECT_EQ(consumed, table.size());
    EXPECT_TRUE(released);
}

TEST(Framing, TotalOfExactlyTheTraversalLimitPassesFraming) {
    // A zero root pointer reads as an all-zero Application, whose header is
    // then refused: the error comes from after framing.
    auto bytes = words_le({0, static_cast<std::uint32_t>(TRAVERSAL_LIMIT_WORDS)});
    // A word is 8 bytes, and resize fills the new ones with zero, which makes the root pointer
    // null.
    bytes.resize(bytes.size() + TRAVERSAL_LIMIT_WORDS * 8);
    EXPECT_EQ(read_bytes(bytes), std::unexpected(invalid("incompatible package header")));
}

TEST(Framing, ReadsMessagesOfManySegments) {
    // A first segment of one word forces every object into segments of its own.
    capnp::MallocMessageBuilder message(1, capnp::AllocationStrategy::FIXED_SIZE);
    const auto spec = sample_spec();
    testing::fill_application(message.initRoot<wire::Application>(), spec);
    // Makes sure the message really is spread out; otherwise the test would pass without following
    // pointers between segments.
    ASSERT_GT(message.getSegmentsForOutput().size(), 2U);
    const auto app = read_bytes(testing::frame(message));
    ASSERT_TRUE(app) << app.error().diagnostic();
    EXPECT_EQ(*app, testing::expected_application(spec));
}

TEST(Framing, AcceptsTheLargestSegmentCount) {
    // 511 segments: the root in the first, the rest empty.
    capnp::MallocMessageBuilder message;
    testing::fill_application(message.initRoot<wire::Application>(), sample_spec());
    // Relies on the sample fitting in the builder's first segment. Objects in a second one would
    // be lost, because the other 510 segments are declared empty.
    const auto segment = message.getSegmentsForOutput()[0];
    // 510 stands for 511 segments. The count and 511 sizes make 512 values of 4 bytes, an even
    // number, so the table needs no padding.
    std::vector<std::byte> bytes = words_le({510, static_cast<std::uint32_t>(segment.size())});
    for (int i = 1; i < 511; ++i) {
        const auto size = words_le({0});
        bytes.insert(bytes.end(), size.begin(), size.end());
    }
    const auto* content = reinterpret_cast<const std::byte*>(segment.begin());
    bytes.insert(bytes.end(), content, content + segment.size() * 8);
    const auto app = read_bytes(bytes);
    EXPECT_TRUE(app) << app.error().diagnostic();
}

TEST(Framing, AStreamReadErrorIsACapnpErrorAndTheStreamIsReleased) {
    EXPECT_TRUE(is_capnp(Application::read(std::make_unique<FailingStream>())));
    std::size_t consumed = 0;
    bool released = false;
    // An empty stream fails at the first read, and unlike FailingStream it can report its release.
    EXPECT_TRUE(is_capnp(Application::read(std::make_unique<WatchedStream>(std::span<const std::byte>{}, &consumed, &released))));
    EXPECT_TRUE(released);
}

TEST(Framing, ARootThatIsNotAStructIsACapnpError) {
    // Root pointer is a list pointer.
    const auto bytes = words_le({0, 2, 0x00000001, 0x00000000, 0, 0});
    EXPECT_TRUE(is_capnp(read_bytes(bytes)));
}

}  // namespace
}  // namespace zel_package
