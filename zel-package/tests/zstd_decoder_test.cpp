// decode_zstd walks a payload frame by frame, sending the formats 0.1 to 0.4 to
// decoders of their own and everything else to the system libzstd. It must do
// what one ZSTD_decompressDCtx call over the whole payload does in a libzstd
// that decodes every legacy format: that build is the reference here.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "legacy_frames.hpp"
#include "codec/zstd_decoder.hpp"
#include "zstd_reference.h"

#if defined(__SANITIZE_ADDRESS__)
// An allocation larger than the address space must fail as it does without
// the sanitizer, so that the test of unreservable capacities can run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace zel_package::test {
namespace {

using detail::decode_zstd;
using detail::ZstdDecoder;

constexpr std::string_view UNKNOWN_FRAME = "Unknown frame descriptor";
constexpr std::string_view WRONG_SOURCE_SIZE = "Src size is incorrect";
constexpr std::string_view DESTINATION_TOO_SMALL = "Destination buffer is too small";

/// What decoding a payload gave: the bytes, or the name of the error.
struct Outcome {
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty on success

    bool operator==(const Outcome&) const = default;

    friend void PrintTo(const Outcome& outcome, std::ostream* out) {
        if (!outcome.error.empty()) {
            *out << "error \"" << outcome.error << '"';
        } else {
            *out << outcome.bytes.size() << " bytes \"" << std::string(outcome.bytes.begin(), outcome.bytes.end())
                 << '"';
        }
    }
};

Outcome success(std::span<const std::uint8_t> bytes) { return {{bytes.begin(), bytes.end()}, {}}; }
Outcome failure(std::string_view error) { return {{}, std::string(error)}; }

// The stream decoder, which a read that keeps no bytes uses, decides only
// decodes that succeed within the capacity, and must then give the same bytes,
// and payloads cut short, which decode() must fail with a wrong source size;
// every other payload it must leave to decode().
void expect_stream_agrees(std::span<const std::uint8_t> payload, std::uint64_t capacity,
                          const std::expected<Bytes, PackageError>& decoded) {
    auto decoder = ZstdDecoder::create();
    ASSERT_TRUE(decoder);
    std::vector<std::uint8_t> streamed;
    const auto size = decoder->stream(payload, capacity, [&](std::span<const std::uint8_t> piece) {
        EXPECT_LE(piece.size(), ZstdDecoder::STREAM_PIECE);
        streamed.insert(streamed.end(), piece.begin(), piece.end());
    });
    if (size) {
        ASSERT_TRUE(decoded) << "the stream decided a decode that fails: " << decoded.error().diagnostic();
        EXPECT_EQ(*size, streamed.size());
        EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), decoded->begin(), decoded->end()));
    } else if (size.error() == ZstdDecoder::StreamEnd::CutShort) {
        ASSERT_FALSE(decoded) << "the stream found a cut in a payload that decodes";
        EXPECT_EQ(decoded.error().diagnostic(), detail::zstd_error(ZSTD_error_srcSize_wrong).diagnostic());
    }
}

Outcome walker_outcome(std::span<const std::uint8_t> payload, std::uint64_t capacity) {
    const auto decoded = decode_zstd(payload, capacity);
    expect_stream_agrees(payload, capacity, decoded);
    if (decoded) {
        return success(*decoded);
    }
    if (const auto* io = std::get_if<PackageError::Io>(&decoded.error().value)) {
        return failure(io->message);
    }
    return failure("not an Io error: " + decoded.error().diagnostic());
}

Outcome reference_outcome(std::span<const std::uint8_t> payload, std::size_t capacity) {
    std::vector<std::uint8_t> out(std::max<std::size_t>(capacity, 1));
    const std::size_t result = zstd_reference_decompress(out.data(), capacity, payload.data(), payload.size());
    if (zstd_reference_is_error(result) != 0U) {
        return failure(zstd_reference_error_name(result));
    }
    out.resize(result);
    return success(out);
}

/// One ZSTD_decompressDCtx call of the system library alone.
Outcome system_outcome(std::span<const std::uint8_t> payload, std::size_t capacity) {
    std::vector<std::uint8_t> out(std::max<std::size_t>(capacity, 1));
    ZSTD_DCtx* context = ZSTD_createDCtx();
    const std::size_t result = ZSTD_decompressDCtx(context, out.data(), capacity, payload.data(), payload.size());
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(result) != 0U) {
        return failure(ZSTD_getErrorName(result));
    }
    out.resize(result);
    return success(out);
}

/// Size of everything a payload decodes to, or 0 when it does not decode.
std::size_t decoded_size(std::span<const std::uint8_t> payload) {
    return reference_outcome(payload, std::size_t{1} << 20U).bytes.size();
}

/// The content of the frame of `format` in the tables: different for each
/// format, so that a frame decoded twice, dropped or swapped shows.
std::vector<std::uint8_t> content_of(LegacyFormat format) {
    return bytes_of("content of a " + std::string(name_of(format)) + " frame");
}

std::vector<std::uint8_t> sized_content(std::size_t size) {
    std::vector<std::uint8_t> content(size);
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<std::uint8_t>('a' + (i * 7U) % 26U);
    }
    return content;
}

// Bytes that are no frame: neither legacy, nor skippable, nor current magic.
const std::vector<std::uint8_t> GARBAGE = bytes_of("not a zstd frame");
// Too few bytes for zstd to read a frame header and a block header from.
const std::vector<std::uint8_t> SHORT_GARBAGE = bytes_of("short!");
// Too few bytes for zstd to look for a frame at all.
const std::vector<std::uint8_t> TAIL = bytes_of("end");

Frame legacy(LegacyFormat format) { return legacy_raw_frame(format, content_of(format)); }
Frame current() { return current_frame(bytes_of("content of a current frame, content of a current frame")); }
Frame current_with_checksum() { return current_frame(bytes_of("content of a checksummed current frame"), true); }
Frame skippable() { return skippable_frame(bytes_of("user data")); }
Frame without_last_byte(Frame frame) {
    frame.pop_back();
    return frame;
}
Frame first_bytes(Frame frame, std::size_t count) {
    frame.resize(count);
    return frame;
}

struct PayloadCase {
    std::string name;
    Frame payload;
    // Without it the test listing would print the object's raw bytes,
    // uninitialised ones within the string and vector included.
    friend void PrintTo(const PayloadCase& tested, std::ostream* out) { *out << tested.name; }
};

void add_cases_for_frame(std::vector<PayloadCase>& cases, const std::string& name, const Frame& frame) {
    cases.push_back({name, frame});
    cases.push_back({name + "_then_garbage", concat({frame, GARBAGE})});
    cases.push_back({name + "_then_short_garbage", concat({frame, SHORT_GARBAGE})});
    cases.push_back({name + "_then_tail", concat({frame, TAIL})});
    cases.push_back({name + "_truncated", without_last_byte(frame)});
    cases.push_back({name + "_twice", concat({frame, frame})});
}

std::vector<PayloadCase> differential_cases() {
    std::vector<PayloadCase> cases;
    for (const LegacyFormat format : ALL_LEGACY_FORMATS) {
        const std::string tag = "v0" + std::to_string(static_cast<int>(format));
        add_cases_for_frame(cases, tag, legacy(format));
        cases.push_back({tag + "_empty", legacy_raw_frame(format, {})});
        cases.push_back({tag + "_three_blocks", legacy_raw_frame(format, sized_content(300), 100)});
        cases.push_back({tag + "_magic_only", first_bytes(legacy(format), 5)});
    }
    add_cases_for_frame(cases, "current", current());
    add_cases_for_frame(cases, "current_checksum", current_with_checksum());
    add_cases_for_frame(cases, "current_raw_blocks", current_raw_frame(sized_content(300), 100));
    cases.push_back({"current_compressed", current_frame(sized_content(4000))});
    cases.push_back({"current_empty", current_frame({})});
    add_cases_for_frame(cases, "skippable", skippable());
    cases.push_back({"skippable_empty", skippable_frame({})});
    cases.push_back({"skippable_last_variant", skippable_frame(bytes_of("data"), 15)});
    cases.push_back({"skippable_longer_than_payload", without_last_byte(skippable())});
    cases.push_back({"skippable_header_cut", first_bytes(skippable(), 6)});

    // Which frames came before decides how garbage is reported: only a
    // decoded current-format frame turns it into a wrong source size.
    cases.push_back({"current_legacy_then_garbage", concat({current(), legacy(LegacyFormat::V01), GARBAGE})});
    cases.push_back({"current_v05_then_garbage", concat({current(), legacy(LegacyFormat::V05), GARBAGE})});
    cases.push_back({"current_skippable_then_garbage", concat({current(), skippable(), GARBAGE})});
    cases.push_back({"legacy_skippable_then_garbage",
                     concat({legacy(LegacyFormat::V04), skippable(), legacy(LegacyFormat::V07), GARBAGE})});
    cases.push_back({"every_kind", concat({legacy(LegacyFormat::V01), current(), legacy(LegacyFormat::V02),
                                           skippable(), legacy(LegacyFormat::V03), legacy(LegacyFormat::V04),
                                           legacy(LegacyFormat::V05), legacy(LegacyFormat::V06),
                                           legacy(LegacyFormat::V07), current_with_checksum()})});
    cases.push_back({"legacy_after_bad_current", concat({without_last_byte(current()), legacy(LegacyFormat::V01)})});

    cases.push_back({"empty", {}});
    cases.push_back({"garbage", GARBAGE});
    cases.push_back({"short_garbage", SHORT_GARBAGE});
    cases.push_back({"four_bytes", bytes_of("four")});
    return cases;
}

/// The capacities each payload is decoded with: none, one byte short of what
/// it decodes to, exactly that, and more.
std::vector<std::size_t> capacities_for(std::span<const std::uint8_t> payload) {
    const std::size_t exact = decoded_size(payload);
    std::vector<std::size_t> capacities{0, exact, exact + 100};
    if (exact > 0) {
        capacities.push_back(exact - 1);
    }
    return capacities;
}

class WalkerMatchesReference : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(WalkerMatchesReference, AtEveryCapacity) {
    const Frame& payload = GetParam().payload;
    for (const std::size_t capacity : capacities_for(payload)) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        EXPECT_EQ(walker_outcome(payload, capacity), reference_outcome(payload, capacity));
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, WalkerMatchesReference, ::testing::ValuesIn(differential_cases()),
                         [](const ::testing::TestParamInfo<PayloadCase>& tested) { return tested.param.name; });

// Every prefix of a payload of every kind of frame: frames cut anywhere, in
// their header, a block header, a block or a checksum, and short tails.
TEST(WalkerMatchesReferenceOnPrefixes, OfAPayloadOfEveryKind) {
    const Frame payload = concat({legacy(LegacyFormat::V01), current_with_checksum(), legacy(LegacyFormat::V02),
                                  current_raw_frame(sized_content(300), 100),
                                  skippable(), legacy(LegacyFormat::V03), legacy(LegacyFormat::V04),
                                  legacy(LegacyFormat::V05), legacy(LegacyFormat::V06), legacy(LegacyFormat::V07),
                                  current_frame(sized_content(4000), true)});
    const std::size_t capacity = decoded_size(payload);
    for (std::size_t length = 0; length <= payload.size(); ++length) {
        const auto prefix = std::span(payload).first(length);
        ASSERT_EQ(walker_outcome(prefix, capacity), reference_outcome(prefix, capacity)) << "prefix of " << length;
    }
}

/// `payload` with one byte changed, for every byte and several bit patterns.
template <class Check>
void for_each_corruption(const Frame& payload, Check check) {
    for (std::size_t position = 0; position < payload.size(); ++position) {
        for (const std::uint8_t flip : std::array<std::uint8_t, 5>{0x01, 0x08, 0x40, 0x80, 0xFF}) {
            Frame corrupted = payload;
            corrupted[position] ^= flip;
            check(corrupted, "byte " + std::to_string(position) + " xor " + std::to_string(flip));
        }
    }
}

// Single corrupted bytes anywhere: in magic numbers, frame headers, block
// types and sizes, skippable sizes. The decoders see block types their frames
// never had, which exercises their compressed-block paths. The current frame
// is made of raw blocks: see the next test for compressed ones.
TEST(WalkerMatchesReferenceOnCorruption, OfEveryByte) {
    const Frame payload = concat({legacy(LegacyFormat::V01), legacy(LegacyFormat::V02), legacy(LegacyFormat::V03),
                                  legacy(LegacyFormat::V04), current_raw_frame(sized_content(40), 16), skippable(),
                                  legacy(LegacyFormat::V05), legacy(LegacyFormat::V06), legacy(LegacyFormat::V07)});
    const std::size_t capacity = decoded_size(payload) + 64;
    for_each_corruption(payload, [&](const Frame& corrupted, const std::string& where) {
        ASSERT_EQ(walker_outcome(corrupted, capacity), reference_outcome(corrupted, capacity)) << where;
    });
}

// Current frames are decoded by the system library, which carries fixes for
// crafted input that the reference source lacks: on corrupt compressed blocks
// the two can name different errors (say a too small destination where the
// reference finds corruption). What the walker must match there is the
// system library itself.
TEST(WalkerMatchesSystemOnCorruption, OfACompressedCurrentFrame) {
    const Frame payload = current_frame(sized_content(600), true);
    for (const std::size_t capacity : {std::size_t{600}, std::size_t{4096}}) {
        for_each_corruption(payload, [&](const Frame& corrupted, const std::string& where) {
            ASSERT_EQ(walker_outcome(corrupted, capacity), system_outcome(corrupted, capacity))
                << where << ", capacity " << capacity;
        });
    }
}

class LegacyFormatDecoding : public ::testing::TestWithParam<LegacyFormat> {};

TEST_P(LegacyFormatDecoding, GivesTheFrameContent) {
    const auto content = content_of(GetParam());
    EXPECT_EQ(walker_outcome(legacy(GetParam()), content.size()), success(content));
    const auto long_content = sized_content(1000);
    EXPECT_EQ(walker_outcome(legacy_raw_frame(GetParam(), long_content, 300), long_content.size()),
              success(long_content));
}

// The reason for the walker: the system library knows the formats from 0.5 on.
TEST_P(LegacyFormatDecoding, NeedsTheWalkerBefore05) {
    const auto content = content_of(GetParam());
    const bool system_knows_format = GetParam() >= LegacyFormat::V05;
    EXPECT_EQ(system_outcome(legacy(GetParam()), content.size()),
              system_knows_format ? success(content) : failure(UNKNOWN_FRAME));
}

INSTANTIATE_TEST_SUITE_P(Formats, LegacyFormatDecoding, ::testing::ValuesIn(ALL_LEGACY_FORMATS),
                         [](const ::testing::TestParamInfo<LegacyFormat>& tested) {
                             return "v0" + std::to_string(static_cast<int>(tested.param));
                         });

// zstd's own names for what goes wrong, so that a reference built with the
// wrong options cannot make the comparisons pass.
TEST(DecodeZstdErrors, NameTheFaultAsZstdDoes) {
    const struct {
        const char* name;
        Frame payload;
        std::size_t capacity;
        std::string_view error;
    } cases[] = {
        {"garbage alone", GARBAGE, 64, UNKNOWN_FRAME},
        {"garbage after a legacy frame", concat({legacy(LegacyFormat::V01), GARBAGE}), 64, UNKNOWN_FRAME},
        {"garbage after a skippable frame", concat({skippable(), GARBAGE}), 64, UNKNOWN_FRAME},
        {"garbage after a current frame", concat({current(), GARBAGE}), 64, WRONG_SOURCE_SIZE},
        {"garbage after current then legacy", concat({current(), legacy(LegacyFormat::V02), GARBAGE}), 128,
         WRONG_SOURCE_SIZE},
        {"short tail after a legacy frame", concat({legacy(LegacyFormat::V04), TAIL}), 64, WRONG_SOURCE_SIZE},
        {"legacy frame one byte short", without_last_byte(legacy(LegacyFormat::V03)), 64, WRONG_SOURCE_SIZE},
        {"legacy frame into a buffer one byte short", legacy(LegacyFormat::V01),
         content_of(LegacyFormat::V01).size() - 1, DESTINATION_TOO_SMALL},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(walker_outcome(test.payload, test.capacity), failure(test.error)) << test.name;
    }
}

TEST(DecodeZstdOutput, KeepsItsOwnLengthBelowTheCapacity) {
    const auto content = content_of(LegacyFormat::V02);
    const auto decoded = decode_zstd(concat({skippable(), legacy(LegacyFormat::V02)}), content.size() + 1000);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(decoded->begin(), decoded->end()), content);
}

TEST(DecodeZstdOutput, FailsWhenTheCapacityCannotBeReserved) {
    for (const std::uint64_t capacity : {std::uint64_t{1} << 50U, UINT64_MAX}) {
        const auto decoded = decode_zstd(legacy(LegacyFormat::V01), capacity);
        ASSERT_FALSE(decoded.has_value()) << capacity;
        EXPECT_EQ(decoded.error(), PackageError(PackageError::Io{"declared size cannot be reserved"})) << capacity;
    }
}

// Found by reading the 0.1 decoder: a sequence that repeats the previous
// offset before there is one copies its match from offset 0, onto itself, and
// the frame reports 9 bytes decoded of which it wrote one. The result was what
// the buffer held before (valgrind flagged the digest of it). Legacy output is
// zeroed first, so decoding over any earlier contents gives the same bytes.
TEST(DecodeZstdOutput, RegressionACorruptV01FrameDecodesTheSameOverAnyEarlierBytes) {
    const Frame frame = corrupt_v01_frame_with_offset_zero();
    for (const std::uint8_t earlier : {std::uint8_t{0x00}, std::uint8_t{0xAA}, std::uint8_t{0x55}}) {
        auto decoder = detail::ZstdDecoder::create();
        ASSERT_TRUE(decoder);
        Bytes output(64);
        std::fill(output.begin(), output.end(), earlier);
        ASSERT_TRUE(decoder->decode(frame, output)) << int{earlier};
        EXPECT_EQ(std::vector<std::uint8_t>(output.begin(), output.end()),
                  (std::vector<std::uint8_t>{'A', 0, 0, 0, 0, 0, 0, 0, 0}))
            << int{earlier};
    }
}

// Whole frames and then a current frame cut inside its blocks: the stream
// decodes what comes before the cut, in pieces, and names the failure itself.
// A cut anywhere else, or a frame that fails before its cut, it leaves to
// decode() (the differential tests above hold both to decode()'s outcome).
TEST(StreamZstd, NamesAPayloadCutInsideItsLastFrame) {
    const Frame whole = concat({current_frame(sized_content(4000), true), current()});
    const Frame cut_frame = current_frame(sized_content(600));
    struct Case {
        const char* name;
        Frame payload;
        std::optional<ZstdDecoder::StreamEnd> end;
    };
    const Case cases[] = {
        {"cut in the frame header", concat({whole, first_bytes(cut_frame, 5)}), ZstdDecoder::StreamEnd::CutShort},
        {"cut in a block", concat({whole, without_last_byte(cut_frame)}), ZstdDecoder::StreamEnd::CutShort},
        {"cut in the checksum", concat({whole, without_last_byte(current_with_checksum())}),
         ZstdDecoder::StreamEnd::Other},
        {"a legacy frame cut short", concat({whole, without_last_byte(legacy(LegacyFormat::V05))}),
         ZstdDecoder::StreamEnd::Other},
        {"whole", whole, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = ZstdDecoder::create();
        ASSERT_TRUE(decoder);
        std::size_t streamed = 0;
        const auto size = decoder->stream(c.payload, std::uint64_t{1} << 20U,
                                          [&](std::span<const std::uint8_t> piece) { streamed += piece.size(); });
        if (c.end) {
            ASSERT_FALSE(size);
            EXPECT_EQ(size.error(), *c.end);
        } else {
            ASSERT_TRUE(size);
        }
        EXPECT_GE(streamed, 4000U);
        (void)walker_outcome(c.payload, std::size_t{1} << 20U);  // holds the stream to decode()'s outcome
    }
}

// One decoder serves payload after payload: a failed decode leaves nothing
// behind for the next one.
TEST(DecodeZstdOutput, OneDecoderDecodesPayloadsInTurn) {
    auto decoder = detail::ZstdDecoder::create();
    ASSERT_TRUE(decoder);
    const Frame payloads[] = {legacy(LegacyFormat::V03), GARBAGE, current(), legacy(LegacyFormat::V01)};
    for (const Frame& payload : payloads) {
        const Outcome expected = walker_outcome(payload, 4096);
        Bytes output(4096);
        const auto decoded = decoder->decode(payload, output);
        const Outcome outcome = decoded ? success(output) : failure(ZSTD_getErrorString(decoded.error()));
        EXPECT_EQ(outcome, expected);
    }
}

}  // namespace
}  // namespace zel_package::test
