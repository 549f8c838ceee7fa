// zelpkg diff: the comparison of two packages (compare.cpp) in its text and
// JSON forms, and the storage of packages whose models are the same.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "commands.hpp"
#include "compare.hpp"
#include "table.hpp"
#include "zel_package/storage.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

/// Exit statuses of diff besides 0, the same content, as `diff` has them.
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

struct DiffRequest {
    std::filesystem::path before;
    std::filesystem::path after;
    bool json = false;
    bool no_verify = false;  ///< read without the structural rules and the build digest check
};

// ---- Storage

/// What differs in storage between two files whose models are the same.
struct Storage {
    bool identical = false;
    std::vector<std::string> notes;
};

Result<std::size_t> read_full(FileStream& file, std::span<std::byte> buffer, const std::filesystem::path& path) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = file.read_some(buffer.subspan(filled));
        if (!got) {
            return std::unexpected(ToolError{
                fmt::format("{}: cannot read: {}", escaped(path.string()), os_error(got.error().value())),
                EXIT_TROUBLE});
        }
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    return filled;
}

Result<FileStream> open_file(const std::filesystem::path& path) {
    auto file = FileStream::open(path);
    if (!file) {
        return std::unexpected(ToolError{
            fmt::format("{}: cannot open: {}", escaped(path.string()), os_error(file.error().value())), EXIT_TROUBLE});
    }
    return std::move(*file);
}

/// True when the two files hold the same bytes; read a block at a time.
Result<bool> same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto file_a = open_file(a);
    if (!file_a) {
        return std::unexpected(std::move(file_a.error()));
    }
    auto file_b = open_file(b);
    if (!file_b) {
        return std::unexpected(std::move(file_b.error()));
    }
    constexpr std::size_t BLOCK = std::size_t{1} << 20;
    std::vector<std::byte> block_a(BLOCK);
    std::vector<std::byte> block_b(BLOCK);
    for (;;) {
        auto got_a = read_full(*file_a, block_a, a);
        if (!got_a) {
            return std::unexpected(std::move(got_a.error()));
        }
        auto got_b = read_full(*file_b, block_b, b);
        if (!got_b) {
            return std::unexpected(std::move(got_b.error()));
        }
        if (*got_a != *got_b || !std::equal(block_a.begin(), block_a.begin() + static_cast<std::ptrdiff_t>(*got_a),
                                            block_b.begin())) {
            return false;
        }
        if (*got_a < BLOCK) {
            return true;
        }
    }
}

std::string stored_text(const StoredBlob& blob) {
    return fmt::format("{} {} bytes", blob.codec == BlobCodec::Raw ? "raw" : "zstd", blob.stored_size);
}

/// Compares the stored form of two packages whose models are the same: the
/// file bytes first; where they differ, the size of each file, each blob's
/// codec and stored size (as the reads recorded them), and the lists whose
/// records match in another order.
Result<Storage> compare_storage(const DiffRequest& request, const Comparison& comparison,
                                std::span<const StoredBlob> before, std::span<const StoredBlob> after_stored) {
    auto same = same_bytes(request.before, request.after);
    if (!same) {
        return std::unexpected(std::move(same.error()));
    }
    Storage storage{.identical = *same};
    if (storage.identical) {
        return storage;
    }
    std::error_code error_a;
    std::error_code error_b;
    const std::uintmax_t size_a = std::filesystem::file_size(request.before, error_a);
    const std::uintmax_t size_b = std::filesystem::file_size(request.after, error_b);
    if (!error_a && !error_b) {
        storage.notes.push_back(size_a == size_b ? fmt::format("file: {} bytes in both", size_a)
                                                 : fmt::format("file: {} -> {} bytes ({})", size_a, size_b,
                                                               difference_text(size_a, size_b, Notation::Decimal)));
    }
    std::vector<StoredBlob> after(after_stored.begin(), after_stored.end());
    std::sort(after.begin(), after.end(), [](const StoredBlob& x, const StoredBlob& y) { return x.digest < y.digest; });
    for (const StoredBlob& blob : before) {
        const auto found = std::lower_bound(after.begin(), after.end(), blob.digest,
                                            [](const StoredBlob& x, const Digest& digest) { return x.digest < digest; });
        if (found != after.end() && found->digest == blob.digest && !(*found == blob)) {
            storage.notes.push_back(
                fmt::format("blob {}: {} -> {}", to_hex(blob.digest), stored_text(blob), stored_text(*found)));
        }
    }
    std::vector<std::string_view> reordered;
    for (const SectionSummary& section : comparison.sections) {
        if (section.order_differs) {
            reordered.push_back(section.name);
        }
    }
    if (!reordered.empty()) {
        storage.notes.push_back(fmt::format("records in another order: {}", fmt::join(reordered, ", ")));
    }
    return storage;
}

// ---- Output

std::string signed_bytes(std::uint64_t before, std::uint64_t after) {
    return before == after ? "0" : difference_text(before, after, Notation::Decimal);
}

void print_summary(Output& out, const Comparison& comparison) {
    using Align = Table::Align;
    std::uint64_t tiles_before = 0;
    std::uint64_t tiles_after = 0;
    for (const TileMemory& tile : comparison.tiles) {
        tiles_before += tile.before;
        tiles_after += tile.after;
    }
    Table sections({{"Section"}, {"Added", Align::Right}, {"Removed", Align::Right}, {"Changed", Align::Right},
                    {"Growth"}});
    for (const SectionSummary& section : comparison.sections) {
        std::string growth;
        if (section.name == "blobs") {
            growth = signed_bytes(comparison.blob_bytes_before, comparison.blob_bytes_after) + " bytes decoded";
        } else if (section.name == "tiles") {
            growth = signed_bytes(tiles_before, tiles_after) + " bytes of tile memory";
        }
        sections.add_row({section.name, fmt::format("{}", section.added), fmt::format("{}", section.removed),
                          fmt::format("{}", section.changed), std::move(growth)});
    }
    sections.print(out, "");

    Table tiles({{"Tile", Align::Right}, {"Before", Align::Right}, {"After", Align::Right}, {"Growth", Align::Right}});
    for (const TileMemory& tile : comparison.tiles) {
        if (tile.before != tile.after) {
            tiles.add_row({fmt::format("{}", tile.physical_tile), fmt::format("{}", tile.before),
                           fmt::format("{}", tile.after), signed_bytes(tile.before, tile.after)});
        }
    }
    if (!tiles.empty()) {
        tiles.add_row({"total", fmt::format("{}", tiles_before), fmt::format("{}", tiles_after),
                       signed_bytes(tiles_before, tiles_after)});
        out.write("\nTile memory used, in bytes:\n");
        tiles.print(out, "  ");
    }
}

/// One line: `+` an addition, `-` a removal, `~` a changed field.
std::string change_line(const Change& change) {
    std::string line;
    line += !change.old_value ? "+ " : !change.new_value ? "- " : "~ ";
    line += change.section;
    if (!change.key.empty()) {
        line += ' ';
        line += change.key;
    }
    line += ": ";
    if (!change.old_value) {
        line += *change.new_value;
    } else if (!change.new_value) {
        line += *change.old_value;
    } else {
        if (!(change.key.empty() && change.field == change.section)) {
            line += change.field;
            line += ' ';
        }
        line += fmt::format("{} -> {}", *change.old_value, *change.new_value);
        if (!change.difference.empty()) {
            line += fmt::format(" ({})", change.difference);
        }
    }
    line += '\n';
    return line;
}

void print_same_content(Output& out, const Storage& storage) {
    out.write("same content\n");
    if (storage.identical) {
        out.write("same storage: the files are identical\n");
        return;
    }
    out.write("storage differs:\n");
    for (const std::string& note : storage.notes) {
        out.print("  {}\n", note);
    }
}

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_json_head(Output& out, bool equal, bool storage_equal) {
    out.print("{{\n  \"equal\": {},\n  \"storage_equal\": {},\n  \"changes\": [", equal, storage_equal);
}

/// One element of the changes array, after a comma unless it is the first.
std::string json_change(const Change& change, bool first) {
    std::string text = first ? "\n    {" : ",\n    {";
    text += fmt::format("\"section\": {}, \"key\": {}, \"field\": {}", json_string(change.section),
                        json_string(change.key), json_string(change.field));
    if (change.old_value) {
        text += fmt::format(", \"old\": {}", json_string(*change.old_value));
    }
    if (change.new_value) {
        text += fmt::format(", \"new\": {}", json_string(*change.new_value));
    }
    text += '}';
    return text;
}

// The comparison needs each blob's digest, decoded size and storage, not its
// bytes: the model is read without them, and its message is released before
// the next read.
Result<Application> read_for_diff(const std::filesystem::path& path, ReadOptions options,
                                  std::vector<StoredBlob>& stored) {
    auto file = open_file(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    options.keep_blob_bytes = false;
    options.stored_blobs = &stored;
    auto app = Application::read(std::make_unique<FileStream>(std::move(*file)), options);
    if (!app) {
        return std::unexpected(
            ToolError{fmt::format("{}: {}", escaped(path.string()), app.error().diagnostic()), EXIT_TROUBLE});
    }
    return std::move(*app);
}

/// Most bytes of changes held to be printed after the summary; past them,
/// the comparison runs again to print each change as it is found.
constexpr std::size_t HELD_CHANGES_BYTES = std::size_t{8} << 20;

// The summary and the verdict come before the changes, so the comparison
// counts first; the changes are held up to a bound, so that a large
// difference costs a second pass rather than memory.
Result<void> diff(Output& out, const DiffRequest& request) {
    const ReadOptions options{.verify = !request.no_verify};
    std::optional<Application> before;
    std::optional<Application> after;
    std::vector<StoredBlob> stored_before;
    std::vector<StoredBlob> stored_after;
    if (auto read = read_for_diff(request.before, options, stored_before); read) {
        before = std::move(*read);
    } else {
        return std::unexpected(std::move(read.error()));
    }
    if (auto read = read_for_diff(request.after, options, stored_after); read) {
        after = std::move(*read);
    } else {
        return std::unexpected(std::move(read.error()));
    }
    // The first pass keeps the changes of a small difference, to print them
    // without a second; a large one is found again and printed as it is found.
    std::vector<Change> held;
    std::size_t held_bytes = 0;
    bool all_held = true;
    const BlobStorage storage{stored_before, stored_after};
    const Comparison comparison = compare(*before, *after, [&](const Change& change) {
        held_bytes += change.key.size() + change.old_value.value_or("").size() +
                      change.new_value.value_or("").size() + sizeof(Change);
        all_held = held_bytes <= HELD_CHANGES_BYTES;
        if (!all_held) {
            std::vector<Change>().swap(held);
            return false;
        }
        held.push_back(change);
        return true;
    }, storage);
    const auto each_change = [&](const auto& print) {
        if (all_held) {
            std::for_each(held.begin(), held.end(), print);
        } else {
            static_cast<void>(compare(*before, *after, [&](const Change& change) {
                print(change);
                return true;
            }, storage));
        }
    };
    if (comparison.same_content()) {
        // Storage matters only for the same content; the models are not needed for it.
        before.reset();
        after.reset();
        auto stored = compare_storage(request, comparison, stored_before, stored_after);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        if (request.json) {
            print_json_head(out, true, stored->identical);
            out.write("]\n}\n");
        } else {
            print_same_content(out, *stored);
        }
    } else if (request.json) {
        print_json_head(out, false, false);
        bool first = true;
        each_change([&](const Change& change) {
            out.write(json_change(change, first));
            first = false;
        });
        out.write("\n  ]\n}\n");
    } else {
        print_summary(out, comparison);
        out.write("\nChanges:\n");
        each_change([&](const Change& change) { out.write(change_line(change)); });
    }
    if (auto flushed = out.finish(); !flushed) {
        return std::unexpected(ToolError{std::move(flushed.error().message), EXIT_TROUBLE});
    }
    if (!comparison.same_content()) {
        return std::unexpected(ToolError{"", EXIT_DIFFERENT});
    }
    return {};
}

class Diff final : public Command {
public:
    void declare(CLI::App& command) override {
        command.footer(
            "Exit status: 0 the same content, 1 different content, 2 trouble (a file not read, a wrong command line).");
        command.add_option("A", request_.before, "Package before")->required();
        command.add_option("B", request_.after, "Package after")->required();
        command.add_flag("--json", request_.json, "Print the differences as JSON");
        command.add_flag("--no-verify", request_.no_verify,
                         "Read packages without their structural rules and build digest check");
    }

    /// Different content is an error without a message and exit status 1; a
    /// file that cannot be read or is refused, or a failed write, is exit status 2.
    Result<void> run(Output& out) override { return diff(out, request_); }

private:
    DiffRequest request_;
};

}  // namespace

std::unique_ptr<Command> diff_command() { return std::make_unique<Diff>(); }

}  // namespace zelpkg
