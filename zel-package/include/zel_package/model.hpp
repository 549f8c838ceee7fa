#pragma once
// The in-memory model of an application package. Records are plain values
// with public fields in their declared order; they refer to one another only
// by number (a blob by its index, a tile by its physical id, a host page by
// its index). Nothing here refers to the message a package was read from.
// Lists are ModelVectors: vectors whose blocks, in a model that a read made,
// come from that read's storage (model_allocator.hpp).
//
// Application declares its read entry points; what a read takes (ReadOptions)
// and what it reports of the blobs' storage are in read.hpp, and
// application.hpp includes both.

#include "zel_package/cxx23.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel_package/bytes.hpp"
#include "zel_package/digest.hpp"
#include "zel_package/error.hpp"
#include "zel_package/model_allocator.hpp"

namespace zel_package {

class ByteStream;
struct ReadOptions;
struct StoredBlob;

/// Header values of the one supported target.
inline constexpr std::uint32_t SCHEMA_VERSION = 2;
inline constexpr std::string_view TARGET = "zel21";
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9C000;
/// The end of the tile memory window, one past its last byte; 64-bit, as are the sums held against it.
inline constexpr std::uint64_t TILE_MEMORY_END = std::uint64_t{TILE_MEMORY_BASE} + TILE_MEMORY_SIZE;

/// Limits under which every message is read.
inline constexpr std::uint64_t TRAVERSAL_LIMIT_WORDS = 8'388'608;
inline constexpr int NESTING_LIMIT = 64;

/// One content-addressed payload, held decoded; `bytes` is empty after a read
/// with `ReadOptions::keep_blob_bytes` false.
struct Blob {
    Digest digest{};
    Bytes bytes;
    bool operator==(const Blob&) const = default;
};

/// One loadable piece of tile memory.
struct Segment {
    std::uint32_t address = 0;
    std::uint32_t memory_size = 0;
    std::size_t blob = 0;
    std::uint64_t blob_offset = 0;
    std::uint32_t file_size = 0;
    std::uint32_t flags = 0;
    bool operator==(const Segment&) const = default;
};

/// The program image of one physical tile.
struct TileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    ModelVector<Segment> segments;
    bool operator==(const TileImage&) const = default;
};

/// One piece of a binding in the memory of the tile named by `tile`.
struct RegionSlice {
    std::uint32_t tile = 0;
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;
    bool operator==(const RegionSlice&) const = default;
};

/// A named tensor scattered over tile memory.
struct Binding {
    std::string name;
    std::string dtype;
    ModelVector<std::uint32_t> shape;
    ModelVector<RegionSlice> slices;
    bool operator==(const Binding&) const = default;
};

/// One host exchange page, named by `index`.
struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;
    bool operator==(const HostPage&) const = default;
};

/// One piece of a host call's data inside the page whose index is `page`.
struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;
    bool operator==(const HostSlice&) const = default;
};

/// One call that the device makes to the host.
struct HostCall {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t phases = 0;
    ModelVector<HostSlice> inputs;
    ModelVector<HostSlice> outputs;
    bool operator==(const HostCall&) const = default;
};

/// How the host and the device exchange data and commands.
struct HostExchange {
    std::uint32_t startup_mark = 0;
    std::uint32_t command_page = 0;
    std::uint64_t command_offset = 0;
    ModelVector<HostPage> pages;
    ModelVector<std::uint32_t> attach_order;
    ModelVector<HostCall> calls;
    bool operator==(const HostExchange&) const = default;
};

/// A named way of starting the application.
struct EntryPoint {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t external_syncs = 0;
    bool operator==(const EntryPoint&) const = default;
};

/// One device configuration register write.
struct DeviceConfigWrite {
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    bool operator==(const DeviceConfigWrite&) const = default;
};

/// A blob holding `bytes`, with its digest computed.
[[nodiscard]] std::expected<Blob, PackageError> make_blob(Bytes bytes);

/// One application package in memory.
class Application {
public:
    std::string compiler_version = "0.1.0";
    ModelVector<Blob> blobs;
    ModelVector<TileImage> tiles;
    ModelVector<Binding> inputs;
    ModelVector<Binding> outputs;
    ModelVector<Binding> weights;
    HostExchange host_exchange;
    ModelVector<EntryPoint> entry_points;
    ModelVector<DeviceConfigWrite> device_config_writes;

    /// Reads, verifies and returns one package from `input`, which is released before returning.
    [[nodiscard]] static std::expected<Application, PackageError> read(std::unique_ptr<ByteStream> input);
    /// As above, under the limits of `options`.
    [[nodiscard]] static std::expected<Application, PackageError> read(std::unique_ptr<ByteStream> input,
                                                                       const ReadOptions& options);
    /// Reads the package file at `path`; a file that cannot be opened is an
    /// `Io` error carrying the system's text for the reason.
    [[nodiscard]] static std::expected<Application, PackageError> read_file(const std::filesystem::path& path);
    /// As above, under the limits of `options`.
    [[nodiscard]] static std::expected<Application, PackageError> read_file(const std::filesystem::path& path,
                                                                            const ReadOptions& options);
    /// Reads a package held in memory.
    [[nodiscard]] static std::expected<Application, PackageError> read(std::span<const std::byte> bytes);
    /// As above, under the limits of `options`.
    [[nodiscard]] static std::expected<Application, PackageError> read(std::span<const std::byte> bytes,
                                                                       const ReadOptions& options);

    /// Checks the structural rules; the first violation is returned as `Invalid`.
    /// Segment ranges are checked against the blob bytes held, so a model read
    /// without them fails here where its segments reach into a blob.
    [[nodiscard]] std::expected<void, PackageError> validate() const;
    /// As above, with each blob's size taken from `stored` (`decoded_size`, in
    /// the order of `blobs`), as a read that keeps no bytes records it.
    [[nodiscard]] std::expected<void, PackageError> validate(std::span<const StoredBlob> stored) const;

    /// SHA-256 of the canonical byte sequence of the model.
    [[nodiscard]] Digest build_digest() const noexcept;

    /// Position of the blob whose digest is `digest`, looked up in the index
    /// that a read records; none for a model built by hand, or for a blob
    /// changed since the read.
    [[nodiscard]] std::optional<std::size_t> find_blob(const Digest& digest) const;

    /// True for a model that a read made without its blobs' bytes
    /// (`ReadOptions::keep_blob_bytes` false), and for its copies.
    [[nodiscard]] bool read_without_blob_bytes() const noexcept { return read_without_blob_bytes_; }

    /// Compares the public fields; the private digest index follows from `blobs`.
    bool operator==(const Application& other) const;

private:
    // Records the digest index of `blobs`.
    void index_blobs();

    // Positions in `blobs`, in the order of their digests.
    std::vector<std::size_t> blobs_by_digest_;
    bool read_without_blob_bytes_ = false;
};

}  // namespace zel_package
