// The table of zelpkg's commands.

#include "commands.hpp"

#include <array>

namespace zelpkg {
namespace {

// The array's length is deduced from its rows, so a new row needs no count changed, but each must
// be spelled as a CommandEntry for the deduction to work. A row only refers to its factory; no
// command is made here.
constexpr std::array COMMANDS{
    CommandEntry{"info", "Print a readable report of each package", info_command},
    CommandEntry{"map", "Draw the tile memory of a package as SVG", map_command},
    CommandEntry{"report", "Write a self-contained HTML report of a package", report_command},
    CommandEntry{"json", "Print the model of each package as JSON", json_command},
    CommandEntry{"pack", "Write a package from a JSON model (the inverse of json --blobs)", pack_command},
    CommandEntry{"verify", "Read and verify packages: PATH: OK, or PATH: FAILED and the error", verify_command},
    CommandEntry{"extract", "Write decoded blobs to files named by digest", extract_command},
    CommandEntry{"diff", "Compare two packages record by record", diff_command},
    CommandEntry{"image", "Write the loaded tile memory of a tile, or of every tile, as raw bytes", image_command},
};

}  // namespace

// The span borrows COMMANDS, which has static storage, so it stays valid for the whole run.
std::span<const CommandEntry> commands() { return COMMANDS; }

}  // namespace zelpkg
