// zelpkg diff: the comparison, walked through the record descriptions, and
// its text and JSON forms.
//
// Lists are compared in two ways. When both hold the same keys in the same
// positions (the usual case: a small change to a large package), records are
// paired by position and only pairs that are not strictly equal are looked
// into. Otherwise both lists are sorted by key, records that share a key
// keeping their order, and merged: a key on one side only is an addition or a
// removal. A record's key text is made only when something about it differs.

#include "diff.hpp"
#include "memory_diff.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <utility>

#include "table.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/storage.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// ---- Natural keys

/// How records of one kind are matched: `of` gives the key (compared with ==
/// and <), `text` shows it, and `noun` names the record at the top of a
/// section. A record without a natural key has one key for all, so that such
/// records are matched in their order and shown by position.
template <class Record>
struct NaturalKey {
    static constexpr std::string_view noun = Description<Record>::name;
    static int of(const Record& /*record*/) { return 0; }
    static std::string text(const Record& /*record*/) { return {}; }
};

template <>
struct NaturalKey<Blob> {
    static constexpr std::string_view noun = "blob";
    static const Digest& of(const Blob& blob) { return blob.digest; }
    static std::string text(const Blob& blob) { return to_hex(blob.digest); }
};

template <>
struct NaturalKey<TileImage> {
    static constexpr std::string_view noun = "tile";
    static std::uint32_t of(const TileImage& tile) { return tile.physical_tile; }
    static std::string text(const TileImage& tile) { return fmt::format("{}", tile.physical_tile); }
};

template <>
struct NaturalKey<Segment> {
    static constexpr std::string_view noun = "segment";
    static std::uint32_t of(const Segment& segment) { return segment.address; }
    static std::string text(const Segment& segment) { return fmt::format("0x{:x}", segment.address); }
};

template <>
struct NaturalKey<RegionSlice> {
    static constexpr std::string_view noun = "slice";
    static std::pair<std::uint32_t, std::uint32_t> of(const RegionSlice& slice) {
        return {slice.tile, slice.tile_address};
    }
    static std::string text(const RegionSlice& slice) {
        return fmt::format("tile {} 0x{:x}", slice.tile, slice.tile_address);
    }
};

template <>
struct NaturalKey<Binding> {
    static constexpr std::string_view noun = "";
    static std::string_view of(const Binding& binding) { return binding.name; }
    static std::string text(const Binding& binding) { return zel_package::quoted(binding.name); }
};

template <>
struct NaturalKey<HostPage> {
    static constexpr std::string_view noun = "page";
    static std::uint32_t of(const HostPage& page) { return page.index; }
    static std::string text(const HostPage& page) { return fmt::format("{}", page.index); }
};

template <>
struct NaturalKey<HostSlice> {
    static constexpr std::string_view noun = "slice";
    static std::pair<std::uint32_t, std::uint64_t> of(const HostSlice& slice) {
        return {slice.page, slice.page_offset};
    }
    static std::string text(const HostSlice& slice) {
        return fmt::format("page {} offset {}", slice.page, slice.page_offset);
    }
};

template <>
struct NaturalKey<HostCall> {
    static constexpr std::string_view noun = "call";
    static std::string_view of(const HostCall& call) { return call.name; }
    static std::string text(const HostCall& call) { return zel_package::quoted(call.name); }
};

template <>
struct NaturalKey<EntryPoint> {
    static constexpr std::string_view noun = "";
    static std::string_view of(const EntryPoint& entry) { return entry.name; }
    static std::string text(const EntryPoint& entry) { return zel_package::quoted(entry.name); }
};

template <>
struct NaturalKey<DeviceConfigWrite> {
    static constexpr std::string_view noun = "offset";
    static std::uint32_t of(const DeviceConfigWrite& write) { return write.offset; }
    static std::string text(const DeviceConfigWrite& write) { return fmt::format("0x{:x}", write.offset); }
};

/// Positions of `records` in key order; records that share a key keep their order.
template <class Record>
std::vector<std::size_t> key_order(const std::vector<Record>& records) {
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return NaturalKey<Record>::of(records[a]) < NaturalKey<Record>::of(records[b]);
    });
    return order;
}

/// For each record, how many records before it share its key.
template <class Record>
std::vector<std::size_t> occurrences(const std::vector<Record>& records) {
    std::vector<std::size_t> count(records.size(), 0);
    const std::vector<std::size_t> order = key_order(records);
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (NaturalKey<Record>::of(records[order[i]]) == NaturalKey<Record>::of(records[order[i - 1]])) {
            count[order[i]] = count[order[i - 1]] + 1;
        }
    }
    return count;
}

// ---- Where a record is

/// A record's place in the model, built on the stack as the comparison
/// descends: an element of a list, or a record held by a field. Its key text
/// is made only for a record that differs.
struct Place {
    const Place* parent = nullptr;  ///< null at the top of a section
    std::string_view list;          ///< the list or record field that holds the record
    bool element = false;           ///< an element of a list, shown by its key
    std::string_view noun;
    std::string (*label)(const void* record) = nullptr;
    const void* record = nullptr;
    std::size_t occurrence = 0;
};

std::string key_text(const Place* place) {
    if (place == nullptr) {
        return {};
    }
    std::string text = key_text(place->parent);
    std::string part;
    if (place->element) {
        std::string label = place->label(place->record);
        if (label.empty()) {
            label = fmt::format("#{}", place->occurrence + 1);
        } else if (place->occurrence > 0) {
            label += fmt::format(" #{}", place->occurrence + 1);
        }
        if (place->parent != nullptr) {
            part = fmt::format("{}[{}]", place->list, label);
        } else {
            part = place->noun.empty() ? label : fmt::format("{} {}", place->noun, label);
        }
    } else if (place->parent != nullptr) {
        part = place->list;
    }
    if (!part.empty()) {
        text += text.empty() ? "" : " ";
        text += part;
    }
    return text;
}

template <class Record>
Place element_place(const Place* parent, std::string_view list, const Record& record, std::size_t occurrence) {
    return Place{
        .parent = parent,
        .list = list,
        .element = true,
        .noun = NaturalKey<Record>::noun,
        .label = [](const void* of) { return NaturalKey<Record>::text(*static_cast<const Record*>(of)); },
        .record = &record,
        .occurrence = occurrence,
    };
}

// ---- Values

template <class Field>
constexpr bool is_number = Field::kind == FieldKind::U32 || Field::kind == FieldKind::U64;

std::string number_text(std::uint64_t value, Notation notation) {
    return notation == Notation::Hex ? fmt::format("0x{:x}", value) : fmt::format("{}", value);
}

/// `after - before`, signed, in `notation`.
std::string difference_text(std::uint64_t before, std::uint64_t after, Notation notation) {
    const bool up = after >= before;
    return fmt::format("{}{}", up ? '+' : '-', number_text(up ? after - before : before - after, notation));
}

/// The blob that a segment names, or null for an index past the list (which
/// only a read without verification lets through).
const Blob* blob_at(const Application& app, std::size_t index) {
    return index < app.blobs.size() ? &app.blobs[index] : nullptr;
}

template <class Field, class Record>
bool field_equal(const Field& field, const Record& a, const Application& app_a, const Record& b,
                 const Application& app_b);

/// True when `a` and `b` are equal field for field, lists in order, blob
/// indices by what they name.
template <class Record>
bool strictly_equal(const Record& a, const Application& app_a, const Record& b, const Application& app_b) {
    bool equal = true;
    for_each_field<Record>([&](const auto& field) { equal = equal && field_equal(field, a, app_a, b, app_b); });
    return equal;
}

template <class Field, class Record>
bool field_equal(const Field& field, const Record& a, const Application& app_a, const Record& b,
                 const Application& app_b) {
    const auto& x = field.of(a);
    const auto& y = field.of(b);
    if constexpr (Field::kind == FieldKind::Index) {
        const Blob* blob_x = blob_at(app_a, x);
        const Blob* blob_y = blob_at(app_b, y);
        return blob_x != nullptr && blob_y != nullptr ? blob_x->digest == blob_y->digest
                                                      : blob_x == blob_y && x == y;
    } else if constexpr (Field::kind == FieldKind::Record) {
        return strictly_equal(x, app_a, y, app_b);
    } else if constexpr (Field::kind == FieldKind::RecordList) {
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!strictly_equal(x[i], app_a, y[i], app_b)) {
                return false;
            }
        }
        return true;
    } else {
        return x == y;
    }
}

template <class Record>
std::string summary_text(const Record& record, const Application& app, std::span<const StoredBlob> stored);

/// A blob's decoded size: that of its bytes, or, for a model read without
/// them, the size its read recorded in `stored`.
std::uint64_t decoded_size(const Blob& blob, const Application& app, std::span<const StoredBlob> stored) {
    const auto index = static_cast<std::size_t>(&blob - app.blobs.data());
    return index < stored.size() && index < app.blobs.size() ? stored[index].decoded_size : blob.bytes.size();
}

/// A field's value as a person reads it: numbers in the field's notation,
/// texts quoted, a blob index as the digest of the blob it names.
template <class Field, class Record>
std::string value_text(const Field& field, const Record& record, const Application& app,
                       std::span<const StoredBlob> stored) {
    const auto& value = field.of(record);
    if constexpr (is_number<Field>) {
        return number_text(value, field.notation);
    } else if constexpr (Field::kind == FieldKind::Index) {
        const Blob* blob = blob_at(app, value);
        return blob != nullptr ? to_hex(blob->digest) : fmt::format("#{} (no such blob)", value);
    } else if constexpr (Field::kind == FieldKind::Text) {
        return zel_package::quoted(value);
    } else if constexpr (Field::kind == FieldKind::Sha256) {
        return to_hex(value);
    } else if constexpr (Field::kind == FieldKind::Payload) {
        if constexpr (std::is_same_v<Record, Blob>) {
            return fmt::format("{} bytes", decoded_size(record, app, stored));
        } else {
            return fmt::format("{} bytes", value.size());
        }
    } else if constexpr (Field::kind == FieldKind::U32List) {
        return fmt::format("[{}]", fmt::join(value, ", "));
    } else if constexpr (Field::kind == FieldKind::Record) {
        return fmt::format("{{{}}}", summary_text(value, app, stored));
    } else {
        return fmt::format("{} records", value.size());
    }
}

/// The fields of a record on one line, `name=value`; its lists are left out
/// (their records are shown one by one).
template <class Record>
std::string summary_text(const Record& record, const Application& app, std::span<const StoredBlob> stored) {
    std::string text;
    for_each_field<Record>([&](const auto& field) {
        if constexpr (std::remove_cvref_t<decltype(field)>::kind != FieldKind::RecordList) {
            text += text.empty() ? "" : " ";
            text += fmt::format("{}={}", field.name, value_text(field, record, app, stored));
        }
    });
    return text;
}

// ---- The comparison

class Differ {
public:
    Differ(const Application& before, const Application& after, const ChangeSink& sink, const BlobStorage& storage)
        : before_(before), after_(after), sink_(sink), stored_before_(storage.before), stored_after_(storage.after) {}

    Comparison run() {
        result_.sections.reserve(field_count<Application>);
        for_each_field<Application>([&](const auto& field) {
            using FieldType = std::remove_cvref_t<decltype(field)>;
            result_.sections.push_back(SectionSummary{.name = std::string(field.name)});
            section_ = &result_.sections.back();
            if constexpr (FieldType::kind == FieldKind::RecordList) {
                compare_list(field.of(before_), field.of(after_), nullptr, field.name);
            } else if constexpr (FieldType::kind == FieldKind::Record) {
                const Place place{.list = field.name};
                compare_record(field.of(before_), field.of(after_), &place);
            } else if (!field_equal(field, before_, before_, after_, after_)) {
                changed_field(field, before_, after_, nullptr);
                ++section_->changed;
            }
        });
        measure();
        return std::move(result_);
    }

private:
    template <class Record>
    void compare_record(const Record& a, const Record& b, const Place* place) {
        bool changed = false;
        for_each_field<Record>([&](const auto& field) {
            using FieldType = std::remove_cvref_t<decltype(field)>;
            if constexpr (FieldType::kind == FieldKind::RecordList) {
                compare_list(field.of(a), field.of(b), place, field.name);
            } else if constexpr (FieldType::kind == FieldKind::Record) {
                const Place inner{.parent = place, .list = field.name};
                compare_record(field.of(a), field.of(b), &inner);
            } else if (!field_equal(field, a, before_, b, after_)) {
                changed_field(field, a, b, place);
                changed = true;
            }
        });
        if (changed) {
            ++section_->changed;
        }
    }

    template <class Record>
    void compare_list(const std::vector<Record>& a, const std::vector<Record>& b, const Place* parent,
                      std::string_view list) {
        using Key = NaturalKey<Record>;
        bool aligned = a.size() == b.size();
        for (std::size_t i = 0; aligned && i < a.size(); ++i) {
            aligned = Key::of(a[i]) == Key::of(b[i]);
        }
        if (aligned) {
            compare_aligned(a, b, parent, list);
            return;
        }
        section_->order_differs = true;
        const std::vector<std::size_t> order_a = key_order(a);
        const std::vector<std::size_t> order_b = key_order(b);
        std::size_t i = 0;
        std::size_t j = 0;
        std::size_t occurrence_a = 0;
        std::size_t occurrence_b = 0;
        // The occurrence of each record among those of its key, counted as the merge passes them.
        const auto next_occurrence = [](const std::vector<Record>& records, const std::vector<std::size_t>& order,
                                        std::size_t at, std::size_t& occurrence) {
            occurrence = at > 0 && Key::of(records[order[at]]) == Key::of(records[order[at - 1]]) ? occurrence + 1 : 0;
            return occurrence;
        };
        while (i < order_a.size() || j < order_b.size()) {
            const bool take_a = j == order_b.size() ||
                                (i < order_a.size() && Key::of(a[order_a[i]]) < Key::of(b[order_b[j]]));
            const bool take_b = i == order_a.size() ||
                                (j < order_b.size() && Key::of(b[order_b[j]]) < Key::of(a[order_a[i]]));
            if (take_a) {
                const Record& record = a[order_a[i]];
                const Place place = element_place(parent, list, record, next_occurrence(a, order_a, i, occurrence_a));
                one_side(record, before_, &place, false);
                ++i;
            } else if (take_b) {
                const Record& record = b[order_b[j]];
                const Place place = element_place(parent, list, record, next_occurrence(b, order_b, j, occurrence_b));
                one_side(record, after_, &place, true);
                ++j;
            } else {
                const Record& x = a[order_a[i]];
                const Record& y = b[order_b[j]];
                const Place place = element_place(parent, list, y, next_occurrence(a, order_a, i, occurrence_a));
                next_occurrence(b, order_b, j, occurrence_b);
                if (!strictly_equal(x, before_, y, after_)) {
                    compare_record(x, y, &place);
                }
                ++i;
                ++j;
            }
        }
    }

    // Same keys in the same positions: pairs by position, and counts a key's
    // occurrences only when some pair differs.
    template <class Record>
    void compare_aligned(const std::vector<Record>& a, const std::vector<Record>& b, const Place* parent,
                         std::string_view list) {
        std::vector<std::size_t> occurrence;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (strictly_equal(a[i], before_, b[i], after_)) {
                continue;
            }
            if (occurrence.empty()) {
                occurrence = occurrences(a);
            }
            const Place place = element_place(parent, list, b[i], occurrence[i]);
            compare_record(a[i], b[i], &place);
        }
    }

    /// A record found in one model only, then the records of its lists.
    template <class Record>
    void one_side(const Record& record, const Application& app, const Place* place, bool added) {
        ++(added ? section_->added : section_->removed);
        if (wants_changes()) {
            std::string text = summary_text(record, app, &app == &before_ ? stored_before_ : stored_after_);
            Change change{.section = section_->name, .key = key_text(place)};
            (added ? change.new_value : change.old_value) = std::move(text);
            wanted_ = sink_(change);
        }
        lists_of_one_side(record, app, place, added);
    }

    template <class Record>
    void lists_of_one_side(const Record& record, const Application& app, const Place* place, bool added) {
        for_each_field<Record>([&](const auto& field) {
            using FieldType = std::remove_cvref_t<decltype(field)>;
            if constexpr (FieldType::kind == FieldKind::RecordList) {
                const auto& list = field.of(record);
                const std::vector<std::size_t> occurrence = occurrences(list);
                for (std::size_t i = 0; i < list.size(); ++i) {
                    const Place inner = element_place(place, field.name, list[i], occurrence[i]);
                    one_side(list[i], app, &inner, added);
                }
            } else if constexpr (FieldType::kind == FieldKind::Record) {
                const Place inner{.parent = place, .list = field.name};
                lists_of_one_side(field.of(record), app, &inner, added);
            }
        });
    }

    template <class Field, class Record>
    void changed_field(const Field& field, const Record& a, const Record& b, const Place* place) {
        if (!wants_changes()) {
            return;
        }
        Change change{
            .section = section_->name,
            .key = key_text(place),
            .field = std::string(field.name),
            .old_value = value_text(field, a, before_, stored_before_),
            .new_value = value_text(field, b, after_, stored_after_),
        };
        if constexpr (is_number<Field>) {
            change.difference = difference_text(field.of(a), field.of(b), field.notation);
        }
        wanted_ = sink_(change);
    }

    [[nodiscard]] bool wants_changes() const { return wanted_ && sink_; }

    void measure() {
        for (const Blob& blob : before_.blobs) {
            result_.blob_bytes_before += decoded_size(blob, before_, stored_before_);
        }
        for (const Blob& blob : after_.blobs) {
            result_.blob_bytes_after += decoded_size(blob, after_, stored_after_);
        }
        std::vector<TileMemory> tiles;
        tiles.reserve(before_.tiles.size() + after_.tiles.size());
        const auto add_tiles = [&](const Application& app, std::uint64_t TileMemory::*side) {
            for (const TileImage& tile : app.tiles) {
                TileMemory memory{.physical_tile = tile.physical_tile};
                for (const Segment& segment : tile.segments) {
                    memory.*side += segment.memory_size;
                }
                tiles.push_back(memory);
            }
        };
        add_tiles(before_, &TileMemory::before);
        add_tiles(after_, &TileMemory::after);
        std::sort(tiles.begin(), tiles.end(),
                  [](const TileMemory& a, const TileMemory& b) { return a.physical_tile < b.physical_tile; });
        for (const TileMemory& memory : tiles) {
            if (!result_.tiles.empty() && result_.tiles.back().physical_tile == memory.physical_tile) {
                result_.tiles.back().before += memory.before;
                result_.tiles.back().after += memory.after;
            } else {
                result_.tiles.push_back(memory);
            }
        }
    }

    const Application& before_;
    const Application& after_;
    const ChangeSink& sink_;
    std::span<const StoredBlob> stored_before_;
    std::span<const StoredBlob> stored_after_;
    bool wanted_ = true;  // false once the sink has asked for no more changes
    Comparison result_;
    SectionSummary* section_ = nullptr;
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

// The comparison of records needs each blob's digest, decoded size and
// storage, not its bytes: the model is read without them unless the tiles'
// loaded bytes are compared too. Its message is released before the next read.
Result<Application> read_for_diff(const std::filesystem::path& path, ReadOptions options,
                                  std::vector<StoredBlob>& stored) {
    auto file = open_file(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    options.stored_blobs = &stored;
    auto app = Application::read(std::make_unique<FileStream>(std::move(*file)), options);
    if (!app) {
        return std::unexpected(
            ToolError{fmt::format("{}: {}", escaped(path.string()), app.error().diagnostic()), EXIT_TROUBLE});
    }
    return std::move(*app);
}

}  // namespace

bool Comparison::same_content() const noexcept {
    return std::all_of(sections.begin(), sections.end(), [](const SectionSummary& section) {
        return section.added == 0 && section.removed == 0 && section.changed == 0;
    });
}

Comparison compare(const Application& before, const Application& after, const ChangeSink& sink,
                   const BlobStorage& storage) {
    return Differ(before, after, sink, storage).run();
}

/// Most bytes of changes held to be printed after the summary; past them,
/// the comparison runs again to print each change as it is found.
constexpr std::size_t HELD_CHANGES_BYTES = std::size_t{8} << 20;

// The summary and the verdict come before the changes, so the comparison
// counts first; the changes are held up to a bound, so that a large
// difference costs a second pass rather than memory.
Result<void> run_diff(Output& out, const DiffRequest& request) {
    const ReadOptions options{.verify = !request.no_verify, .keep_blob_bytes = request.memory};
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
    // The memory section streams from the models, one tile at a time: with
    // the same content every tile loads the same bytes and none is built.
    const auto print_memory = [&](const auto& print) -> Result<void> {
        if (auto compared = compare_tile_bytes(*before, *after, print); !compared) {
            return std::unexpected(ToolError{compared.error().diagnostic(), EXIT_TROUBLE});
        }
        return {};
    };
    bool memory_differs = false;
    if (comparison.same_content()) {
        // The same records load the same bytes, unless segments that overlap
        // (read unverified) are listed in another order: compared all the same.
        std::vector<TileBytesDiff> memory;
        if (request.memory) {
            if (auto printed = print_memory([&](const TileBytesDiff& tile) { memory.push_back(tile); }); !printed) {
                return printed;
            }
            memory_differs = !memory.empty();
        }
        // Storage matters only for the same content; the models are not needed for it.
        before.reset();
        after.reset();
        auto stored = compare_storage(request, comparison, stored_before, stored_after);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        if (request.json) {
            print_json_head(out, true, stored->identical);
            out.write("]");
            if (request.memory) {
                out.write(",\n  \"memory\": [");
                for (std::size_t i = 0; i < memory.size(); ++i) {
                    out.write(i == 0 ? "\n    " : ",\n    ");
                    out.write(memory_json(memory[i]));
                }
                out.write(memory.empty() ? "]" : "\n  ]");
            }
            out.write("\n}\n");
        } else {
            print_same_content(out, *stored);
            if (request.memory) {
                out.write(memory.empty() ? "\nLoaded tile memory: no byte differs\n" : "\nLoaded tile memory:\n");
                std::ranges::for_each(memory, [&](const TileBytesDiff& tile) { out.write(memory_line(tile)); });
            }
        }
    } else if (request.json) {
        print_json_head(out, false, false);
        bool first = true;
        each_change([&](const Change& change) {
            out.write(json_change(change, first));
            first = false;
        });
        out.write("\n  ]");
        if (request.memory) {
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
    } else {
        print_summary(out, comparison);
        out.write("\nChanges:\n");
        each_change([&](const Change& change) { out.write(change_line(change)); });
        if (request.memory) {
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
    }
    if (auto flushed = out.finish(); !flushed) {
        return std::unexpected(ToolError{std::move(flushed.error().message), EXIT_TROUBLE});
    }
    if (!comparison.same_content() || memory_differs) {
        return std::unexpected(ToolError{"", EXIT_DIFFERENT});
    }
    return {};
}

void add_diff(CLI::App& app, DiffRequest& request) {
    auto* diff = app.add_subcommand("diff", "Compare two packages record by record");
    diff->footer("Exit status: 0 the same content, 1 different content, 2 trouble (a file not read, a wrong command line).");
    diff->add_option("A", request.before, "Package before")->required();
    diff->add_option("B", request.after, "Package after")->required();
    diff->add_flag("--json", request.json, "Print the differences as JSON");
    diff->add_flag("--memory", request.memory,
                   "Also compare the bytes that each tile's segments load: the address ranges that differ");
    diff->add_flag("--no-verify", request.no_verify,
                   "Read packages without their structural rules and build digest check");
}

}  // namespace zelpkg
