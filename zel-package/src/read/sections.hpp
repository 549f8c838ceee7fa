#pragma once
// Conversions of the message's sections into owned records. Each is a faithful
// copy in wire order that checks only what reading needs (well-formed
// pointers, UTF-8 texts); the rules about values belong to validation. Each
// list's records are charged to the read's memory budget before the list is
// converted.
//
// Each is defined beside the same record's wire filler, in wire/<section>.cpp.
// A top-level list takes the read's feed, when there is one: see
// convert_list.hpp.
//
// These are plain functions over the message: a malformed pointer throws
// kj::Exception out of them, and Application::read's one guard turns it into
// the `Capnp` error.

#include <expected>
#include <vector>

#include "application.capnp.h"
#include "model/model_feed.hpp"
#include "support/memory_budget.hpp"
#include "zel_package/application.hpp"

namespace zel_package::detail {

/// Tile images and their segments.
[[nodiscard]] std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<wire::TileImage>::Reader tiles, MemoryBudget& budget,
    ModelFeed* feed = nullptr);

/// One of the three binding lists.
[[nodiscard]] std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<wire::Binding>::Reader bindings, MemoryBudget& budget,
    ModelFeed* feed = nullptr);

/// The host exchange with its pages, attach order and calls.
[[nodiscard]] std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader exchange,
                                                                         MemoryBudget& budget);

/// One slice list of a host call; the list pointer has already been read.
[[nodiscard]] std::expected<std::vector<HostSlice>, PackageError> read_host_slices(
    capnp::List<wire::HostSlice>::Reader slices, MemoryBudget& budget);

/// The entry points, each name checked as UTF-8.
[[nodiscard]] std::expected<std::vector<EntryPoint>, PackageError> read_entry_points(
    capnp::List<wire::EntryPoint>::Reader entry_points, MemoryBudget& budget,
    ModelFeed* feed = nullptr);

/// The device configuration writes.
[[nodiscard]] std::expected<std::vector<DeviceConfigWrite>, PackageError> read_device_config_writes(
    capnp::List<wire::DeviceConfigWrite>::Reader writes, MemoryBudget& budget,
    ModelFeed* feed = nullptr);

/// One blob as the blob step takes it: its digest, its decoded size, and its
/// bytes when the read keeps them.
struct DecodedBlob {
    Bytes bytes;
    std::uint64_t size = 0;
    Digest digest{};
};

/// How the blob step runs: on up to `threads` threads, with the outcome of
/// one; keeping the decoded bytes or only recording each blob's decoded size
/// in `decoded_sizes` (which must then be set); recording each blob's storage
/// in `stored`, when set, without reading its fields again; reporting to
/// `progress`.
struct BlobSettings {
    unsigned threads = 1;
    bool keep_bytes = true;
    std::vector<std::uint64_t>* decoded_sizes = nullptr;
    std::vector<StoredBlob>* stored = nullptr;
    ReadProgress progress;
};

/// The blob step: decodes, verifies and indexes every blob into `app`,
/// charging what each decodes to to `budget`.
class BlobStore {
public:
    [[nodiscard]] static std::expected<void, PackageError> read_blobs(capnp::List<wire::Blob>::Reader blobs,
                                                                      Application& app, MemoryBudget& budget,
                                                                      const BlobSettings& settings = {});

private:
    /// The blob step with the blobs' fields read first; see blobs.cpp.
    [[nodiscard]] static std::expected<void, PackageError> read_blobs_ahead(capnp::List<wire::Blob>::Reader blobs,
                                                                            Application& app, MemoryBudget& budget,
                                                                            const BlobSettings& settings);
    static void keep_blob(Application& app, DecodedBlob&& blob, const StoredBlob& storage,
                          const BlobSettings& settings);
};

}  // namespace zel_package::detail
