// zelpkg diff: the comparison of two packages (diff_compare.cpp) in its text and
// JSON forms, and the storage of packages whose models are the same.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "commands.hpp"
#include "diff_compare.hpp"
#include "diff_memory.hpp"
#include "numbers.hpp"
#include "table.hpp"
#include "zel_package/json.hpp"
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
    bool memory = false;     ///< also compare the loaded bytes of each tile
};

// ---- Storage

/// What differs in storage between two files whose models are the same.
struct StorageNotes {
    bool identical = false;
    std::vector<std::string> notes;
};

/// SHA-256 of everything an input gave, fed as it is read, so that two
/// inputs are compared by the bytes that were read, never by opening their
/// names again (a pipe or FIFO gives its bytes once).
class ContentDigest {
public:
    ContentDigest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    void update(std::span<const std::byte> bytes) {
        if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
            throw std::bad_alloc();
        }
    }
    [[nodiscard]] Digest finish() {
        Digest digest{};
        unsigned size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != digest.size()) {
            throw std::bad_alloc();
        }
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

/// A package as diff reads it: the model without its blobs' bytes, how each
/// blob is stored, and the whole input's size and digest.
struct DiffInput {
    Application app;
    std::vector<StoredBlob> stored;
    std::uint64_t size = 0;
    Digest content{};
};

std::string stored_text(const StoredBlob& blob) {
    return fmt::format("{} {}", blob.codec == BlobCodec::Raw ? "raw" : "zstd", size_text(blob.stored_size));
}

/// Compares the stored form of two packages whose models are the same: the
/// inputs' bytes first; where they differ, the size of each, each blob's codec
/// and stored size (as the reads recorded them), and the lists whose records
/// match in another order.
StorageNotes compare_storage(const Comparison& comparison, const DiffInput& before_input, const DiffInput& after_input) {
    const std::uint64_t size_a = before_input.size;
    const std::uint64_t size_b = after_input.size;
    StorageNotes storage{.identical = size_a == size_b && before_input.content == after_input.content};
    if (storage.identical) {
        return storage;
    }
    storage.notes.push_back(size_a == size_b ? fmt::format("file: {} in both", size_text(size_a))
                                             : fmt::format("file: {} -> {} ({})", size_text(size_a), size_text(size_b),
                                                           difference_text(size_a, size_b, Notation::Decimal)));
    const std::span<const StoredBlob> before = before_input.stored;
    const std::span<const StoredBlob> after_stored = after_input.stored;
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
    for (const TileMemoryUse& tile : comparison.tiles) {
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
    for (const TileMemoryUse& tile : comparison.tiles) {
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

void print_same_content(Output& out, const StorageNotes& storage) {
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

void print_json_head(Output& out, bool equal, bool storage_equal) {
    out.print("{{\n  \"equal\": {},\n  \"storage_equal\": {},\n  \"changes\": [", equal, storage_equal);
}

/// One element of the changes array, after a comma unless it is the first;
/// its key and values are JSON already (ChangeForm::Json).
std::string json_change(const Change& change, bool first) {
    std::string text = first ? "\n    {" : ",\n    {";
    text += fmt::format("\"section\": {}, \"key\": {}, \"field\": {}", json_string(change.section), change.key,
                        json_string(change.field));
    if (change.old_value) {
        text += fmt::format(", \"old\": {}", *change.old_value);
    }
    if (change.new_value) {
        text += fmt::format(", \"new\": {}", *change.new_value);
    }
    text += '}';
    return text;
}

// The comparison of records needs each blob's digest, decoded size and
// storage, not its bytes: the model is read without them unless the tiles'
// loaded bytes are compared too. Its message is released before the next
// read. Each input is read once, to its end.
Result<DiffInput> read_for_diff(const std::filesystem::path& path, ReadOptions options) {
    DiffInput input;
    ContentDigest content;
    const InputOptions once{.progress = false,
                            .observe = [&](std::span<const std::byte> bytes) { content.update(bytes); }};
    auto file = out_of_memory_as_failure(path, EXIT_TROUBLE, [&]() -> Result<PackageFile> {
        auto read = read_package_or_reason(path, options, once);
        if (!read) {
            return std::unexpected(ToolError{fmt::format("{}: {}{}", shown(path),
                                                         read.error().opening ? "cannot open: " : "",
                                                         read.error().reason),
                                             EXIT_TROUBLE});
        }
        return std::move(*read);
    });
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    input.app = std::move(file->app);
    input.stored = std::move(file->stored_blobs);
    input.size = file->size;
    input.content = content.finish();
    return input;
}

/// Most bytes of changes held to be printed after the summary; past them,
/// the comparison runs again to print each change as it is found.
constexpr std::size_t HELD_CHANGES_BYTES = std::size_t{8} << 20;

// The two packages read, their comparison, and how each part of the output
// goes over its changes or the tiles' loaded bytes.
class DiffPrinter {
public:
    DiffPrinter(const DiffRequest& request, const DiffInput& before, const DiffInput& after)
        : request_(request), before_(before), after_(after), stored_blobs_{before.stored, after.stored},
          form_(request.json ? ChangeForm::Json : ChangeForm::Text) {}

    // The first pass keeps the changes of a small difference, to print them
    // without a second; a large one is found again and printed as it is found.
    Comparison count() {
        return compare(before_.app, after_.app, [&](const Change& change) {
            held_bytes_ += change.key.size() + change.old_value.value_or("").size() +
                           change.new_value.value_or("").size() + sizeof(Change);
            all_held_ = held_bytes_ <= HELD_CHANGES_BYTES;
            if (!all_held_) {
                std::vector<Change>().swap(held_);
                return false;
            }
            held_.push_back(change);
            return true;
        }, stored_blobs_, form_);
    }

    /// With the same content; returns whether the loaded bytes differ all the same.
    Result<bool> print_same(Output& out, const Comparison& comparison) {
        bool memory_differs = false;
        // The same records load the same bytes, unless segments that overlap
        // (read unverified) are listed in another order: compared all the same.
        std::vector<TileBytesDiff> memory;
        if (request_.memory) {
            if (auto printed = print_memory([&](const TileBytesDiff& tile) { memory.push_back(tile); }); !printed) {
                return std::unexpected(std::move(printed.error()));
            }
            memory_differs = !memory.empty();
        }
        // Storage matters only for the same content.
        const StorageNotes notes = compare_storage(comparison, before_, after_);
        if (request_.json) {
            print_json_head(out, true, notes.identical);
            out.write("]");
            if (request_.memory) {
                out.write(",\n  \"memory\": [");
                for (std::size_t i = 0; i < memory.size(); ++i) {
                    out.write(i == 0 ? "\n    " : ",\n    ");
                    out.write(memory_json(memory[i]));
                }
                out.write(memory.empty() ? "]" : "\n  ]");
            }
            out.write("\n}\n");
        } else {
            print_same_content(out, notes);
            if (request_.memory) {
                out.write(memory.empty() ? "\nLoaded tile memory: no byte differs\n" : "\nLoaded tile memory:\n");
                std::ranges::for_each(memory, [&](const TileBytesDiff& tile) { out.write(memory_line(tile)); });
            }
        }
        return memory_differs;
    }

    Result<void> print_json_changes(Output& out) {
        print_json_head(out, false, false);
        bool first = true;
        each_change([&](const Change& change) {
            out.write(json_change(change, first));
            first = false;
        });
        out.write("\n  ]");
        if (request_.memory) {
            out.write(",\n  \"memory\": [");
            bool first_tile = true;
            auto printed = print_memory([&](const TileBytesDiff& tile) {
                out.write(first_tile ? "\n    " : ",\n    ");
                out.write(memory_json(tile));
                first_tile = false;
            });
            if (!printed) {
                return printed;
            }
            out.write(first_tile ? "]" : "\n  ]");
        }
        out.write("\n}\n");
        return {};
    }

    Result<void> print_text_changes(Output& out, const Comparison& comparison) {
        print_summary(out, comparison);
        out.write("\nChanges:\n");
        each_change([&](const Change& change) { out.write(change_line(change)); });
        if (request_.memory) {
            bool any = false;
            bool any_common = false;
            auto printed = print_memory([&](const TileBytesDiff& tile) {
                out.write(any ? "" : "\nLoaded tile memory:\n");
                out.write(memory_line(tile));
                any = true;
                any_common = any_common || tile.presence == TileBytesDiff::Presence::Both;
            });
            if (!printed) {
                return printed;
            }
            if (!any) {
                out.write("\nLoaded tile memory: no byte differs\n");
            } else if (!any_common) {
                out.write("  no byte differs in the tiles that both hold\n");
            }
        }
        return {};
    }

private:
    template <class Print>
    void each_change(const Print& print) {
        if (all_held_) {
            std::for_each(held_.begin(), held_.end(), print);
        } else {
            static_cast<void>(compare(before_.app, after_.app, [&](const Change& change) {
                print(change);
                return true;
            }, stored_blobs_, form_));
        }
    }

    // The memory section streams from the models, one tile at a time.
    template <class Print>
    Result<void> print_memory(const Print& print) {
        if (auto compared = compare_tile_bytes(before_.app, after_.app, print); !compared) {
            return std::unexpected(ToolError{compared.error().diagnostic(), EXIT_TROUBLE});
        }
        return {};
    }

    const DiffRequest& request_;
    const DiffInput& before_;
    const DiffInput& after_;
    const StoredBlobs stored_blobs_;
    const ChangeForm form_;
    std::vector<Change> held_;
    std::size_t held_bytes_ = 0;
    bool all_held_ = true;
};

// The summary and the verdict come before the changes, so the comparison
// counts first; the changes are held up to a bound, so that a large
// difference costs a second pass rather than memory.
Result<void> diff(Output& out, const DiffRequest& request) {
    const ReadOptions options{.verify = !request.no_verify, .keep_blob_bytes = request.memory};
    auto before = read_for_diff(request.before, options);
    if (!before) {
        return std::unexpected(std::move(before.error()));
    }
    auto after = read_for_diff(request.after, options);
    if (!after) {
        return std::unexpected(std::move(after.error()));
    }
    DiffPrinter printer(request, *before, *after);
    const Comparison comparison = printer.count();
    bool memory_differs = false;
    if (comparison.same_content()) {
        auto printed = printer.print_same(out, comparison);
        if (!printed) {
            return std::unexpected(std::move(printed.error()));
        }
        memory_differs = *printed;
    } else {
        auto printed = request.json ? printer.print_json_changes(out) : printer.print_text_changes(out, comparison);
        if (!printed) {
            return printed;
        }
    }
    if (auto flushed = out.finish(); !flushed) {
        return std::unexpected(ToolError{std::move(flushed.error().message), EXIT_TROUBLE});
    }
    if (!comparison.same_content() || memory_differs) {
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
        command.add_flag("--memory", request_.memory,
                         "Also compare the bytes that each tile's segments load: the address ranges that differ");
        command.add_flag("--no-verify", request_.no_verify,
                         "Read packages without their structural rules and build digest check");
    }

    /// Different content is an error without a message and exit status 1; a
    /// file that cannot be read or is refused, or a failed write, is exit status 2.
    /// Running out of memory is trouble too, once the packages are read: it
    /// concerns both.
    Result<void> run(Output& out) override {
        try {
            return diff(out, request_);
        } catch (const std::bad_alloc&) {
            return std::unexpected(ToolError{
                fmt::format("{} and {}: out of memory", shown(request_.before), shown(request_.after)), EXIT_TROUBLE});
        }
    }

private:
    DiffRequest request_;
};

}  // namespace

std::unique_ptr<Command> diff_command() { return std::make_unique<Diff>(); }

}  // namespace zelpkg
