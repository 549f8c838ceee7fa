// zelpkg map: the tile memory of a package drawn as SVG (map_svg.cpp).

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <expected>
#include <optional>
#include <string>

#include "commands.hpp"
#include "map_svg.hpp"
#include "numbers.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// Command-line values of --tiles and --range.

std::optional<std::uint32_t> tile_id(std::string_view text) {
    // Only plain decimal digits get through, since std::from_chars skips no blanks and takes no
    // sign or 0x prefix for an unsigned value.
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All of the text has to be consumed: "12x" stops at the x and is refused, and 4294967296
    // overflows 32 bits and sets an error.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}


/// Parses "0-15,40": ids and inclusive ranges separated by commas; the error
/// says what is wrong.
std::expected<TileSelection, std::string> parse_tile_selection(std::string_view text) {
    TileSelection selection;
    // The bound is <= so that an empty item at the end is still looked at. "0-15,40" has 7
    // characters: the items start at 0 and 5, then start becomes 8 and the loop ends. "3," reaches
    // start 2, equal to its size, and the empty item there is refused.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        // Without a dash, substr takes the whole item and the range becomes a single id, so "40"
        // gives 40 to 40. "-5" and "5-" each leave one side empty and are refused.
        const auto first = tile_id(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : tile_id(item.substr(dash + 1));
        if (!first || !last || *last < *first) {
            return std::unexpected(fmt::format("--tiles: {} is not a tile id or a range such as 0-15",
                                               zel_package::quoted(item)));
        }
        // Overlapping or repeated ranges are kept as given; TileSelection::contains only asks
        // whether some range holds the id.
        selection.ranges.emplace_back(*first, *last);
        start = comma + 1;
    }
    return selection;
}

/// Parses "START..END", each decimal or 0x hexadecimal, START below END, END at
/// most 2^32; the error says what is wrong.
std::expected<AddressRange, std::string> parse_address_range(std::string_view text) {
    // One past the last 32-bit address, so it needs 64 bits itself. It is allowed as END because
    // END is exclusive.
    constexpr std::uint64_t ADDRESS_END = std::uint64_t{1} << 32;
    const std::size_t dots = text.find("..");
    const auto start = dots == std::string_view::npos ? std::nullopt : parse_number(text.substr(0, dots), ADDRESS_END);
    const auto end = dots == std::string_view::npos ? std::nullopt : parse_number(text.substr(dots + 2), ADDRESS_END);
    if (!start || !end) {
        return std::unexpected(fmt::format("--range: {} is not a range of addresses such as 0x4c000..0x50000",
                                           zel_package::quoted(text)));
    }
    // Equal ends are refused too: the picture divides by the width of the range, which therefore
    // has to be above zero.
    if (*end <= *start) {
        return std::unexpected(fmt::format("--range: {} ends before it starts", zel_package::quoted(text)));
    }
    return AddressRange{*start, *end};
}

// Parsing fills the members that declare() binds, and run() reads them afterwards, so the object
// has to outlive the parse.
class Map final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("PKG", package_, "Package file")->required();
        command.add_option("-o,--output", output_, "SVG file to write, - for standard output")
            ->required()
            ->type_name("OUT");
        command.add_option("--tiles", tiles_, "Physical tiles to draw as bands, e.g. 0-15,40")->type_name("LIST");
        command
            .add_option("--range", range_, "Draw only the addresses START..END (decimal or 0x hexadecimal) in the bands")
            ->type_name("START..END");
        command.add_flag("--fit", fit_, "Draw only the addresses that the banded tiles use, with a margin");
        command.add_flag("--no-verify", no_verify_,
                         "Skip the structural rules and the build digest check; mark what the rules reject in red");
    }

    Result<void> run(Output& out) override {
        const bool verify = !no_verify_;
        MapView view{package_.string(), std::nullopt, verify};
        // The option texts are checked before the package is opened, so a mistake in them ends
        // with EXIT_USAGE whatever the file holds.
        if (tiles_) {
            auto selection = parse_tile_selection(*tiles_);
            if (!selection) {
                return std::unexpected(
                    ToolError{fmt::format("map: {} (see zelpkg map --help)", selection.error()), EXIT_USAGE});
            }
            view.band_tiles = std::move(*selection);
        }
        // Both options set the ends of the same axis. Picture looks at the range first, so without
        // this check --fit would be dropped silently.
        if (range_ && fit_) {
            return std::unexpected(
                ToolError{"map: give --range or --fit, not both (see zelpkg map --help)", EXIT_USAGE});
        }
        if (range_) {
            auto range = parse_address_range(*range_);
            if (!range) {
                return std::unexpected(
                    ToolError{fmt::format("map: {} (see zelpkg map --help)", range.error()), EXIT_USAGE});
            }
            view.range = *range;
        }
        view.fit = fit_;
        return out_of_memory_as_failure(package_, EXIT_FAILED, [&]() -> Result<void> {
            auto file = read_package(package_, ReadOptions{.verify = verify});
            if (!file) {
                return std::unexpected(std::move(file.error()));
            }
            const Application& app = file->app;
            // One match is enough: --tiles 0-15 on a package that holds only tile 3 of these draws
            // tile 3. Only a selection that matches nothing fails.
            if (view.band_tiles && std::none_of(app.tiles.begin(), app.tiles.end(), [&](const TileImage& tile) {
                    return view.band_tiles->contains(tile.physical_tile);
                })) {
                return failure(fmt::format("{}: no tile of --tiles {} is in the package", shown(package_),
                                           zel_package::quoted(*tiles_)));
            }
            // Violations are collected only with --no-verify. Otherwise the picture gets an empty
            // set and marks no element as rejected.
            auto violations = verify ? LayoutViolations{} : layout_violations(app);
            if (!violations) {
                return failure(fmt::format("{}: {}", shown(package_), violations.error().diagnostic()));
            }
            return write_output(out, output_, map_svg(app, *violations, view));
        });
    }

private:
    std::filesystem::path package_;
    std::filesystem::path output_;  // "-" for standard output
    // Empty while the option is not given, which run() tells apart from a given text.
    std::optional<std::string> tiles_;
    std::optional<std::string> range_;
    bool fit_ = false;
    bool no_verify_ = false;
};

}  // namespace

// Map is local to this file, so other code obtains the command through this function.
std::unique_ptr<Command> map_command() { return std::make_unique<Map>(); }

}  // namespace zelpkg
