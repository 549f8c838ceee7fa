#pragma once
// Test package builder: makes package bytes from model values through the
// generated builders, with hooks for wire-level faults (stored payloads,
// codec values, digests, header fields, raw pointer words).

#include <capnp/any.h>
#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "application.capnp.h"
#include "zel_package/application.hpp"

namespace zel_package::testing {

using ByteVector = std::vector<std::uint8_t>;

/// One wire blob: its decoded content and how it is stored.
struct WireBlob {
    ByteVector content;
    std::uint16_t codec = 0;                  ///< 0 raw, 1 zstd, anything else a fault
    std::optional<ByteVector> stored;         ///< payload as stored; default from content and codec
    std::optional<std::uint64_t> uncompressed_size;  ///< default: content size
    std::optional<ByteVector> sha256;         ///< default: SHA-256 of content
};

enum class DigestMode { Correct, Absent, Wrong, Short };

/// Everything a package holds; `model` supplies every section but the blobs.
struct PackageSpec {
    std::uint32_t schema_version = SCHEMA_VERSION;
    std::optional<std::string> target = std::string(TARGET);
    std::uint32_t tile_memory_base = TILE_MEMORY_BASE;
    std::uint32_t tile_memory_size = TILE_MEMORY_SIZE;
    std::optional<std::string> compiler_version = std::string("0.1.0");
    std::vector<WireBlob> blobs;
    Application model;
    DigestMode digest = DigestMode::Correct;
};

/// A blob stored raw or zstd-compressed.
[[nodiscard]] WireBlob raw_blob(ByteVector content);
[[nodiscard]] WireBlob zstd_blob(ByteVector content, int level = 3);

/// `count` bytes of a repeating pattern that differs for each `seed`.
[[nodiscard]] ByteVector pattern(std::size_t count, std::uint8_t seed = 0);

/// SHA-256 of `bytes`.
[[nodiscard]] Digest digest_of(const ByteVector& bytes);

/// A valid package: one tile with one segment over one raw blob, one output,
/// a host page with one call, an entry point and a configuration write.
[[nodiscard]] PackageSpec sample_spec();

/// The application a reader should return for `spec`: the model with its
/// blobs decoded from the wire blobs.
[[nodiscard]] Application expected_application(const PackageSpec& spec);

/// Fills `root` from `spec`, build digest included.
void fill_application(wire::Application::Builder root, const PackageSpec& spec);

/// The message in the standard unpacked stream framing.
[[nodiscard]] std::vector<std::byte> frame(capnp::MessageBuilder& message);

/// `spec` as package bytes.
[[nodiscard]] std::vector<std::byte> build_package(const PackageSpec& spec);

/// Reads `bytes` through Application::read from memory, and again in three
/// other ways, which must come to the same outcome, down to the error: on
/// other threads (4, or 1 when `options` ask for more) with progress reported;
/// keeping the blobs' bytes or not, whichever `options` do not; and both
/// changes at once. A read that keeps no bytes must hold none, and give each
/// blob's decoded size in its stored blobs; progress must only grow, up to
/// the total.
[[nodiscard]] std::expected<Application, PackageError> read_bytes(const std::vector<std::byte>& bytes);
[[nodiscard]] std::expected<Application, PackageError> read_bytes(const std::vector<std::byte>& bytes,
                                                                  const ReadOptions& options);

/// A package message kept open for wire-level edits before it is framed.
class PackageMessage {
public:
    explicit PackageMessage(const PackageSpec& spec);
    [[nodiscard]] wire::Application::Builder root() { return message_.getRoot<wire::Application>(); }
    /// Overwrites pointer slot `slot` of the struct `owner` with a raw pointer word.
    static void set_pointer_word(capnp::AnyStruct::Reader owner, unsigned slot, std::uint64_t value);
    [[nodiscard]] static std::uint64_t pointer_word(capnp::AnyStruct::Reader owner, unsigned slot);
    /// The edited message in the standard framing.
    [[nodiscard]] std::vector<std::byte> bytes() { return frame(message_); }

private:
    capnp::MallocMessageBuilder message_;
};

/// Pointer words for faults. A struct pointer whose target lies far outside the segment.
inline constexpr std::uint64_t OUT_OF_BOUNDS_STRUCT_POINTER = (std::uint64_t{1} << 32) | (0x100000u << 2);
/// A list pointer (elements of one byte, 3 of them) whose target lies outside the segment.
inline constexpr std::uint64_t OUT_OF_BOUNDS_LIST_POINTER = (std::uint64_t{3} << 35) | (std::uint64_t{2} << 32) | (0x100000u << 2) | 1u;
/// A far pointer into a segment that does not exist.
inline constexpr std::uint64_t FAR_POINTER_TO_MISSING_SEGMENT = (std::uint64_t{7} << 32) | 2u;

}  // namespace zel_package::testing
