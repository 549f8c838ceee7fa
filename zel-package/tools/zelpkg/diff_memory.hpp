#pragma once
// zelpkg diff --memory: the loaded bytes of each tile compared, whatever the
// layout of the segments that put them there. Tiles are matched by physical
// id (the first of a duplicated id, in a package read unverified).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zel_package/application.hpp"

namespace zelpkg {

/// One tile whose loaded bytes differ, or that one package holds alone.
struct TileBytesDiff {
    enum class Presence : std::uint8_t { Both, OnlyBefore, OnlyAfter };
    std::uint32_t tile = 0;
    Presence presence = Presence::Both;
    /// Address ranges [start, end) of differing bytes, adjacent ones merged, ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    /// Differing bytes, the sum of the ranges' lengths.
    std::uint64_t bytes = 0;
};

/// Receives each tile in ascending order of physical id.
using TileBytesSink = std::function<void(const TileBytesDiff&)>;

/// Compares the images of every tile of `before` and `after`, two images held
/// at a time, and passes each tile that differs to `sink`. Tiles whose
/// segments place the same bytes of the same blobs at the same addresses are
/// equal without building their images. The models must hold their blobs' bytes.
[[nodiscard]] std::expected<void, zel_package::PackageError> compare_tile_bytes(
    const zel_package::Application& before, const zel_package::Application& after, const TileBytesSink& sink);

/// The text lines of the memory section, each ending in a newline: a line
/// per tile, its first `MAX_TEXT_RANGES` ranges and a count of the rest.
inline constexpr std::size_t MAX_TEXT_RANGES = 8;
[[nodiscard]] std::string memory_line(const TileBytesDiff& tile);

/// One element of the JSON "memory" array, without separators.
[[nodiscard]] std::string memory_json(const TileBytesDiff& tile);

}  // namespace zelpkg
