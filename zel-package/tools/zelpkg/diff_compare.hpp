#pragma once
// What changed between two models, record by record: zelpkg diff's comparison.
//
// Records are matched by their natural keys, not their positions, so that an
// inserted tile or a re-ordered blob list does not show as every record
// after it changing: blobs by digest, tiles by physical tile, segments within
// a tile by address, bindings by name within their list (inputs, outputs,
// weights), host pages by index, host calls and entry points by name,
// configuration writes by offset; records that share a key are matched in
// their order. A segment names its blob by index, so the comparison follows
// the index to the blob's digest. Every field of every record is compared
// through the record descriptions, and each change is written for people or,
// for diff --json, as JSON values in the model's JSON form (ChangeForm).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"

namespace zelpkg {

/// How a change's key and values are written.
enum class ChangeForm : std::uint8_t {
    /// For people: the key as a path (`tile 7 segments[0x70000]`), values in
    /// their notation, a record as `name=value` pairs without its lists, and
    /// each record of an added or removed record's lists as a change of its own.
    Text,
    /// JSON texts: the key an object of the natural keys' fields
    /// (`{"tile": 7, "address": 458752}`, `{}` for a section's own fields),
    /// values and whole records in the model's JSON form; an added or removed
    /// record holds its lists, whose records are no changes of their own.
    Json,
};

/// One difference: a field of a record found in both packages, or a record
/// found in one only.
struct Change {
    std::string section;                   ///< the model field holding the record: "tiles", "host_exchange", ...
    /// The record by its natural key; empty ({} in JSON) for a section's own fields.
    std::string key;
    std::string field;                     ///< the changed field; empty for a whole record added or removed
    std::optional<std::string> old_value;  ///< absent for an addition
    std::optional<std::string> new_value;  ///< absent for a removal
    std::string difference;                ///< new minus old for a number, signed, in the field's notation; text only
    bool operator==(const Change&) const = default;
};

/// Counts of one section, at every depth: a segment added to a tile counts in "tiles".
struct SectionSummary {
    std::string name;
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t changed = 0;             ///< records with at least one field changed
    bool order_differs = false;          ///< some list of the section matched in another order
};

/// Tile memory used by one physical tile: the sum of its segments' memory sizes.
struct TileMemoryUse {
    std::uint32_t physical_tile = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

/// What differs between two models, counted.
struct Comparison {
    std::vector<SectionSummary> sections;  ///< one per model field, in declared order
    std::uint64_t blob_bytes_before = 0;   ///< decoded bytes of all blobs
    std::uint64_t blob_bytes_after = 0;
    std::vector<TileMemoryUse> tiles;      ///< every physical tile of either model, in ascending order

    /// True when no record was added, removed or changed.
    [[nodiscard]] bool same_content() const noexcept;
};

/// Receives each change as the comparison finds it; false asks for no more
/// (the counting goes on).
using ChangeSink = std::function<bool(const Change&)>;

/// How the blobs of the two models are stored, in the order of their `blobs`,
/// as reads record them; the decoded sizes of models read without their
/// blobs' bytes come from here.
struct StoredBlobs {
    std::span<const zel_package::StoredBlob> before;
    std::span<const zel_package::StoredBlob> after;
};

/// Compares `before` with `after`. With a sink, each change is also made and
/// passed to it, so that a large difference need never be held whole.
[[nodiscard]] Comparison compare(const zel_package::Application& before, const zel_package::Application& after,
                                 const ChangeSink& sink = {}, const StoredBlobs& stored = {},
                                 ChangeForm form = ChangeForm::Text);

/// `after - before`, signed, in `notation`: "+0x10", "-3".
[[nodiscard]] std::string difference_text(std::uint64_t before, std::uint64_t after, zel_package::Notation notation);

}  // namespace zelpkg
