#pragma once
// zelpkg image: the loaded tile memory of one tile, or of every tile, as the
// raw bytes of the window TILE_MEMORY_BASE .. TILE_MEMORY_BASE + TILE_MEMORY_SIZE.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tool.hpp"

namespace CLI {
class App;
}

namespace zelpkg {

struct ImageRequest {
    std::filesystem::path package;
    /// The physical tile to write; without it, `all`.
    std::optional<std::uint32_t> tile;
    /// Every tile, each to `output`/tile-ID.bin.
    bool all = false;
    /// A file (`-`: standard output) for one tile, a directory for all.
    std::filesystem::path output;
    /// The byte of memory that no segment covers.
    std::uint8_t fill = 0;
    bool no_verify = false;  ///< read without the structural rules and the build digest check
};

/// Writes the image of one tile, or of every tile one at a time, so that no
/// more than one image is held beside the model. Segments that a package read
/// without verification cannot place are named on standard error.
[[nodiscard]] Result<void> run_image(Output& out, const ImageRequest& request);

/// Declares the image subcommand, filling `request`.
void add_image(CLI::App& app, ImageRequest& request);

}  // namespace zelpkg
