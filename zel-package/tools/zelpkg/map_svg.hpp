#pragma once
// zelpkg map: an SVG picture of what a package places in tile memory.
//
// Up to BAND_VIEW_TILES tiles, one band per tile over the tile memory window;
// beyond that an overview grid of tiles coloured by occupancy, followed by the
// bands of the tiles chosen with --tiles. The bands span the tile memory
// window, or only the address range chosen with --range or found by --fit.
// Every drawn segment, slice, marker and grid cell carries its figures in
// data- attributes and a <title>.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool.hpp"
#include "zel_package/layout_check.hpp"

namespace zelpkg {

/// Packages with at most this many tiles are drawn as bands without --tiles.
inline constexpr std::size_t BAND_VIEW_TILES = 256;

/// Physical tile ids chosen on the command line, as inclusive ranges.
struct TileSelection {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    [[nodiscard]] bool contains(std::uint32_t tile) const;
};

/// Addresses [start, end) of tile memory.
struct AddressRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

/// What to draw, besides the package.
struct MapView {
    std::string title;                        ///< shown at the top, e.g. the package path
    std::optional<TileSelection> band_tiles;  ///< default: every tile, if few enough
    bool verified = true;                     ///< false: the package was read with --no-verify
    /// The addresses the bands span; what lies wholly outside is left out.
    /// Default: the tile memory window, with what lies outside pinned to its edges.
    std::optional<AddressRange> range;
    /// Span the addresses that the banded tiles use (their segments, their
    /// slices and their markers in the window) with a margin, as the report's
    /// zoom does; the window if they use none.
    bool fit = false;
};

/// The SVG document of `app`; elements that `violations` names are marked in red.
[[nodiscard]] std::string map_svg(const zel_package::Application& app,
                                          const zel_package::LayoutViolations& violations, const MapView& view);

}  // namespace zelpkg
