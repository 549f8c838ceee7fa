// The picture is built as text, top to bottom: title, legend, the overview
// grid (many tiles), then the band view. Positions are computed from the
// tile memory window, so a segment's x and width are its address and size
// on a linear axis; elements outside the window are pinned to its edge.
// The drawing layers of the band view are separate groups, in the order
// they are painted: bands, segments, slices, markers.

#include "map_svg.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <tuple>

#include "markup.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

constexpr std::uint64_t WINDOW_BASE = TILE_MEMORY_BASE;
constexpr std::uint64_t WINDOW_END = WINDOW_BASE + TILE_MEMORY_SIZE;
constexpr std::uint64_t TICK_STEP = 0x10000;

constexpr double WIDTH = 1200;
constexpr double LEFT = 110;
constexpr double RIGHT = 30;
constexpr double PLOT = WIDTH - LEFT - RIGHT;
constexpr double BAND_HEIGHT = 18;
constexpr double BAND_PITCH = 30;
constexpr double LEGEND_PITCH = 22;

constexpr std::string_view REJECTED = "#d62728";
constexpr std::string_view REJECTED_LIGHT = "#f4a3a4";
constexpr std::string_view FREE = "#eeeeee";
// Flags carry no meaning of their own: each distinct value gets the next colour.
constexpr std::array<std::string_view, 8> FLAG_COLOURS{"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                                       "#76b7b2", "#edc948", "#9c755f", "#17becf"};
// Index 0: an empty tile; then one colour per tenth of the window, light to dark.
constexpr std::array<std::string_view, 11> OCCUPANCY_COLOURS{
    "#f7f7f7", "#fde725", "#b5de2b", "#6ece58", "#35b779", "#1f9e89",
    "#26828e", "#31688e", "#3e4989", "#482878", "#440154"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MARKERS{{
    {"entry", "#1b7837"}, {"command", "#2166ac"}, {"diagnostic", "#b35806"}}};

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

std::string counted(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

double x_of(std::uint64_t address) {
    const std::uint64_t clamped = std::clamp(address, WINDOW_BASE, WINDOW_END);
    return LEFT + static_cast<double>(clamped - WINDOW_BASE) * PLOT / static_cast<double>(TILE_MEMORY_SIZE);
}

// The messages of every rejected element, keyed by its place in the model.
struct Rejections {
    std::map<std::pair<std::size_t, std::size_t>, std::string> segments;
    std::map<std::tuple<BindingList, std::size_t, std::size_t>, std::string> slices;
    std::vector<bool> tiles;  // by tile position: any segment rejected

    Rejections(const LayoutViolations& violations, std::size_t tile_count) : tiles(tile_count, false) {
        const auto add = [](std::string& to, const std::string& message) {
            to += to.empty() ? "" : "; ";
            to += message;
        };
        for (const SegmentViolation& v : violations.segments) {
            add(segments[{v.tile, v.segment}], v.message);
            tiles[v.tile] = true;
        }
        for (const SliceViolation& v : violations.slices) {
            add(slices[{v.list, v.binding, v.slice}], v.message);
        }
    }
};

class Picture {
public:
    Picture(const Application& app, const LayoutViolations& violations, const MapView& view)
        : app_(app), rejections_(violations, app.tiles.size()), view_(view) {
        std::vector<std::uint32_t> flags;
        for (const TileImage& tile : app.tiles) {
            for (const Segment& segment : tile.segments) {
                flags.push_back(segment.flags);
            }
        }
        std::sort(flags.begin(), flags.end());
        flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
        flags_ = std::move(flags);
        for (std::size_t i = 0; i < app.tiles.size(); ++i) {
            const bool chosen = view.band_tiles ? view.band_tiles->contains(app.tiles[i].physical_tile)
                                                : app.tiles.size() <= BAND_VIEW_TILES;
            if (chosen) {
                bands_.push_back(i);
            }
        }
    }

    std::string draw() {
        y_ = 30;
        out("<text class=\"heading\" x=\"{}\" y=\"{}\" font-size=\"18\" font-weight=\"bold\">Tile memory of {}</text>\n",
            LEFT, y_, xml_text(view_.title));
        y_ += 22;
        std::size_t segments = 0;
        for (const TileImage& tile : app_.tiles) {
            segments += tile.segments.size();
        }
        out("<text class=\"summary\" x=\"{}\" y=\"{}\">{}, {}; window {}..{}{}</text>\n", LEFT, y_,
            counted(app_.tiles.size(), "tile"), counted(segments, "segment"), hex(WINDOW_BASE), hex(WINDOW_END),
            view_.verified ? std::string()
                           : fmt::format("; read without verification: {} and {} rejected",
                                         counted(rejections_.segments.size(), "segment"),
                                         counted(rejections_.slices.size(), "slice")));
        y_ += 16;
        draw_legend();
        if (app_.tiles.size() > BAND_VIEW_TILES || (view_.band_tiles && bands_.size() < app_.tiles.size())) {
            draw_overview();
        }
        draw_bands();
        std::string document = fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n"
            "<rect class=\"background\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
            WIDTH, std::ceil(y_ + 20));
        document += body_;
        document += "</svg>\n";
        return document;
    }

private:
    template <class... Args>
    void out(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(body_), format, std::forward<Args>(args)...);
    }

    std::string_view flag_colour(std::uint32_t flags) const {
        const auto at = std::lower_bound(flags_.begin(), flags_.end(), flags) - flags_.begin();
        return FLAG_COLOURS[static_cast<std::size_t>(at) % FLAG_COLOURS.size()];
    }

    // One legend entry at (x, y); returns the x of the next entry.
    double legend_entry(double x, std::string_view swatch, std::string_view label) {
        if (x + 40 + 6.9 * static_cast<double>(label.size()) > WIDTH) {
            x = LEFT;
            y_ += LEGEND_PITCH;
        }
        out("<g class=\"legend-entry\" transform=\"translate({},{})\">{}<text x=\"20\" y=\"11\">{}</text></g>\n", x,
            y_, swatch, xml_text(label));
        return x + 34 + 6.9 * static_cast<double>(label.size());
    }

    void draw_legend() {
        out("<g id=\"legend\">\n");
        double x = LEFT;
        for (std::size_t i = 0; i < flags_.size() && i < FLAG_COLOURS.size(); ++i) {
            x = legend_entry(x, fmt::format("<rect width=\"14\" height=\"14\" fill=\"{}\"/>", FLAG_COLOURS[i]),
                             flags_.size() > FLAG_COLOURS.size() && i + 1 == FLAG_COLOURS.size()
                                 ? fmt::format("flags {} and others", hex(flags_[i]))
                                 : fmt::format("flags {}", hex(flags_[i])));
        }
        x = legend_entry(x, "<rect width=\"14\" height=\"14\" fill=\"#888888\" fill-opacity=\"0.35\"/>",
                         "zero-filled (memory beyond file size)");
        x = legend_entry(x, fmt::format("<rect width=\"14\" height=\"14\" fill=\"{}\" stroke=\"#cccccc\"/>", FREE),
                         "free");
        x = legend_entry(x, "<rect x=\"1\" y=\"1\" width=\"12\" height=\"12\" fill=\"none\" stroke=\"#111111\" "
                            "stroke-width=\"1.5\" stroke-dasharray=\"3 2\"/>",
                         "binding slice");
        for (const auto& [kind, colour] : MARKERS) {
            x = legend_entry(x, fmt::format("<path d=\"M2 2 h10 l-5 10 z\" fill=\"{}\"/>", colour),
                             fmt::format("{} address", kind));
        }
        legend_entry(x, fmt::format("<rect width=\"14\" height=\"14\" fill=\"{}\"/>", REJECTED),
                     "rejected by a rule (see its tooltip)");
        y_ += LEGEND_PITCH + 10;
        out("</g>\n");
    }

    void draw_overview() {
        const std::size_t count = app_.tiles.size();
        const auto columns = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count) * 4))), 32, 256);
        const double cell = std::min(24.0, PLOT / static_cast<double>(columns));
        out("<text class=\"heading\" x=\"{}\" y=\"{}\" font-weight=\"bold\">Occupancy of the window, one cell per "
            "tile{}</text>\n",
            LEFT, y_ + 4, bands_.empty() ? " (choose tiles to draw as bands with --tiles)" : "");
        y_ += 14;
        out("<g id=\"overview\">\n");
        for (std::size_t i = 0; i < count; ++i) {
            const TileImage& tile = app_.tiles[i];
            const std::uint64_t used = occupied_bytes(tile);
            const double share = static_cast<double>(used) / static_cast<double>(TILE_MEMORY_SIZE);
            const std::size_t shade =
                used == 0 ? 0 : std::min<std::size_t>(10, 1 + static_cast<std::size_t>(share * 10));
            const bool rejected = rejections_.tiles[i];
            const bool selected = view_.band_tiles && view_.band_tiles->contains(tile.physical_tile);
            out("<rect class=\"tile{}{}\" data-tile=\"{}\" data-occupancy=\"{}\" data-segments=\"{}\" x=\"{:.2f}\" "
                "y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" fill=\"{}\"{}><title>tile {}: {} of {} bytes used "
                "({:.1f}%), {}{}</title></rect>\n",
                rejected ? " rejected" : "", selected ? " selected" : "", tile.physical_tile, used,
                tile.segments.size(), LEFT + static_cast<double>(i % columns) * cell,
                y_ + static_cast<double>(i / columns) * cell, cell * 0.9, cell * 0.9, OCCUPANCY_COLOURS[shade],
                rejected   ? fmt::format(" stroke=\"{}\" stroke-width=\"2\"", REJECTED)
                : selected ? std::string(" stroke=\"#000000\" stroke-width=\"1.5\"")
                           : std::string(),
                tile.physical_tile, used, TILE_MEMORY_SIZE, share * 100, counted(tile.segments.size(), "segment"),
                rejected ? "; a segment is rejected" : "");
        }
        out("</g>\n");
        y_ += std::ceil(static_cast<double>(count) / static_cast<double>(columns)) * cell + 10;
        out("<g id=\"occupancy-legend\">\n");
        double x = LEFT;
        for (std::size_t shade = 0; shade < OCCUPANCY_COLOURS.size(); ++shade) {
            x = legend_entry(x,
                             fmt::format("<rect width=\"14\" height=\"14\" fill=\"{}\" stroke=\"#cccccc\"/>",
                                         OCCUPANCY_COLOURS[shade]),
                             shade == 0 ? std::string("empty")
                                        : fmt::format("{}-{}%", (shade - 1) * 10, shade * 10));
        }
        y_ += LEGEND_PITCH + 14;
        out("</g>\n");
    }

    void draw_axis(double top, double bottom) {
        out("<g id=\"axis\">\n");
        std::vector<std::uint64_t> ticks{WINDOW_BASE};
        for (std::uint64_t at = (WINDOW_BASE / TICK_STEP + 1) * TICK_STEP; at < WINDOW_END; at += TICK_STEP) {
            ticks.push_back(at);
        }
        ticks.push_back(WINDOW_END);
        double labelled = -100;  // x of the last label: a label too close to it is left out
        for (std::uint64_t tick : ticks) {
            const double x = x_of(tick);
            out("<line class=\"tick\" x1=\"{0:.2f}\" x2=\"{0:.2f}\" y1=\"{1}\" y2=\"{2}\" stroke=\"#999999\" "
                "stroke-opacity=\"0.4\"/>",
                x, top, bottom);
            if (tick == WINDOW_END || (x - labelled >= 48 && x_of(WINDOW_END) - x >= 70)) {
                out("<text x=\"{:.2f}\" y=\"{}\" text-anchor=\"middle\" font-size=\"10\">{}</text>", x, top - 4,
                    hex(tick));
                labelled = x;
            }
            out("\n");
        }
        out("</g>\n");
    }

    double band_y(std::size_t band) const { return bands_top_ + static_cast<double>(band) * BAND_PITCH; }

    // x and width of [start, end) on the axis, at least `least` wide.
    static std::pair<double, double> span_of(std::uint64_t start, std::uint64_t end, double least) {
        const double x0 = x_of(start);
        const double width = std::max(x_of(end) - x0, least);
        return {std::min(x0, LEFT + PLOT - width), width};
    }

    void draw_segment(std::size_t tile_index, std::size_t index, double y) {
        const TileImage& tile = app_.tiles[tile_index];
        const Segment& segment = tile.segments[index];
        const auto found = rejections_.segments.find({tile_index, index});
        const bool rejected = found != rejections_.segments.end();
        const std::uint64_t start = segment.address;
        const std::uint64_t file_end = start + std::min(segment.file_size, segment.memory_size);
        const std::uint64_t end = start + segment.memory_size;
        out("<g class=\"segment{}\" data-tile=\"{}\" data-index=\"{}\" data-address=\"{}\" data-memory-size=\"{}\" "
            "data-file-size=\"{}\" data-flags=\"{}\" data-blob=\"{}\" data-blob-offset=\"{}\"{}>",
            rejected ? " rejected" : "", tile.physical_tile, index, hex(segment.address), segment.memory_size,
            segment.file_size, hex(segment.flags), segment.blob, segment.blob_offset,
            rejected ? fmt::format(" data-violation=\"{}\"", xml_text(found->second)) : std::string());
        out("<title>tile {} segment {}: {}..{}, {} bytes of memory, {} from blob {} at offset {}, flags {}{}</title>",
            tile.physical_tile, index, hex(start), hex(end), segment.memory_size, segment.file_size, segment.blob,
            segment.blob_offset, hex(segment.flags),
            rejected ? fmt::format("; rejected: {}", xml_text(found->second)) : std::string());
        const std::string_view solid = rejected ? REJECTED : flag_colour(segment.flags);
        const double least = rejected ? 3 : 1;
        if (file_end > start || segment.memory_size == 0) {
            const auto [x, width] = span_of(start, file_end, least);
            out("<rect class=\"file\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\"/>", x, y,
                width, BAND_HEIGHT, solid);
        }
        if (end > file_end) {
            const auto [x, width] = span_of(file_end, end, file_end > start ? 0.5 : least);
            out("<rect class=\"zero\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\" "
                "fill-opacity=\"{}\"/>",
                x, y, width, BAND_HEIGHT, rejected ? REJECTED_LIGHT : solid, rejected ? "1" : "0.35");
        }
        if (rejected) {
            const auto [x, width] = span_of(start, end, least);
            out("<rect class=\"outline\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"none\" "
                "stroke=\"{}\" stroke-width=\"2\"/>",
                x, y, width, BAND_HEIGHT, REJECTED);
        }
        out("</g>\n");
    }

    void draw_slice(BindingList list, std::size_t binding_index, std::size_t index, double y) {
        const std::vector<Binding>& bindings = list == BindingList::Inputs    ? app_.inputs
                                               : list == BindingList::Outputs ? app_.outputs
                                                                              : app_.weights;
        const Binding& binding = bindings[binding_index];
        const RegionSlice& slice = binding.slices[index];
        const auto found = rejections_.slices.find({list, binding_index, index});
        const bool rejected = found != rejections_.slices.end();
        const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
        const auto [x, width] = span_of(slice.tile_address, end, rejected ? 3 : 1);
        out("<rect class=\"slice{}\" data-list=\"{}\" data-binding=\"{}\" data-slice=\"{}\" data-tile=\"{}\" "
            "data-address=\"{}\" data-size=\"{}\" data-file-offset=\"{}\"{} x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" "
            "height=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"{}\" stroke-dasharray=\"{}\">"
            "<title>{} {} slice {}: tile {}, {}..{}, {} bytes at file offset {}{}</title></rect>\n",
            rejected ? " rejected" : "", binding_list_name(list), xml_text(binding.name), index, slice.tile,
            hex(slice.tile_address), slice.size, slice.file_offset,
            rejected ? fmt::format(" data-violation=\"{}\"", xml_text(found->second)) : std::string(), x, y - 3,
            width, BAND_HEIGHT + 6, rejected ? REJECTED : "#111111", rejected ? 2.5 : 1.5,
            rejected ? "none" : "3 2", binding_list_name(list), xml_quoted(binding.name), index,
            slice.tile, hex(slice.tile_address), hex(end), slice.size, slice.file_offset,
            rejected ? fmt::format("; rejected: {}", xml_text(found->second)) : std::string());
    }

    void draw_markers(const TileImage& tile, double y) {
        const std::array<std::uint32_t, 3> addresses{tile.entry_point, tile.command_address, tile.diagnostic_address};
        for (std::size_t k = 0; k < MARKERS.size(); ++k) {
            const std::uint64_t address = addresses[k];
            const bool outside = address < WINDOW_BASE || address >= WINDOW_END;
            out("<path class=\"marker\" data-kind=\"{}\" data-tile=\"{}\" data-address=\"{}\" d=\"M{:.2f} {} l-4 -7 "
                "h8 z\" fill=\"{}\"><title>tile {} {} address {}{}</title></path>\n",
                MARKERS[k].first, tile.physical_tile, hex(address), x_of(address), y - 1, MARKERS[k].second,
                tile.physical_tile, MARKERS[k].first, hex(address), outside ? " (outside tile memory)" : "");
        }
    }

    void draw_bands() {
        // Slices whose tile is not in the package have no band of their own.
        std::map<std::uint32_t, std::vector<std::size_t>> bands_of_tile;
        for (std::size_t band = 0; band < bands_.size(); ++band) {
            bands_of_tile[app_.tiles[bands_[band]].physical_tile].push_back(band);
        }
        std::map<std::uint32_t, bool> known;
        for (const TileImage& tile : app_.tiles) {
            known[tile.physical_tile] = true;
        }
        struct Placed {
            BindingList list;
            std::size_t binding, slice, band;
        };
        std::vector<Placed> placed;
        bool orphans = false;
        const std::pair<BindingList, const std::vector<Binding>*> lists[] = {
            {BindingList::Inputs, &app_.inputs}, {BindingList::Outputs, &app_.outputs},
            {BindingList::Weights, &app_.weights}};
        for (const auto& [list, bindings] : lists) {
            for (std::size_t b = 0; b < bindings->size(); ++b) {
                for (std::size_t s = 0; s < (*bindings)[b].slices.size(); ++s) {
                    const std::uint32_t tile = (*bindings)[b].slices[s].tile;
                    if (!known.contains(tile)) {
                        placed.push_back({list, b, s, bands_.size()});
                        orphans = true;
                    } else if (auto at = bands_of_tile.find(tile); at != bands_of_tile.end()) {
                        for (std::size_t band : at->second) {
                            placed.push_back({list, b, s, band});
                        }
                    }
                }
            }
        }
        if (bands_.empty() && !orphans) {
            return;
        }
        y_ += 20;
        bands_top_ = y_;
        const std::size_t rows = bands_.size() + (orphans ? 1 : 0);
        draw_axis(bands_top_ - 10, bands_top_ + static_cast<double>(rows) * BAND_PITCH);
        out("<g id=\"bands\">\n");
        for (std::size_t band = 0; band < rows; ++band) {
            const double y = band_y(band);
            const bool orphan = band == bands_.size();
            out("<g class=\"band\" data-tile=\"{}\"><text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>"
                "<rect class=\"free\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"#cccccc\"/>"
                "</g>\n",
                orphan ? std::string("none") : fmt::format("{}", app_.tiles[bands_[band]].physical_tile), LEFT - 8,
                y + 13,
                orphan ? std::string("no such tile")
                       : fmt::format("tile {}", app_.tiles[bands_[band]].physical_tile),
                LEFT, y, PLOT, BAND_HEIGHT, orphan ? REJECTED_LIGHT : FREE);
        }
        out("</g>\n<g id=\"segments\">\n");
        for (std::size_t band = 0; band < bands_.size(); ++band) {
            for (std::size_t s = 0; s < app_.tiles[bands_[band]].segments.size(); ++s) {
                draw_segment(bands_[band], s, band_y(band));
            }
        }
        out("</g>\n<g id=\"slices\">\n");
        for (const Placed& p : placed) {
            draw_slice(p.list, p.binding, p.slice, band_y(p.band));
        }
        out("</g>\n<g id=\"markers\">\n");
        for (std::size_t band = 0; band < bands_.size(); ++band) {
            draw_markers(app_.tiles[bands_[band]], band_y(band));
        }
        out("</g>\n");
        y_ = band_y(rows);
    }

    const Application& app_;
    Rejections rejections_;
    const MapView& view_;
    std::vector<std::uint32_t> flags_;
    std::vector<std::size_t> bands_;  // tile positions drawn as bands, in model order
    std::string body_;
    double y_ = 0;
    double bands_top_ = 0;
};

std::optional<std::uint32_t> tile_id(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool TileSelection::contains(std::uint32_t tile) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& range) { return range.first <= tile && tile <= range.second; });
}

std::expected<TileSelection, std::string> parse_tile_selection(std::string_view text) {
    TileSelection selection;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        const auto first = tile_id(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : tile_id(item.substr(dash + 1));
        if (!first || !last || *last < *first) {
            return std::unexpected(fmt::format("--tiles: {} is not a tile id or a range such as 0-15",
                                               zel_package::quoted(item)));
        }
        selection.ranges.emplace_back(*first, *last);
        start = comma + 1;
    }
    return selection;
}

std::string_view binding_list_name(BindingList list) {
    switch (list) {
        case BindingList::Inputs: return "input";
        case BindingList::Outputs: return "output";
        case BindingList::Weights: return "weight";
    }
    return "binding";
}

std::uint64_t occupied_bytes(const TileImage& tile) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(tile.segments.size());
    for (const Segment& segment : tile.segments) {
        const std::uint64_t start = std::clamp<std::uint64_t>(segment.address, WINDOW_BASE, WINDOW_END);
        const std::uint64_t end =
            std::clamp<std::uint64_t>(std::uint64_t{segment.address} + segment.memory_size, WINDOW_BASE, WINDOW_END);
        if (end > start) {
            ranges.emplace_back(start, end);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t used = 0;
    std::uint64_t covered = WINDOW_BASE;  // everything below is counted
    for (const auto& [start, end] : ranges) {
        if (end > covered) {
            used += end - std::max(start, covered);
            covered = end;
        }
    }
    return used;
}

std::string map_svg(const Application& app, const LayoutViolations& violations, const MapView& view) {
    return Picture(app, violations, view).draw();
}

}  // namespace zelpkg
