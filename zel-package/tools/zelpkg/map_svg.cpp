// The picture is built as text, top to bottom: title, legend, the overview
// grid (many tiles), then the band view. Positions are computed from the
// tile memory window, or the range chosen, so a segment's x and width are its
// address and size on a linear axis; elements outside the window are pinned
// to its edge, those wholly outside a chosen range are left out.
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
#include "numbers.hpp"
#include "picture.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// Left end of the axis unless a range is chosen; TILE_MEMORY_END is the right end.
constexpr std::uint64_t WINDOW_BASE = TILE_MEMORY_BASE;
/// Ticks are a power of two apart, at most this many over the axis.
constexpr std::uint64_t MOST_TICKS = 16;

// All lengths are in SVG user units. The axis takes 1200 - 110 - 30 = 1060 of the width, and the
// left margin holds the band labels, which end 8 before it.
constexpr double WIDTH = 1200;
constexpr double LEFT = 110;
constexpr double RIGHT = 30;
constexpr double PLOT = WIDTH - LEFT - RIGHT;
// Pitch less height leaves 12 between bands. Slice frames reach 3 below a band and marker
// triangles 8 above the next one, so the two do not meet.
constexpr double BAND_HEIGHT = 18;
constexpr double BAND_PITCH = 30;
constexpr double LEGEND_PITCH = 22;

using picture::FLAG_COLOURS;
using picture::FREE;
using picture::MARKERS;
using picture::OCCUPANCY_COLOURS;
using picture::REJECTED;
using picture::REJECTED_LIGHT;


// Gives "1 tile" but "0 tiles" and "2 tiles"; it suits only nouns whose plural just adds an s.
std::string counted(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// The messages of every rejected element, keyed by its place in the model.
struct Rejections {
    // Keyed by tile position and segment index, not by physical id, because two tiles may share an
    // id.
    std::map<std::pair<std::size_t, std::size_t>, std::string> segments;
    std::map<std::tuple<BindingList, std::size_t, std::size_t>, std::string> slices;
    std::vector<bool> tiles;  // by tile position: any segment rejected

    // Sized for the whole package so that the overview can index it by any tile position. The tile
    // positions in the violations must be below tile_count.
    Rejections(const LayoutViolations& violations, std::size_t tile_count) : tiles(tile_count, false) {
        // An element that breaks several rules gets one text, "a; b". The maps therefore hold one
        // entry per rejected element, and their sizes are the counts in the summary line.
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

/// Reads a tile's marker addresses, in the order of MARKERS.
std::array<std::uint64_t, MARKERS.size()> marker_addresses(const TileImage& tile) {
    std::array<std::uint64_t, MARKERS.size()> addresses{};
    // Matches each marker to a tile field by name. A marker whose name fits no U32 field keeps
    // address 0.
    for (std::size_t k = 0; k < MARKERS.size(); ++k) {
        for_each_field<TileImage>([&](const auto& field) {
            // This has to be decided at compile time: the lambda is instantiated for fields of
            // other kinds too, whose values need not convert to an address.
            if constexpr (std::remove_cvref_t<decltype(field)>::kind == FieldKind::U32) {
                if (field.name == MARKERS[k].field) {
                    addresses[k] = field.of(tile);
                }
            }
        });
    }
    return addresses;
}

/// The addresses that `tiles` use, padded by 5 % and at least 16 bytes on each
/// side, within the window; the window where they use none.
AddressRange fitted_range(const Application& app, const std::vector<std::size_t>& tiles) {
    // The ends start out crossed, so the first call of take sets both, and ends that are still
    // crossed at the end mean that nothing was taken.
    std::uint64_t low = TILE_MEMORY_END;
    std::uint64_t high = WINDOW_BASE;
    const auto take = [&](std::uint64_t start, std::uint64_t end) {
        // Clamping keeps the result inside the window. An element beyond an edge still stretches
        // the range to that edge, which is where the drawing pins it.
        low = std::min(low, std::clamp(start, WINDOW_BASE, TILE_MEMORY_END));
        high = std::max(high, std::clamp(end, WINDOW_BASE, TILE_MEMORY_END));
    };
    std::vector<std::uint32_t> ids;
    for (const std::size_t i : tiles) {
        const TileImage& tile = app.tiles[i];
        ids.push_back(tile.physical_tile);
        for (const Segment& segment : tile.segments) {
            // Widened to 64 bits before adding, since address plus size can pass 2^32.
            take(segment.address, std::uint64_t{segment.address} + segment.memory_size);
        }
        for (const std::uint64_t address : marker_addresses(tile)) {
            // Marker addresses outside the window are ignored, so an address of 0 below the window
            // does not drag the range to its base. One inside counts as a single byte.
            if (address >= WINDOW_BASE && address < TILE_MEMORY_END) {
                take(address, address + 1);
            }
        }
    }
    // The binary search below needs sorted ids; repeated ids do no harm.
    std::sort(ids.begin(), ids.end());
    for (const BindingListView& list : binding_lists(app)) {
        for (const Binding& binding : list.bindings) {
            for (const RegionSlice& slice : binding.slices) {
                // Only slices on the banded tiles count; those on other tiles would widen the axis
                // for nothing.
                if (std::binary_search(ids.begin(), ids.end(), slice.tile)) {
                    take(slice.tile_address, std::uint64_t{slice.tile_address} + slice.size);
                }
            }
        }
    }
    // Equal ends count as no use as well, for example a lone segment of size 0. The range returned
    // thus has a width, which x_of divides by.
    if (high <= low) {
        return {WINDOW_BASE, TILE_MEMORY_END};
    }
    // A twentieth is 5 %: 4096 used bytes get 204 on each side, while 100 bytes would get 5 and
    // are raised to 16.
    const std::uint64_t pad = std::max<std::uint64_t>(16, (high - low) / 20);
    // The padding is cut to the room left on each side, which also keeps the unsigned subtraction
    // from going below the window.
    return {low - std::min(pad, low - WINDOW_BASE), high + std::min(pad, TILE_MEMORY_END - high)};
}

// The constructor settles which tiles get bands and what the axis spans; draw() then appends to
// body_ while y_ moves down the page. Each part starts at the y_ that the part before it left, so
// the calls in draw() cannot be swapped freely. draw() is meant for one call per object, as body_
// is not cleared. The model and the view are held by reference and must outlive the object.
class Picture {
public:
    Picture(const Application& app, const LayoutViolations& violations, const MapView& view)
        : app_(app), rejections_(violations, app.tiles.size()), view_(view), flags_(picture::flag_values(app)) {
        // A selection decides alone when there is one. Without it a package of up to
        // BAND_VIEW_TILES tiles gets a band for each, and a larger one gets none.
        for (std::size_t i = 0; i < app.tiles.size(); ++i) {
            const bool chosen = view.band_tiles ? view.band_tiles->contains(app.tiles[i].physical_tile)
                                                : app.tiles.size() <= BAND_VIEW_TILES;
            if (chosen) {
                bands_.push_back(i);
            }
        }
        // This comes after the choice of bands because fitting measures the tiles in bands_. With
        // neither option the ends keep their defaults, the whole window.
        if (view.range) {
            low_ = view.range->start;
            high_ = view.range->end;
        } else if (view.fit) {
            const AddressRange fitted = fitted_range(app, bands_);
            low_ = fitted.start;
            high_ = fitted.end;
        }
        // Set for --fit even where fitted_range fell back to the whole window, so elements outside
        // the window are then left out and not pinned.
        chosen_range_ = view.range || view.fit;
    }

    std::string draw() {
        // For text, y is the baseline, so the first line starts at 30 and not at the top edge.
        y_ = 30;
        out("<text class=\"heading\" x=\"{}\" y=\"{}\" font-size=\"18\" font-weight=\"bold\">Tile memory of {}</text>\n",
            LEFT, y_, xml_text(view_.title));
        y_ += 22;
        std::size_t segments = 0;
        for (const TileImage& tile : app_.tiles) {
            segments += tile.segments.size();
        }
        // The data attributes and the "showing" part appear only with a chosen range. The counts
        // cover the whole package, not just the tiles drawn as bands.
        out("<text class=\"summary\" x=\"{}\" y=\"{}\"{}>{}, {}; window {}..{}{}{}</text>\n", LEFT, y_,
            chosen_range_ ? fmt::format(" data-low=\"{}\" data-high=\"{}\"", address_text(low_), address_text(high_))
                          : std::string(),
            counted(app_.tiles.size(), "tile"), counted(segments, "segment"), address_text(WINDOW_BASE),
            address_text(TILE_MEMORY_END),
            chosen_range_ ? fmt::format("; showing {}..{}", address_text(low_), address_text(high_)) : std::string(),
            view_.verified ? std::string()
                           : fmt::format("; read without verification: {} and {} rejected",
                                         counted(rejections_.segments.size(), "segment"),
                                         counted(rejections_.slices.size(), "slice")));
        y_ += 16;
        if (!view_.verified) {
            // The rules about the whole package (tiles, configuration writes)
            // have no element to mark: the first that fails is stated here.
            const auto checked = app_.validate();
            out("<text class=\"verification\" x=\"{}\" y=\"{}\"{}>{}</text>\n", LEFT, y_,
                checked ? std::string() : fmt::format(" fill=\"{}\" font-weight=\"bold\"", REJECTED),
                checked ? std::string("the structural rules pass; build digest not compared")
                        : fmt::format("first rule that fails: {}", xml_text(checked.error().diagnostic())));
            // The extra line takes room only when it is written; a verified picture starts its
            // legend 16 higher.
            y_ += 16;
        }
        draw_legend();
        // The grid gives the context that the bands lack: it appears when the package is too large
        // for bands by default, or when a selection leaves some tiles out.
        if (app_.tiles.size() > BAND_VIEW_TILES || (view_.band_tiles && bands_.size() < app_.tiles.size())) {
            draw_overview();
        }
        draw_bands();
        // The header is written last because the height is known only once every part has moved
        // y_. The 20 added is a bottom margin.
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
        // Appends as is, with no newline and no escaping, so text from the package has to pass
        // through xml_text at the caller.
        fmt::format_to(std::back_inserter(body_), format, std::forward<Args>(args)...);
    }

    std::string_view flag_colour(std::uint32_t flags) const {
        // The colour follows from the position of the value in flags_, which must be sorted for
        // lower_bound. With more distinct values than colours, the modulo starts the palette
        // again.
        const auto at = std::lower_bound(flags_.begin(), flags_.end(), flags) - flags_.begin();
        return FLAG_COLOURS[static_cast<std::size_t>(at) % FLAG_COLOURS.size()];
    }

    // One legend entry at (x, y); returns the x of the next entry.
    double legend_entry(double x, const picture::LegendEntry& entry) {
        const std::string_view label = entry.label;
        // Text width is estimated at 6.9 per character. A label of 10 characters needs 40 + 69 =
        // 109, so it moves to a new row when x is above 1091.
        if (x + 40 + 6.9 * static_cast<double>(label.size()) > WIDTH) {
            x = LEFT;
            y_ += LEGEND_PITCH;
        }
        // The group is shifted to the entry's place, so the swatch shapes below use coordinates
        // relative to its corner.
        out("<g class=\"legend-entry\" transform=\"translate({},{})\">", x, y_);
        switch (entry.swatch) {
            case picture::Swatch::Fill: out("<rect width=\"14\" height=\"14\" fill=\"{}\"/>", entry.colour); break;
            // Uses the same opacity as the zero-filled part in draw_segment, so that the swatch
            // matches the picture.
            case picture::Swatch::ZeroFill:
                out("<rect width=\"14\" height=\"14\" fill=\"{}\" fill-opacity=\"{}\"/>", entry.colour,
                    picture::ZERO_FILL_OPACITY);
                break;
            case picture::Swatch::Free:
                out("<rect width=\"14\" height=\"14\" fill=\"{}\" stroke=\"{}\"/>", entry.colour, picture::FREE_STROKE);
                break;
            case picture::Swatch::Slice:
                out("<rect x=\"1\" y=\"1\" width=\"12\" height=\"12\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
                    "stroke-dasharray=\"3 2\"/>",
                    entry.colour);
                break;
            case picture::Swatch::Marker: out("<path d=\"M2 2 h10 l-5 10 z\" fill=\"{}\"/>", entry.colour); break;
        }
        out("<text x=\"20\" y=\"11\">{}</text></g>\n", xml_text(label));
        // The label begins 20 to the right of the swatch's edge, which leaves a gap of 14 before
        // the next entry.
        return x + 34 + 6.9 * static_cast<double>(label.size());
    }

    void draw_legend() {
        out("<g id=\"legend\">\n");
        double x = LEFT;
        for (const picture::LegendEntry& entry : picture::legend(flags_)) {
            x = legend_entry(x, entry);
        }
        // legend_entry moves y_ only when it wraps, so the last row still has to be stepped over
        // here.
        y_ += LEGEND_PITCH + 10;
        out("</g>\n");
    }

    void draw_overview() {
        const std::size_t count = app_.tiles.size();
        // The root of four times the count makes the grid about four times as wide as high: 1024
        // tiles give 64 columns and 16 rows. For 100 tiles the root is 20 and is raised to 32
        // columns.
        const auto columns = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count) * 4))), 32, 256);
        // Cells fill the plot width but stay at 24 or below: 64 columns give 1060 / 64 = 16.56,
        // while 32 columns would give 33.1 and are held at 24.
        const double cell = std::min(24.0, PLOT / static_cast<double>(columns));
        out("<text class=\"heading\" x=\"{}\" y=\"{}\" font-weight=\"bold\">Occupancy of the window, one cell per "
            "tile{}</text>\n",
            LEFT, y_ + 4, bands_.empty() ? " (choose tiles to draw as bands with --tiles)" : "");
        y_ += 14;
        out("<g id=\"overview\">\n");
        for (std::size_t i = 0; i < count; ++i) {
            const TileImage& tile = app_.tiles[i];
            const std::uint64_t used = picture::occupied_bytes(tile);
            const double share = static_cast<double>(used) / static_cast<double>(TILE_MEMORY_SIZE);
            // Shade 0 is kept for tiles with no byte used, so a nearly empty tile still shows as
            // 1. A share of 0.95 gives 1 + 9 = 10, and a full tile would give 11 and is capped, so
            // the palette needs 11 entries.
            const std::size_t shade =
                used == 0 ? 0 : std::min<std::size_t>(10, 1 + static_cast<std::size_t>(share * 10));
            const bool rejected = rejections_.tiles[i];
            // Marks tiles only when --tiles was given. A tile that is both rejected and selected
            // carries both classes but gets the red outline.
            const bool selected = view_.band_tiles && view_.band_tiles->contains(tile.physical_tile);
            // Tiles fill the grid row by row in model order. Each square takes 0.9 of its cell,
            // which leaves a gap to the next one.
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
        // A partly filled row counts in full: 33 tiles in 32 columns take two rows.
        y_ += std::ceil(static_cast<double>(count) / static_cast<double>(columns)) * cell + 10;
        out("<g id=\"occupancy-legend\">\n");
        double x = LEFT;
        for (const picture::LegendEntry& entry : picture::occupancy_legend()) {
            x = legend_entry(x, entry);
        }
        y_ += LEGEND_PITCH + 14;
        out("</g>\n");
    }

    // The x of `address` on the axis, pinned to its ends.
    [[nodiscard]] double x_of(std::uint64_t address) const {
        // The clamp pins outside addresses and keeps the unsigned subtraction from wrapping. It
        // needs low_ below high_, which both ways of choosing a range ensure. On the axis
        // 0x4c000..0x50000, address 0x4e000 is halfway, at 110 + 530 = 640.
        const std::uint64_t clamped = std::clamp(address, low_, high_);
        return LEFT + static_cast<double>(clamped - low_) * PLOT / static_cast<double>(high_ - low_);
    }

    // Whether [start, end) is drawn: always over the window, where it meets a chosen range.
    [[nodiscard]] bool shown_range(std::uint64_t start, std::uint64_t end) const {
        // Both ranges are half-open, so touching is not meeting: with 0x1000..0x2000 chosen,
        // 0xf00..0x1000 is left out. An empty range has no bytes to meet with and counts by its
        // start: shown at 0x1000, not at 0x2000.
        return !chosen_range_ || (start < high_ && (end > low_ || (end == start && start >= low_)));
    }

    void draw_axis(double top, double bottom) {
        out("<g id=\"axis\">\n");
        // Doubles until at most 16 steps fit. The range 0x4c000..0x50000 spans 16384 bytes: 512
        // would give 32 steps, 1024 gives 16 and is kept.
        std::uint64_t step = 1;
        while ((high_ - low_) / step > MOST_TICKS) {
            step *= 2;
        }
        std::vector<std::uint64_t> ticks{low_};
        // Begins at the first multiple of the step above low_ and stops before high_. The two ends
        // are added separately, so they have a tick even when they are no multiple, and none
        // appears twice.
        for (std::uint64_t at = (low_ / step + 1) * step; at < high_; at += step) {
            ticks.push_back(at);
        }
        ticks.push_back(high_);
        double labelled = -100;  // x of the last label: a label too close to it is left out
        for (std::uint64_t tick : ticks) {
            const double x = x_of(tick);
            out("<line class=\"tick\" x1=\"{0:.2f}\" x2=\"{0:.2f}\" y1=\"{1}\" y2=\"{2}\" stroke=\"#999999\" "
                "stroke-opacity=\"0.4\"/>",
                x, top, bottom);
            // The right end is labelled in any case, so other labels keep 70 away from it and 48
            // from the one before. With 16 steps the ticks are 66.25 apart: the last inner one is
            // too close to the end and stays a bare line.
            if (tick == high_ || (x - labelled >= 48 && x_of(high_) - x >= 70)) {
                out("<text x=\"{:.2f}\" y=\"{}\" text-anchor=\"middle\" font-size=\"10\">{}</text>", x, top - 4,
                    address_text(tick));
                labelled = x;
            }
            out("\n");
        }
        out("</g>\n");
    }

    // Valid only once draw_bands has set bands_top_.
    double band_y(std::size_t band) const { return bands_top_ + static_cast<double>(band) * BAND_PITCH; }

    // x and width of [start, end) on the axis, at least `least` wide.
    [[nodiscard]] std::pair<double, double> span_of(std::uint64_t start, std::uint64_t end, double least) const {
        // Tiny or empty ranges are widened to stay visible. Near the right edge the widened box is
        // shifted left to stay within the plot: an empty range at high_ with a least width of 2
        // starts at 1168, not 1170.
        const double x0 = x_of(start);
        const double width = std::max(x_of(end) - x0, least);
        return {std::min(x0, LEFT + PLOT - width), width};
    }

    // Takes the tile's position in the model, not its physical id, because that is how the
    // rejections are keyed.
    void draw_segment(std::size_t tile_index, std::size_t index, double y) {
        const TileImage& tile = app_.tiles[tile_index];
        const Segment& segment = tile.segments[index];
        const auto found = rejections_.segments.find({tile_index, index});
        const bool rejected = found != rejections_.segments.end();
        const std::uint64_t start = segment.address;
        // Capped at the memory size, so a rejected segment whose file size is the larger one does
        // not get a file part that runs past its end.
        const std::uint64_t file_end = start + std::min(segment.file_size, segment.memory_size);
        const std::uint64_t end = start + segment.memory_size;
        // Returns before anything is written, so no group is left open.
        if (!shown_range(start, end)) {
            return;
        }
        out("<g class=\"segment{}\" data-tile=\"{}\" data-index=\"{}\"", rejected ? " rejected" : "",
            tile.physical_tile, index);
        // Appends to the tag opened above, which the next call closes with ">". These three writes
        // have to stay in this order.
        picture::append_data_attributes(body_, segment);
        out("{}><title>{}{}</title>",
            rejected ? fmt::format(" data-violation=\"{}\"", xml_text(found->second)) : std::string(),
            picture::tooltip_text(picture::segment_tooltip(), segment,
                                  {{"tile", fmt::format("{}", tile.physical_tile)},
                                   {"index", fmt::format("{}", index)},
                                   {"end", address_text(end)}}),
            rejected ? fmt::format("; rejected: {}", xml_text(found->second)) : std::string());
        const std::string_view solid = rejected ? REJECTED : flag_colour(segment.flags);
        // The whole segment at least `least` wide, split into its blob-backed
        // part and its zero-filled rest, each at least a pixel where it has both.
        const bool has_file = file_end > start || segment.memory_size == 0;
        // False for a segment of size 0, which is drawn as a file part alone so that it does not
        // vanish.
        const bool has_zero = end > file_end;
        const auto [x, width] =
            span_of(start, end, rejected ? picture::REJECTED_LEAST_WIDTH : picture::LEAST_WIDTH);
        // The boundary is kept one unit from either end. If 8 of 4096 bytes come from the file on
        // a 16384-byte axis, the part would be 0.52 wide and is raised to 1. std::clamp needs its
        // bounds in order, so the least widths must not go below 2.
        const double file_width = !has_zero ? width
                                  : !has_file ? 0
                                              : std::clamp(x_of(file_end) - x_of(start), 1.0, width - 1);
        if (has_file) {
            out("<rect class=\"file\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\"/>", x, y,
                file_width, BAND_HEIGHT, solid);
        }
        // A rejected segment gets a light red at full opacity here, where a normal one gets its
        // own colour made translucent.
        if (has_zero) {
            out("<rect class=\"zero\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\" "
                "fill-opacity=\"{}\"/>",
                x + file_width, y, width - file_width, BAND_HEIGHT, rejected ? REJECTED_LIGHT : solid,
                rejected ? "1" : picture::ZERO_FILL_OPACITY);
        }
        // Painted after both fills so that they do not cover half of its stroke.
        if (rejected) {
            out("<rect class=\"outline\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"none\" "
                "stroke=\"{}\" stroke-width=\"2\"/>",
                x, y, width, BAND_HEIGHT, REJECTED);
        }
        out("</g>\n");
    }

    void draw_slice(BindingList list, std::size_t binding_index, std::size_t index, double y) {
        // The three indices come from the walk over the same lists in draw_bands, so they are in
        // range.
        const BindingListView bindings = binding_list(app_, list);
        const Binding& binding = bindings.bindings[binding_index];
        const RegionSlice& slice = binding.slices[index];
        const auto found = rejections_.slices.find({list, binding_index, index});
        const bool rejected = found != rejections_.slices.end();
        const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
        if (!shown_range(slice.tile_address, end)) {
            return;
        }
        const auto [x, width] =
            span_of(slice.tile_address, end, rejected ? picture::REJECTED_LEAST_WIDTH : picture::LEAST_WIDTH);
        // The tag stays open until the attributes of the slice have been appended behind it.
        out("<rect class=\"slice{}\" data-list=\"{}\" data-binding=\"{}\" data-slice=\"{}\"",
            rejected ? " rejected" : "", bindings.singular, xml_text(binding.name), index);
        picture::append_data_attributes(body_, slice);
        // The frame reaches 3 above and below the band and has no fill, so the segment under it
        // stays visible even when both cover the same addresses. A rejected slice has a solid,
        // thicker red frame in place of the dashes.
        out("{} x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"{}\" "
            "stroke-dasharray=\"{}\"><title>{}{}</title></rect>\n",
            rejected ? fmt::format(" data-violation=\"{}\"", xml_text(found->second)) : std::string(), x, y - 3,
            width, BAND_HEIGHT + 6, rejected ? REJECTED : picture::SLICE_STROKE, rejected ? 2.5 : 1.5,
            rejected ? "none" : "3 2",
            picture::tooltip_text(picture::slice_tooltip(), slice,
                                  {{"list", std::string(bindings.singular)},
                                   {"name", zel_package::quoted(binding.name)},
                                   {"slice", fmt::format("{}", index)},
                                   {"end", address_text(end)}}),
            rejected ? fmt::format("; rejected: {}", xml_text(found->second)) : std::string());
    }

    void draw_markers(const TileImage& tile, double y) {
        const std::array<std::uint64_t, MARKERS.size()> addresses = marker_addresses(tile);
        // Left to right, each marker at least a pitch right of the one before;
        // one moved off its address is joined to it by a line along the band.
        // Markers outside a chosen range are left out, and push no other.
        std::vector<std::size_t> order;
        // A marker counts as one byte long, the same as in fitted_range, so one at the end of a
        // chosen range is outside it.
        for (std::size_t k = 0; k < MARKERS.size(); ++k) {
            if (shown_range(addresses[k], addresses[k] + 1)) {
                order.push_back(k);
            }
        }
        // Stable, so markers with equal addresses keep the order of MARKERS and the picture stays
        // the same from run to run.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return addresses[a] < addresses[b]; });
        // Indexed by the marker's place in MARKERS, not by its rank from left to right.
        std::array<double, MARKERS.size()> bodies{};
        for (std::size_t i = 0; i < order.size(); ++i) {
            const double tip = x_of(addresses[order[i]]);
            // Compares with the final place of the marker before, so a shift carries on: three
            // markers at x 200 end up at 200 and one and two pitches to the right of it.
            bodies[order[i]] = i == 0 ? tip : std::max(tip, bodies[order[i - 1]] + picture::MARKER_PITCH);
        }
        for (std::size_t k = 0; k < MARKERS.size(); ++k) {
            const std::uint64_t address = addresses[k];
            if (std::find(order.begin(), order.end(), k) == order.end()) {
                continue;
            }
            // Tests the tile memory window, not the chosen range: such a marker is pinned to the
            // edge, and its tooltip has to say so.
            const bool outside = address < WINDOW_BASE || address >= TILE_MEMORY_END;
            const double tip = x_of(address);
            // Each form closes the quote of the d attribute itself, because the second one adds a
            // stroke after it. The exact comparison works since an unmoved body holds the same
            // result of x_of.
            const std::string shape =
                bodies[k] == tip ? fmt::format("M{:.2f} {} l-4 -7 h8 z\"", tip, y - 1)
                                 : fmt::format("M{0:.2f} {1} l-4 -7 h8 z M{2:.2f} {1} H{0:.2f}\" stroke=\"{3}\"",
                                               bodies[k], y - 1, tip, MARKERS[k].colour);
            out("<path class=\"marker\" data-kind=\"{}\" data-tile=\"{}\" data-address=\"{}\" d=\"{} fill=\"{}\">"
                "<title>tile {} {} address {}{}</title></path>\n",
                MARKERS[k].kind, tile.physical_tile, address_text(address), shape, MARKERS[k].colour,
                tile.physical_tile, MARKERS[k].kind, address_text(address), outside ? " (outside tile memory)" : "");
        }
    }

    void draw_bands() {
        // Slices whose tile is not in the package have no band of their own.
        std::map<std::uint32_t, std::vector<std::size_t>> bands_of_tile;
        for (std::size_t band = 0; band < bands_.size(); ++band) {
            bands_of_tile[app_.tiles[bands_[band]].physical_tile].push_back(band);
        }
        // Counts all tiles, not just the banded ones. This separates a slice on a tile without a
        // band, which is skipped, from one on a tile that the package lacks, and it also reveals
        // duplicate ids.
        std::map<std::uint32_t, std::size_t> tile_count;
        for (const TileImage& tile : app_.tiles) {
            ++tile_count[tile.physical_tile];
        }
        struct Placed {
            BindingList list;
            std::size_t binding, slice, band;
        };
        // Slices are gathered before anything is drawn: the axis has to know whether the extra row
        // exists, and the slices are painted only after the segments.
        std::vector<Placed> placed;
        bool orphans = false;
        for (const BindingListView& view : binding_lists(app_)) {
            const BindingList list = view.list;
            for (std::size_t b = 0; b < view.bindings.size(); ++b) {
                for (std::size_t s = 0; s < view.bindings[b].slices.size(); ++s) {
                    const std::uint32_t tile = view.bindings[b].slices[s].tile;
                    if (!tile_count.contains(tile)) {
                        // The index after the last band stands for the extra row that collects
                        // slices with no tile.
                        placed.push_back({list, b, s, bands_.size()});
                        orphans = true;
                    } else if (auto at = bands_of_tile.find(tile); at != bands_of_tile.end()) {
                        // If several banded tiles share the id, the slice is drawn on each of
                        // them, as the id alone does not say which is meant.
                        for (std::size_t band : at->second) {
                            placed.push_back({list, b, s, band});
                        }
                    }
                }
            }
        }
        // Slices without a tile are worth a band view of their own, even where no tile was chosen
        // for it.
        if (bands_.empty() && !orphans) {
            return;
        }
        // Leaves room above the first band for the tick labels, which sit 14 above it.
        y_ += 20;
        bands_top_ = y_;
        const std::size_t rows = bands_.size() + (orphans ? 1 : 0);
        // Drawn first so that the tick lines lie behind the bands.
        draw_axis(bands_top_ - 10, bands_top_ + static_cast<double>(rows) * BAND_PITCH);
        out("<g id=\"bands\">\n");
        for (std::size_t band = 0; band < rows; ++band) {
            const double y = band_y(band);
            // True only for the extra row. It has no tile, so each lookup through bands_[band]
            // below is guarded by this flag.
            const bool orphan = band == bands_.size();
            // A physical tile that the package holds more than once: its
            // bands are outlined in red.
            const std::size_t copies = orphan ? 0 : tile_count[app_.tiles[bands_[band]].physical_tile];
            out("<g class=\"band{}\" data-tile=\"{}\"", copies > 1 ? " duplicate" : "",
                orphan ? std::string("none") : fmt::format("{}", app_.tiles[bands_[band]].physical_tile));
            if (!orphan) {
                picture::append_data_attributes(body_, app_.tiles[bands_[band]]);
            }
            // The last argument closes the rect: with "/>" for a plain band, or with a title and
            // an end tag for a duplicate. The format string itself leaves it open.
            out("><text x=\"{}\" y=\"{}\" text-anchor=\"end\"{}>{}</text>"
                "<rect class=\"free\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"{}\"{}{}"
                "</g>\n",
                LEFT - 8, y + 13, copies > 1 ? fmt::format(" fill=\"{}\"", REJECTED) : std::string(),
                orphan ? std::string("no such tile")
                       : fmt::format("tile {}", app_.tiles[bands_[band]].physical_tile),
                LEFT, y, PLOT, BAND_HEIGHT, orphan ? REJECTED_LIGHT : FREE,
                copies > 1 ? REJECTED : picture::FREE_STROKE, copies > 1 ? " stroke-width=\"2\"" : "",
                copies > 1 ? fmt::format("><title>tile {}: the package holds {} tiles with this physical id</title></rect>",
                                         app_.tiles[bands_[band]].physical_tile, copies)
                           : std::string("/>"));
        }
        out("</g>\n<g id=\"segments\">\n");
        // Runs over the tile bands only, since the extra row has no segments or markers.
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
        // Moves past the last row, from which draw() takes the height of the document.
        y_ = band_y(rows);
    }

    const Application& app_;
    // Copies the messages by key at construction, so the violations themselves are not kept.
    Rejections rejections_;
    const MapView& view_;
    // The distinct flag values; a value's position here selects its colour both in the legend and
    // on the segments.
    std::vector<std::uint32_t> flags_;
    std::vector<std::size_t> bands_;  // tile positions drawn as bands, in model order
    // Everything after the document header; draw() puts the header in front once the height is
    // known.
    std::string body_;
    double y_ = 0;
    double bands_top_ = 0;
    // Bounds of the half-open range on the axis; high_ has to stay above low_.
    std::uint64_t low_ = WINDOW_BASE;  // the addresses that the axis spans
    std::uint64_t high_ = TILE_MEMORY_END;
    bool chosen_range_ = false;  // by --range or --fit: what lies wholly outside is left out
};
}  // namespace

// Both ends of a range are included, and a selection without ranges contains no tile.
bool TileSelection::contains(std::uint32_t tile) const {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& range) { return range.first <= tile && tile <= range.second; });
}

// The Picture lasts only for this expression, so its references to the arguments stay valid while
// it draws.
std::string map_svg(const Application& app, const LayoutViolations& violations, const MapView& view) {
    return Picture(app, violations, view).draw();
}

}  // namespace zelpkg
