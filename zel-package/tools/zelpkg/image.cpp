// zelpkg image PKG (--tile ID | --all) -o OUT [--fill BYTE] [--no-verify]
//
// One tile's image goes to a file, or to standard output for `-o -`, as
// `pack -o` writes; --all writes OUT/tile-ID.bin for each tile in model order,
// building each into the one buffer before writing it.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands.hpp"
#include "numbers.hpp"
#include "progress.hpp"
#include "zel_package/text.hpp"
#include "zel_package/tile_memory.hpp"

namespace zelpkg {
namespace {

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

const CLI::Validator FILL_BYTE(
    [](const std::string& text) -> std::string {
        return parse_number(text, 0xFF) ? std::string() : fmt::format("{} is not a byte: 0 to 255, or 0x00 to 0xff", text);
    },
    "");

const CLI::Validator TILE_ID(
    [](const std::string& text) -> std::string {
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return fmt::format("{} is not a tile id: a whole number from 0 to {}", text,
                               std::numeric_limits<std::uint32_t>::max());
        }
        return {};
    },
    "");

std::string image_bytes(std::span<const std::uint8_t> image) {
    return {reinterpret_cast<const char*>(image.data()), image.size()};
}

// Names each segment that the image left out, on standard error after what
// standard output holds so far.
void report_skipped(Output& out, const std::string& package, std::uint32_t tile,
                    const std::vector<zel_package::SkippedSegment>& skipped) {
    for (const zel_package::SkippedSegment& segment : skipped) {
        report_now(out, ToolError{fmt::format("{}: tile {}: segment {} left out: {}", package, tile, segment.segment,
                                              zel_package::skip_reason_text(segment.reason))});
    }
}

Result<void> write_one(Output& out, const PackageFile& file, const ImageRequest& request, const std::string& package) {
    const auto& tiles = file.app.tiles;
    const auto found = std::ranges::find(tiles, *request.tile, &zel_package::TileImage::physical_tile);
    if (found == tiles.end()) {
        return failure(fmt::format("{}: no tile {} in the package", package, *request.tile));
    }
    std::vector<std::uint8_t> image(zel_package::TILE_MEMORY_SIZE);
    const auto skipped = zel_package::build_tile_memory(file.app, static_cast<std::size_t>(found - tiles.begin()),
                                                        image, request.fill);
    if (!skipped) {
        return failure(fmt::format("{}: {}", package, skipped.error().diagnostic()));
    }
    report_skipped(out, package, *request.tile, *skipped);
    return write_output(out, request.output, image_bytes(image));
}

Result<void> write_all(Output& out, const PackageFile& file, const ImageRequest& request, const std::string& package) {
    if (auto made = make_directory(request.output); !made) {
        return made;
    }
    const auto& tiles = file.app.tiles;
    std::vector<std::uint8_t> image(zel_package::TILE_MEMORY_SIZE);
    // A package read unverified may hold a tile id twice: its first image is
    // written. A verified one cannot, and needs no set of the ids written.
    std::unordered_set<std::uint32_t> written;
    Progress progress(fmt::format("writing tile images to {}", shown(request.output)), tiles.size(),
                      std::uint64_t{tiles.size()} * zel_package::TILE_MEMORY_SIZE);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::uint32_t id = tiles[t].physical_tile;
        if (request.no_verify && !written.insert(id).second) {
            progress.clear();
            report_now(out, ToolError{fmt::format("{}: tile {} appears again (tile index {}): its first image is kept",
                                                  package, id, t)});
            continue;
        }
        const auto skipped = zel_package::build_tile_memory(file.app, t, image, request.fill);
        if (!skipped) {
            return failure(fmt::format("{}: {}", package, skipped.error().diagnostic()));
        }
        progress.clear();
        report_skipped(out, package, id, *skipped);
        const std::filesystem::path path = request.output / fmt::format("tile-{}.bin", id);
        if (auto done = write_file(path, image); !done) {
            return done;
        }
        out.print("tile {} -> {}\n", id, shown(path));
        if (out.failed()) {
            break;
        }
        progress.update(t + 1);
    }
    return {};
}

// Writes the image of one tile, or of every tile one at a time, so that no
// more than one image is held beside the model. Segments that a package read
// without verification cannot place are named on standard error.
Result<void> run_image(Output& out, const ImageRequest& request) {
    if (request.tile.has_value() == request.all) {
        return std::unexpected(ToolError{"image: give --tile ID or --all (see zelpkg image --help)", EXIT_USAGE});
    }
    if (request.all && request.output == "-") {
        return std::unexpected(
            ToolError{"image: --all writes files into a directory, not to standard output (see zelpkg image --help)",
                      EXIT_USAGE});
    }
    auto file = read_package(request.package, zel_package::ReadOptions{.verify = !request.no_verify});
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const std::string package = shown(request.package);
    return request.all ? write_all(out, *file, request, package) : write_one(out, *file, request, package);
}

class Image final : public Command {
public:
    void declare(CLI::App& command) override {
        command.footer(fmt::format("An image holds the {} bytes from {:#x}: each segment's bytes, the rest of its memory "
                                  "size zero,\nand the fill byte where no segment lies.",
                                  zel_package::TILE_MEMORY_SIZE, zel_package::TILE_MEMORY_BASE));
        command.add_option("PKG", request_.package, "Package file (- for standard input)")->required();
        auto* tile = command.add_option("--tile", request_.tile, "Physical tile whose image to write")
                         ->check(TILE_ID)
                         ->type_name("ID");
        auto* all = command.add_flag("--all", request_.all, "Write the image of every tile, to DIR/tile-ID.bin");
        tile->excludes(all);
        command.add_option("-o,--output", request_.output, "File to write (- for standard output), or DIR with --all")
            ->required()
            ->type_name("OUT");
        command.add_option_function<std::string>(
                 "--fill", [this](const std::string& text) { request_.fill = static_cast<std::uint8_t>(*parse_number(text, 0xFF)); },
                 "Byte where no segment lies: decimal, or hexadecimal after 0x (default 0)")
            ->check(FILL_BYTE)
            ->type_name("BYTE");
        command.add_flag("--no-verify", request_.no_verify,
                        "Skip the structural rules and the build digest check: segments are placed in order, a later "
                        "over an earlier, and those outside tile memory or their blob are left out and named");
    }

    Result<void> run(Output& out) override {
        return out_of_memory_as_failure(request_.package, EXIT_FAILED, [&] { return run_image(out, request_); });
    }

private:
    ImageRequest request_;
};

}  // namespace

std::unique_ptr<Command> image_command() { return std::make_unique<Image>(); }

}  // namespace zelpkg
