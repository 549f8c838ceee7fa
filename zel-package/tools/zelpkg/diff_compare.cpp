// zelpkg diff's comparison, walked through the record descriptions.
//
// Lists are compared in two ways. When both hold the same keys in the same
// positions (the usual case: a small change to a large package), records are
// paired by position and only pairs that are not strictly equal are looked
// into. Otherwise both lists are sorted by key, records that share a key
// keeping their order, and merged: a key on one side only is an addition or a
// removal. A record's key text is made only when something about it differs.

#include "diff_compare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diff_keys.hpp"
#include "numbers.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;
using namespace diff_keys;

// ---- Values

template <class Field>
constexpr bool is_number = Field::kind == FieldKind::U32 || Field::kind == FieldKind::U64;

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
        return notation_text(value, field.notation);
    } else if constexpr (Field::kind == FieldKind::Index) {
        const Blob* blob = blob_at(app, value);
        return blob != nullptr ? to_hex(blob->digest) : fmt::format("#{} (no such blob)", value);
    } else if constexpr (Field::kind == FieldKind::Text) {
        return zel_package::quoted(value);
    } else if constexpr (Field::kind == FieldKind::Sha256) {
        return to_hex(value);
    } else if constexpr (Field::kind == FieldKind::Payload) {
        if constexpr (std::is_same_v<Record, Blob>) {
            return size_text(decoded_size(record, app, stored));
        } else {
            return size_text(value.size());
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

/// A field's value in the JSON form, as the model's JSON form writes it;
/// but a blob index, which the comparison follows to the blob it names, is
/// {"index": n, "digest": hex}, the digest null for an index past the list.
template <class Field, class Record>
std::string value_json(const Field& field, const Record& record, const Application& app) {
    if constexpr (Field::kind == FieldKind::Index) {
        const Blob* blob = blob_at(app, field.of(record));
        return fmt::format("{{\"index\": {}, \"digest\": {}}}", field.of(record),
                           blob != nullptr ? json_string(to_hex(blob->digest)) : "null");
    } else {
        return field_json_line(record, field.name);
    }
}

/// A whole record in the model's JSON form; a blob with how it is stored.
template <class Record>
std::string record_json(const Record& record, const Application& app, std::span<const StoredBlob> stored) {
    if constexpr (std::is_same_v<Record, Blob>) {
        const auto index = static_cast<std::size_t>(&record - app.blobs.data());
        if (index < stored.size() && index < app.blobs.size()) {
            return record_json_line(record, stored[index]);
        }
    }
    return record_json_line(record);
}

// ---- The comparison

class Differ {
public:
    Differ(const Application& before, const Application& after, const ChangeSink& sink, const StoredBlobs& storage,
           ChangeForm form)
        : before_(before),
          after_(after),
          sink_(sink),
          stored_before_(storage.before),
          stored_after_(storage.after),
          json_(form == ChangeForm::Json) {}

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
    void compare_list(const ModelVector<Record>& a, const ModelVector<Record>& b, const Place* parent,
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
        const auto next_occurrence = [](const ModelVector<Record>& records, const std::vector<std::size_t>& order,
                                        std::size_t at, std::size_t& occurrence) {
            occurrence = at > 0 && Key::of(records[order[at]]) == Key::of(records[order[at - 1]]) ? occurrence + 1 : 0;
            return occurrence;
        };
        // Segments found on both sides, in the order of their addresses.
        std::vector<std::pair<std::size_t, std::size_t>> matched;
        while (i < order_a.size() || j < order_b.size()) {
            const bool take_a = j == order_b.size() ||
                                (i < order_a.size() && Key::of(a[order_a[i]]) < Key::of(b[order_b[j]]));
            const bool take_b = i == order_a.size() ||
                                (j < order_b.size() && Key::of(b[order_b[j]]) < Key::of(a[order_a[i]]));
            if (take_a) {
                const Record& record = a[order_a[i]];
                const Place place = element_place(parent, list, record, next_occurrence(a, order_a, i, occurrence_a));
                one_side(record, before_, &place, false, false);
                ++i;
            } else if (take_b) {
                const Record& record = b[order_b[j]];
                const Place place = element_place(parent, list, record, next_occurrence(b, order_b, j, occurrence_b));
                one_side(record, after_, &place, true, false);
                ++j;
            } else {
                const Record& x = a[order_a[i]];
                const Record& y = b[order_b[j]];
                const Place place = element_place(parent, list, y, next_occurrence(a, order_a, i, occurrence_a));
                next_occurrence(b, order_b, j, occurrence_b);
                if (!strictly_equal(x, before_, y, after_)) {
                    compare_record(x, y, &place);
                } else if constexpr (std::is_same_v<Record, Segment>) {
                    matched.emplace_back(order_a[i], order_b[j]);
                }
                ++i;
                ++j;
            }
        }
        if constexpr (std::is_same_v<Record, Segment>) {
            compare_overlap_order(a, matched, parent);
        }
    }

    // Segments in another order load the same bytes, unless two of them
    // overlap (a package read unverified may hold such): then the later one
    // wins, and the order is content. The overlapping pairs whose order
    // differs are one change of the tile's segment order.
    void compare_overlap_order(const ModelVector<Segment>& a,
                               const std::vector<std::pair<std::size_t, std::size_t>>& matched, const Place* parent) {
        // The matched segments (by their place in `matched`) that overlap one
        // whose order against them differs; marked, not paired, so that a tile
        // of many overlapping segments holds one flag each.
        std::vector<bool> involved(matched.size(), false);
        bool any = false;
        for (std::size_t k = 0; k < matched.size(); ++k) {
            const Segment& first = a[matched[k].first];
            const std::uint64_t end = std::uint64_t{first.address} + first.memory_size;
            for (std::size_t l = k + 1; l < matched.size() && a[matched[l].first].address < end; ++l) {
                if (a[matched[l].first].memory_size != 0 &&
                    (matched[k].first < matched[l].first) != (matched[k].second < matched[l].second)) {
                    involved[k] = involved[l] = any = true;
                }
            }
        }
        if (!any) {
            return;
        }
        ++section_->changed;
        if (!wants_changes()) {
            return;
        }
        // Each side lists the overlapping segments in its own order.
        std::vector<std::pair<std::size_t, std::uint32_t>> before_order;  // position in `a`, address
        std::vector<std::pair<std::size_t, std::uint32_t>> after_order;   // position in `b`, address
        for (std::size_t k = 0; k < matched.size(); ++k) {
            if (involved[k]) {
                before_order.emplace_back(matched[k].first, a[matched[k].first].address);
                after_order.emplace_back(matched[k].second, a[matched[k].first].address);
            }
        }
        std::ranges::sort(before_order);
        std::ranges::sort(after_order);
        const auto addresses = [&](const auto& addresses_of) {
            std::vector<std::string> shown;
            for (const std::uint32_t address : addresses_of) {
                shown.push_back(json_ ? fmt::format("{}", address) : address_text(address));
            }
            return json_ ? fmt::format("[{}]", fmt::join(shown, ", ")) : fmt::format("{}", fmt::join(shown, ", "));
        };
        wanted_ = sink_(Change{
            .section = section_->name,
            .key = json_ ? key_json(parent) : key_text(parent),
            .field = "overlapping segment order",
            .old_value = addresses(before_order | std::views::values),
            .new_value = addresses(after_order | std::views::values),
        });
    }

    // Same keys in the same positions: pairs by position, and counts a key's
    // occurrences only when some pair differs.
    template <class Record>
    void compare_aligned(const ModelVector<Record>& a, const ModelVector<Record>& b, const Place* parent,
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

    /// A record found in one model only, then the records of its lists,
    /// which are `inner`: the JSON form of the record holds them already.
    template <class Record>
    void one_side(const Record& record, const Application& app, const Place* place, bool added, bool inner) {
        ++(added ? section_->added : section_->removed);
        if (wants_changes() && !(json_ && inner)) {
            const std::span<const StoredBlob> stored = &app == &before_ ? stored_before_ : stored_after_;
            std::string text = json_ ? record_json(record, app, stored) : summary_text(record, app, stored);
            Change change{.section = section_->name, .key = json_ ? key_json(place) : key_text(place)};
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
                    one_side(list[i], app, &inner, added, true);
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
        if (json_) {
            wanted_ = sink_(Change{
                .section = section_->name,
                .key = key_json(place),
                .field = std::string(field.name),
                .old_value = value_json(field, a, before_),
                .new_value = value_json(field, b, after_),
            });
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
        std::vector<TileMemoryUse> tiles;
        tiles.reserve(before_.tiles.size() + after_.tiles.size());
        const auto add_tiles = [&](const Application& app, std::uint64_t TileMemoryUse::*side) {
            for (const TileImage& tile : app.tiles) {
                TileMemoryUse memory{.physical_tile = tile.physical_tile};
                for (const Segment& segment : tile.segments) {
                    memory.*side += segment.memory_size;
                }
                tiles.push_back(memory);
            }
        };
        add_tiles(before_, &TileMemoryUse::before);
        add_tiles(after_, &TileMemoryUse::after);
        std::sort(tiles.begin(), tiles.end(),
                  [](const TileMemoryUse& a, const TileMemoryUse& b) { return a.physical_tile < b.physical_tile; });
        for (const TileMemoryUse& memory : tiles) {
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
    bool json_ = false;
    bool wanted_ = true;  // false once the sink has asked for no more changes
    Comparison result_;
    SectionSummary* section_ = nullptr;
};

}  // namespace

std::string difference_text(std::uint64_t before, std::uint64_t after, Notation notation) {
    const bool up = after >= before;
    // A difference is no register value: it is not padded to a register's width.
    const Notation shown = notation == Notation::Register ? Notation::Hex : notation;
    return fmt::format("{}{}", up ? '+' : '-', notation_text(up ? after - before : before - after, shown));
}

bool Comparison::same_content() const noexcept {
    return std::all_of(sections.begin(), sections.end(), [](const SectionSummary& section) {
        return section.added == 0 && section.removed == 0 && section.changed == 0;
    });
}

Comparison compare(const Application& before, const Application& after, const ChangeSink& sink,
                   const StoredBlobs& storage, ChangeForm form) {
    return Differ(before, after, sink, storage, form).run();
}

}  // namespace zelpkg
