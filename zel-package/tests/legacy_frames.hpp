#pragma once
// zstd frames for the decoder tests. No encoder writes the legacy formats any
// more, so their frames are built here from raw blocks, which every format has:
// a frame header, 3-byte block headers (2-bit type, 19-bit size, big-endian)
// and an end block. Current-format frames come from the system libzstd, or are
// made by hand from raw blocks where a test needs to know their every byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zel_package::test {

using Frame = std::vector<std::uint8_t>;

/// The legacy formats 0.1 to 0.7, by minor version.
enum class LegacyFormat : std::uint8_t { V01 = 1, V02, V03, V04, V05, V06, V07 };

/// All legacy formats, oldest first.
inline constexpr LegacyFormat ALL_LEGACY_FORMATS[] = {LegacyFormat::V01, LegacyFormat::V02, LegacyFormat::V03,
                                                      LegacyFormat::V04, LegacyFormat::V05, LegacyFormat::V06,
                                                      LegacyFormat::V07};

/// "v0.N", for test names and messages.
[[nodiscard]] std::string_view name_of(LegacyFormat format);

/// A frame of `format` holding `content` in raw blocks of at most `block_size`
/// bytes, then the end block. Empty content gives a frame of header and end block.
[[nodiscard]] Frame legacy_raw_frame(LegacyFormat format, std::span<const std::uint8_t> content,
                                     std::size_t block_size = std::size_t{128} << 10U);

/// A corrupt 0.1 frame that its decoder takes for 9 bytes: the literal 'A',
/// then a match of 8 bytes at offset 0, which the decoder copies onto itself.
/// One compressed block: a raw literals block of one byte, one sequence from
/// single-symbol (RLE) tables of literal length 1, offset code 0 (repeat the
/// previous offset, of which there is none yet) and match length 4 + 4.
[[nodiscard]] Frame corrupt_v01_frame_with_offset_zero();

/// A skippable frame: magic 0x184D2A50 + `variant` (0 to 15), the content
/// size as 4 bytes little-endian, then the content.
[[nodiscard]] Frame skippable_frame(std::span<const std::uint8_t> content, std::uint8_t variant = 0);

/// A current-format frame of `content` written by the system libzstd, with
/// the content size in its header and, if asked, a content checksum.
[[nodiscard]] Frame current_frame(std::span<const std::uint8_t> content, bool with_checksum = false);

/// A current-format frame of `content` in raw blocks of at most `block_size`
/// bytes, made by hand: single segment, content size in the header, no checksum.
/// Content of 256 bytes and more must fit the header's 2-byte size field.
[[nodiscard]] Frame current_raw_frame(std::span<const std::uint8_t> content,
                                      std::size_t block_size = std::size_t{128} << 10U);

/// The bytes of `text`, as frame content.
[[nodiscard]] std::vector<std::uint8_t> bytes_of(std::string_view text);

/// `parts` one after the other.
[[nodiscard]] Frame concat(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace zel_package::test
