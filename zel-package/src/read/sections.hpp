#pragma once
// Conversions of the message's sections into owned records. Each is a faithful
// copy in wire order that checks only what reading needs (well-formed
// pointers, UTF-8 texts); the rules about values belong to validation.

#include <expected>
#include <vector>

#include "application.capnp.h"
#include "zel_package/application.hpp"

namespace zel_package::detail {

/// Tile images and their segments.
[[nodiscard]] std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<wire::TileImage>::Reader tiles);

/// One of the three binding lists.
[[nodiscard]] std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<wire::Binding>::Reader bindings);

/// The host exchange with its pages, attach order and calls.
[[nodiscard]] std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader exchange);

/// One slice list of a host call; the list pointer has already been read.
[[nodiscard]] std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader slices);

/// The blob step: decodes, verifies and indexes every blob into `app`; all
/// of them together may decode to at most `decoded_byte_budget` bytes. Up to
/// `threads` threads decode, with the outcome of one.
class BlobStore {
public:
    [[nodiscard]] static std::expected<void, PackageError> read_blobs(capnp::List<wire::Blob>::Reader blobs,
                                                                      Application& app,
                                                                      std::uint64_t decoded_byte_budget,
                                                                      unsigned threads = 1);

private:
    /// The blob step with more than one thread; see blobs.cpp.
    [[nodiscard]] static std::expected<void, PackageError> read_blobs_ahead(capnp::List<wire::Blob>::Reader blobs,
                                                                            Application& app,
                                                                            std::uint64_t decoded_byte_budget,
                                                                            unsigned threads);
};

}  // namespace zel_package::detail
