// zelpkg info: a summary of the package, then one section per part of the
// model. Long lists are tables with aligned columns, one row per item, so a
// package with thousands of tiles reads the same as a small one.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "commands.hpp"
#include "numbers.hpp"
#include "table.hpp"
#include "zel_package/binding_lists.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;
using Align = Table::Align;

// Used by all the tables here, so that their rows sit under the unindented section titles.
constexpr std::string_view INDENT = "  ";
constexpr std::size_t ATTACH_ORDER_PER_LINE = 16;

// Lower-case hex without padding: 4096 gives 0x1000.
std::string address(std::uint64_t value) { return fmt::format("0x{:x}", value); }

// The plural is formed by adding "s" alone, so `noun` must be a singular that allows it: 1 gives
// "1 slice", 0 gives "0 slices".
std::string counted(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// Totals of sizes that each fit in 64 bits may not: they stop at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The comparison is made against the maximum less b, which cannot wrap, whereas a + b could
    // wrap to a small number and pass. With a one below the maximum and b = 3, a exceeds the
    // maximum less 3, so the result is the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The fields of a segment that the segments table shows in columns of its
// own; every other field of the description follows them, titled by its
// name, so a field added to Segment shows here by itself.
constexpr std::array<std::string_view, 6> SEGMENT_COLUMNS{"address", "memory_size", "file_size",
                                                           "blob",    "blob_offset", "flags"};

// Decides for both the header and the rows of the segments table which fields have a fixed column,
// so the two leave out the same ones.
template <std::size_t N>
constexpr bool shown_by_name(const std::array<std::string_view, N>& shown, std::string_view name) {
    return std::ranges::find(shown, name) != shown.end();
}

// A name here that matched no field would stop filtering, and the renamed field would show twice,
// in its fixed column and again among the extra ones. The check also supports the count comparison
// in print_tiles: as all six names are real fields, a larger field count means that there is a
// further field to show.
static_assert(std::ranges::all_of(SEGMENT_COLUMNS, [](std::string_view name) {
                  bool found = false;
                  for_each_field<Segment>([&](const auto& field) { found = found || field.name == name; });
                  return found;
              }),
              "the segments table names a field that Segment does not have");

// A shape of 2 and 3 gives "[2, 3]"; an empty one gives "[]".
std::string shape_text(std::span<const std::uint32_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Adds up the slices as listed, so a region named by two slices counts twice. The sum stops at the
// 64-bit maximum instead of wrapping.
std::uint64_t binding_bytes(const Binding& binding) {
    std::uint64_t total = 0;
    for (const RegionSlice& slice : binding.slices) {
        total = saturating_add(total, slice.size);
    }
    return total;
}

// Each label is padded to 19 characters so that the values line up. The continuation line for
// trailing bytes, the verification line of print_info and the attach order use the same width.
void print_summary(Output& out, const std::filesystem::path& path, const PackageFile& file) {
    const Application& app = file.app;
    std::uint64_t blob_bytes = 0;
    std::uint64_t stored_bytes = 0;
    // These totals come from the storage records, while the count printed beside them comes from
    // the model's own blob list.
    for (const StoredBlob& stored : file.stored_blobs) {
        blob_bytes = saturating_add(blob_bytes, stored.decoded_size);
        stored_bytes = saturating_add(stored_bytes, stored.stored_size);
    }
    std::uint64_t segments = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t memory_bytes = 0;
    for (const TileImage& tile : app.tiles) {
        segments += tile.segments.size();
        // The sums run per segment, so a blob that several segments use counts once for each of
        // them, and the total from blobs can exceed the decoded size on the Blobs line. What a
        // segment takes from its blob and what it occupies in the tile are separate sizes, hence
        // two totals.
        for (const Segment& segment : tile.segments) {
            file_bytes += segment.file_size;
            memory_bytes += segment.memory_size;
        }
    }
    std::uint64_t page_bytes = 0;
    for (const HostPage& page : app.host_exchange.pages) {
        page_bytes = saturating_add(page_bytes, page.size);
    }
    out.print("File:              {}\n", shown(path));
    out.print("Size:              {}\n", size_text(file.size));
    if (file.trailing_bytes != 0) {
        out.print("                   {} after the package are ignored\n", counted(file.trailing_bytes, "byte"));
    }
    out.print("Compiler version:  {}\n", escaped(app.compiler_version, false));
    out.print("Target:            {} (schema {}, tile memory {}..{})\n", TARGET, SCHEMA_VERSION,
              address(TILE_MEMORY_BASE), address(TILE_MEMORY_END));
    out.print("Build digest:      {}\n", to_hex(app.build_digest()));
    out.print("Blobs:             {}, {} stored, {} decoded\n", app.blobs.size(), size_text(stored_bytes),
              size_text(blob_bytes));
    out.print("Tiles:             {}, {}, {} from blobs, {} of tile memory\n", app.tiles.size(),
              counted(segments, "segment"), size_text(file_bytes), size_text(memory_bytes));
    const auto lists = binding_lists(app);
    // The three lists are picked by index, each with its own noun. A further list would be printed
    // by the loop in print_info but would not be counted on this line.
    out.print("Bindings:          {}, {}, {}\n", counted(lists[0].bindings.size(), lists[0].singular),
              counted(lists[1].bindings.size(), lists[1].singular),
              counted(lists[2].bindings.size(), lists[2].singular));
    out.print("Host exchange:     {}, {}, {}\n", counted(app.host_exchange.pages.size(), "page"),
              size_text(page_bytes), counted(app.host_exchange.calls.size(), "call"));
    out.print("Entry points:      {}\n", app.entry_points.size());
    out.print("Config writes:     {}\n", app.device_config_writes.size());
}

// Joins two lists by position: blobs[i] supplies the digest, stored[i] the codec and the sizes.
void print_blobs(Output& out, std::span<const Blob> blobs, const std::vector<StoredBlob>& stored) {
    out.print("\nBlobs:\n");
    Table table({{"Index", Align::Right},
                 {"Codec"},
                 {"Stored", Align::Right},
                 {"Decoded", Align::Right},
                 {"Ratio", Align::Right},
                 {"Digest"}});
    // The callback must give the cells in the order of the columns above and close each row with
    // end(), so a new column needs its cell at the same place in the row. The other tables here
    // work the same way.
    table.print(out, INDENT, [&](Row& row) {
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            // If there are fewer storage records than blobs, the remaining rows show a default
            // record instead of reading past the end: with three blobs and two records, row 2 uses
            // the default.
            const StoredBlob storage = i < stored.size() ? stored[i] : StoredBlob{};
            const std::uint64_t decoded = storage.decoded_size;
            row.number(i);
            // Every codec other than Zstd is labelled "raw", so a new codec needs a case of its
            // own here.
            row.cell(storage.codec == BlobCodec::Zstd ? "zstd" : "raw");
            row.number(storage.stored_size);
            row.number(decoded);
            row.cell(ratio_text(decoded, storage.stored_size));
            row.cell(to_hex(blobs[i].digest));
            row.end();
        }
    });
}

// Prints one table of tiles, then one flat table of the segments of all tiles, where the repeated
// tile number ties each row back to the first table.
void print_tiles(Output& out, std::span<const TileImage> tiles) {
    out.print("\nTile images:\n");
    Table images({{"Tile", Align::Right},
                  {"Entry", Align::Right},
                  {"Command", Align::Right},
                  {"Diagnostic", Align::Right},
                  {"Segments", Align::Right}});
    images.print(out, INDENT, [&](Row& row) {
        for (const TileImage& tile : tiles) {
            row.number(tile.physical_tile);
            row.address(tile.entry_point);
            row.address(tile.command_address);
            row.address(tile.diagnostic_address);
            row.number(tile.segments.size());
            row.end();
        }
    });

    out.print("\nSegments:\n");
    // Seven fixed columns for six listed fields: the tile number belongs to the TileImage, and the
    // address appears only as the start of the range, while memory_size both ends the range and
    // has a column of its own.
    std::vector<Table::Column> columns{{"Tile", Align::Right},        {"Address range"},
                                       {"File size", Align::Right},   {"Memory size", Align::Right},
                                       {"Blob", Align::Right},        {"Blob offset", Align::Right},
                                       {"Flags", Align::Right}};
    // The extra columns are added in the order in which for_each_field visits them. The row
    // callback below walks the fields with the same filter, which keeps titles and cells paired.
    for_each_field<Segment>([&](const auto& field) {
        if (!shown_by_name(SEGMENT_COLUMNS, field.name)) {
            columns.push_back({std::string(field.name), Align::Right});
        }
    });
    Table segments(std::move(columns));
    segments.print(out, INDENT, [&](Row& row) {
        for (const TileImage& tile : tiles) {
            for (const Segment& segment : tile.segments) {
                row.number(tile.physical_tile);
                // The end is one past the last byte. Widening before the addition keeps an end
                // above 32 bits whole: 0xfffff000 plus 0x2000 gives 0x100001000.
                row.address_range(segment.address, std::uint64_t{segment.address} + segment.memory_size);
                row.number(segment.file_size);
                row.number(segment.memory_size);
                row.number(segment.blob);
                row.number(segment.blob_offset);
                row.address(segment.flags);
                // With just the six listed fields this is false at compile time, and the rows do
                // no field walk.
                if constexpr (field_count<Segment> > SEGMENT_COLUMNS.size()) {
                    for_each_field<Segment>([&](const auto& field) {
                        if (!shown_by_name(SEGMENT_COLUMNS, field.name)) {
                            // The field's own description chooses how its value is written, so no
                            // case per field is needed here.
                            row.cell(notation_text(field.of(segment), field.notation));
                        }
                    });
                }
                row.end();
            }
        }
    });
}

// Each binding of `list`, under its kind: "Input", "Output" or "Weight".
void print_bindings(Output& out, const BindingListView& list) {
    // Raises the first letter by ASCII arithmetic: 'i' is 8 past 'a', and 8 past 'A' is 'I', so
    // "input" becomes "Input". The noun must be non-empty and start with a lower-case letter.
    const std::string kind = static_cast<char>(list.singular[0] - 'a' + 'A') + std::string(list.singular.substr(1));
    for (const Binding& binding : list.bindings) {
        out.print("\n{} {}: {} {}, {}, {}\n", kind, zel_package::quoted(binding.name), escaped(binding.dtype, false), shape_text(binding.shape),
                  counted(binding.slices.size(), "slice"), counted(binding_bytes(binding), "byte"));
        // The heading already says "0 slices", so no table follows it.
        if (binding.slices.empty()) {
            continue;
        }
        Table slices({{"Tile", Align::Right},
                      {"Tile address", Align::Right},
                      {"File offset", Align::Right},
                      {"Size", Align::Right}});
        slices.print(out, INDENT, [&](Row& row) {
            for (const RegionSlice& slice : binding.slices) {
                row.number(slice.tile);
                row.address(slice.tile_address);
                row.number(slice.file_offset);
                row.number(slice.size);
                row.end();
            }
        });
    }
}

void print_attach_order(Output& out, std::span<const std::uint32_t> order) {
    out.print("  Attach order:    ");
    if (order.empty()) {
        out.print("(none)\n");
        return;
    }
    // With 40 entries, `at` takes 0, 16 and 32, and the last line holds the remaining 8. The first
    // line continues the label, later ones are indented to its width, and each line but the last
    // ends in a comma.
    for (std::size_t at = 0; at < order.size(); at += ATTACH_ORDER_PER_LINE) {
        const auto line = std::span(order).subspan(at, std::min(ATTACH_ORDER_PER_LINE, order.size() - at));
        out.print("{}{}{}\n", at == 0 ? "" : "                   ", fmt::join(line, ", "),
                  at + line.size() < order.size() ? "," : "");
    }
}

// Adds rows to a table that the caller has opened, so that inputs and outputs share one; the
// direction cell tells them apart. The cells must follow the column order in print_host_exchange,
// and an empty span adds nothing.
void add_host_slices(Row& row, std::string_view direction, std::span<const HostSlice> slices) {
    for (const HostSlice& slice : slices) {
        row.cell(direction);
        row.number(slice.page);
        row.number(slice.page_offset);
        row.number(slice.file_offset);
        row.number(slice.size);
        row.end();
    }
}

void print_host_exchange(Output& out, const HostExchange& exchange) {
    out.print("\nHost exchange:\n");
    out.print("  Startup mark:    {}\n", address(exchange.startup_mark));
    out.print("  Command word:    page {}, offset {}\n", exchange.command_page, exchange.command_offset);
    print_attach_order(out, exchange.attach_order);
    Table pages({{"Page", Align::Right}, {"Size", Align::Right}});
    out.print("\n");
    pages.print(out, INDENT, [&](Row& row) {
        for (const HostPage& page : exchange.pages) {
            row.number(page.index);
            row.number(page.size);
            row.end();
        }
    });
    for (const HostCall& call : exchange.calls) {
        out.print("\nHost call {}: command {}, {}, {} in, {} out\n", zel_package::quoted(call.name), call.command,
                  counted(call.phases, "phase"), counted(call.inputs.size(), "slice"),
                  counted(call.outputs.size(), "slice"));
        // A table is left out only when both directions are empty; a call with slices in one
        // direction still gets one.
        if (call.inputs.empty() && call.outputs.empty()) {
            continue;
        }
        Table slices({{"Direction"},
                      {"Page", Align::Right},
                      {"Page offset", Align::Right},
                      {"File offset", Align::Right},
                      {"Size", Align::Right}});
        slices.print(out, INDENT, [&](Row& row) {
            add_host_slices(row, "input", call.inputs);
            add_host_slices(row, "output", call.outputs);
        });
    }
}

void print_entry_points(Output& out, std::span<const EntryPoint> entry_points) {
    out.print("\nEntry points:\n");
    Table table({{"Name"}, {"Command", Align::Right}, {"External syncs", Align::Right}});
    table.print(out, INDENT, [&](Row& row) {
        for (const EntryPoint& entry : entry_points) {
            row.cell(zel_package::quoted(entry.name));
            row.number(entry.command);
            row.number(entry.external_syncs);
            row.end();
        }
    });
}

void print_config_writes(Output& out, std::span<const DeviceConfigWrite> writes) {
    out.print("\nDevice configuration writes:\n");
    Table table({{"Offset", Align::Right}, {"Value", Align::Right}});
    table.print(out, INDENT, [&](Row& row) {
        for (const DeviceConfigWrite& write : writes) {
            row.address(write.offset);
            // The register notation is named here because the column is written by hand, unlike
            // the extra segment columns, whose notation comes from the field.
            row.cell(notation_text(write.value, Notation::Register));
            row.end();
        }
    });
}

// Without `verify`, the package is read without the structural rules and
// build digest check, and a line names the first rule that it breaks.
Result<void> print_info(Output& out, const std::filesystem::path& package, bool verify) {
    // The report needs each blob's decoded size, not its bytes.
    auto file = read_package(package, ReadOptions{.verify = verify, .keep_blob_bytes = false});
    // Nothing has been printed yet, so a package that cannot be read leaves no partial report.
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const Application& app = file->app;
    print_summary(out, package, *file);
    if (!verify) {
        // A broken rule is only reported here: the rest of the report still follows and the result
        // is still success, which lets a malformed package be inspected.
        auto checked = app.validate(file->stored_blobs);
        out.print("Verification:      skipped; structural rules: {}; build digest not compared\n",
                  checked ? std::string("ok") : fmt::format("{} fails first", checked.error().diagnostic()));
    }
    print_blobs(out, app.blobs, file->stored_blobs);
    print_tiles(out, app.tiles);
    for (const BindingListView& list : binding_lists(app)) {
        print_bindings(out, list);
    }
    print_host_exchange(out, app.host_exchange);
    print_entry_points(out, app.entry_points);
    print_config_writes(out, app.device_config_writes);
    return {};
}

// declare gives CLI11 references to the members, parsing fills them, and run reads them. The
// object must therefore stay at the same address from declare until parsing is over.
class Info final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("PKG", packages_, "Package files (- for standard input)")->required();
        command.add_flag("--no-verify", no_verify_,
                         "Skip the structural rules and the build digest check, and say which rule fails first");
    }

    Result<void> run(Output& out) override {
        // The option is stated as a negative and print_info takes the positive, hence the
        // negation.
        return for_each_package(out, packages_, "\n",
                                [&](const auto& package) { return print_info(out, package, !no_verify_); });
    }

private:
    std::vector<std::filesystem::path> packages_;
    bool no_verify_ = false;
};

}  // namespace

// Info is local to this file, so other files can create the command only through this function.
std::unique_ptr<Command> info_command() { return std::make_unique<Info>(); }

}  // namespace zelpkg
