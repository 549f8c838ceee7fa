#pragma once
// One description of every model record: its fields in their declared order,
// each with its name, the member it is and its kind. The build digest, the
// JSON form, the model's equality, the package diff and the Python bindings
// all walk these descriptions, so a field added to a record and to its
// description is hashed, printed, parsed, compared and bound everywhere.
//
//   for_each_field<Segment>([&](const auto& field) {
//       std::cout << field.name << " = " << field.of(segment) << "\n";
//   });
//
// A field's kind is part of its type (`field.kind` is a constant expression),
// so a visitor chooses what to do with `if constexpr`.

#include "zel_package/cxx23.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zel_package/model.hpp"

namespace zel_package {

/// What a field holds.
enum class FieldKind : std::uint8_t {
    U32,         ///< std::uint32_t
    U64,         ///< std::uint64_t
    Index,       ///< std::size_t naming a blob by its position; 32 bits in a package
    Text,        ///< std::string of UTF-8
    Sha256,      ///< a 32-byte SHA-256 digest
    Payload,     ///< a blob's decoded payload; never part of the build digest
    U32List,     ///< ModelVector<std::uint32_t>
    Record,      ///< one nested record with a description of its own
    RecordList,  ///< ModelVector of described records
};

/// How a number reads best to a person: addresses and flags in hexadecimal;
/// a register value in hexadecimal at the register's full width (0x0000abcd),
/// so that values written to one register line up.
enum class Notation : std::uint8_t { Decimal, Hex, Register };

template <class Record>
struct Description;

/// True for the records that have a description.
template <class T>
concept DescribedRecord = requires { Description<T>::fields; };

namespace detail {
template <class T>
struct ListElement {};
template <class T, class Allocator>
struct ListElement<std::vector<T, Allocator>> {
    using type = T;
};

template <FieldKind Kind, class Member>
consteval bool kind_fits() {
    if constexpr (Kind == FieldKind::U32) return std::same_as<Member, std::uint32_t>;
    if constexpr (Kind == FieldKind::U64) return std::same_as<Member, std::uint64_t>;
    if constexpr (Kind == FieldKind::Index) return std::same_as<Member, std::size_t>;
    if constexpr (Kind == FieldKind::Text) return std::same_as<Member, std::string>;
    if constexpr (Kind == FieldKind::Sha256) return std::same_as<Member, zel_package::Digest>;
    if constexpr (Kind == FieldKind::Payload) return std::same_as<Member, zel_package::Bytes>;
    if constexpr (Kind == FieldKind::U32List) return std::same_as<Member, ModelVector<std::uint32_t>>;
    if constexpr (Kind == FieldKind::Record) return DescribedRecord<Member>;
    if constexpr (Kind == FieldKind::RecordList) {
        if constexpr (requires { typename ListElement<Member>::type; }) {
            return DescribedRecord<typename ListElement<Member>::type>;
        }
        return false;
    }
    return false;
}
}  // namespace detail

/// One field of `Record`: its name (as in JSON and, in snake_case, the wire
/// schema), what it holds, the member it is, and how it is written.
template <FieldKind Kind, class Record, class Member>
struct Field {
    static_assert(detail::kind_fits<Kind, Member>(), "the kind does not fit the member's type");

    static constexpr FieldKind kind = Kind;
    using record_type = Record;
    using member_type = Member;

    std::string_view name;
    /// One line on what the field holds, as the Python module's help shows it.
    std::string_view summary;
    Member Record::*member;
    Notation notation = Notation::Decimal;
    /// The wire schema's name for the field where it differs from `name`.
    std::string_view wire_name = {};
    /// Non-empty for a number that the build digest takes only when it is not
    /// 0, and then behind these bytes.
    std::string_view digest_tag = {};

    [[nodiscard]] constexpr Member& of(Record& record) const { return record.*member; }
    [[nodiscard]] constexpr const Member& of(const Record& record) const { return record.*member; }
    [[nodiscard]] constexpr std::string_view schema_name() const { return wire_name.empty() ? name : wire_name; }
};

namespace detail {
// A specialisation rather than std::conditional_t, which would name the list
// element type of a Record field too, and fail.
template <class FieldType, bool IsList = FieldType::kind == FieldKind::RecordList>
struct NestedRecord {
    using type = typename FieldType::member_type;
};
template <class FieldType>
struct NestedRecord<FieldType, true> {
    using type = typename ListElement<typename FieldType::member_type>::type;
};
}  // namespace detail

/// The element record of a RecordList field, or the record of a Record field.
template <class FieldType>
using nested_record_t = typename detail::NestedRecord<FieldType>::type;

namespace detail {
template <FieldKind Kind, class Record, class Member>
constexpr Field<Kind, Record, Member> make_field(std::string_view name, std::string_view summary,
                                                 Member Record::*member, Notation notation = {},
                                                 std::string_view wire_name = {}, std::string_view digest_tag = {}) {
    return {name, summary, member, notation, wire_name, digest_tag};
}
}  // namespace detail

// The descriptions. Fields stand in the records' declared order.

template <>
struct Description<Blob> {
    static constexpr std::string_view name = "Blob";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::Sha256>("digest", "SHA-256 digest of the decoded bytes",
                                              &Blob::digest, Notation::Decimal, "sha256"),
        detail::make_field<FieldKind::Payload>("bytes", "the decoded payload",
                                               &Blob::bytes, Notation::Decimal, "data"),
    };
};

template <>
struct Description<Segment> {
    static constexpr std::string_view name = "Segment";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("address", "first tile-memory address of the segment",
                                           &Segment::address, Notation::Hex),
        detail::make_field<FieldKind::U32>("memory_size", "bytes the segment occupies in tile memory; 0 is allowed",
                                           &Segment::memory_size),
        detail::make_field<FieldKind::Index>("blob", "position in Application.blobs of the blob holding the content",
                                             &Segment::blob, Notation::Decimal, "blob_index"),
        detail::make_field<FieldKind::U64>("blob_offset", "offset of the segment's content within that blob's bytes",
                                           &Segment::blob_offset),
        detail::make_field<FieldKind::U32>("file_size", "bytes taken from the blob at blob_offset; at most memory_size",
                                           &Segment::file_size),
        detail::make_field<FieldKind::U32>("flags", "segment flags, stored and hashed, given no meaning by the library",
                                           &Segment::flags, Notation::Hex),
    };
};

template <>
struct Description<TileImage> {
    static constexpr std::string_view name = "TileImage";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("physical_tile", "physical tile id, unique among the tiles",
                                           &TileImage::physical_tile),
        detail::make_field<FieldKind::U32>("entry_point", "entry point of the tile's program",
                                           &TileImage::entry_point, Notation::Hex),
        detail::make_field<FieldKind::U32>("command_address", "tile-memory address of the tile's command word",
                                           &TileImage::command_address, Notation::Hex),
        detail::make_field<FieldKind::U32>("diagnostic_address", "tile-memory address of the tile's diagnostic area",
                                           &TileImage::diagnostic_address, Notation::Hex),
        detail::make_field<FieldKind::RecordList>("segments", "the loadable segments of the image",
                                                  &TileImage::segments),
    };
};

template <>
struct Description<RegionSlice> {
    static constexpr std::string_view name = "RegionSlice";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("tile", "physical_tile of the tile that holds the piece",
                                           &RegionSlice::tile),
        detail::make_field<FieldKind::U32>("tile_address", "first address of the piece in that tile's memory",
                                           &RegionSlice::tile_address, Notation::Hex),
        detail::make_field<FieldKind::U64>("file_offset", "offset of the piece within the binding's data, in bytes",
                                           &RegionSlice::file_offset),
        detail::make_field<FieldKind::U64>("size", "length of the piece in bytes", &RegionSlice::size),
    };
};

template <>
struct Description<Binding> {
    static constexpr std::string_view name = "Binding";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::Text>("name", "binding name, unique across inputs, outputs and weights",
                                            &Binding::name),
        detail::make_field<FieldKind::Text>("dtype", "element type, as text; not interpreted by the library",
                                            &Binding::dtype),
        detail::make_field<FieldKind::U32List>("shape", "dimensions, in stored order; not interpreted by the library",
                                               &Binding::shape),
        detail::make_field<FieldKind::RecordList>("slices", "where the tensor's bytes lie in tile memory",
                                                  &Binding::slices),
    };
};

template <>
struct Description<HostPage> {
    static constexpr std::string_view name = "HostPage";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("index", "the page's identifier, unique among the pages",
                                           &HostPage::index),
        detail::make_field<FieldKind::U64>("size", "page size in bytes", &HostPage::size),
    };
};

template <>
struct Description<HostSlice> {
    static constexpr std::string_view name = "HostSlice";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("page", "index of the host page that holds the piece", &HostSlice::page),
        detail::make_field<FieldKind::U64>("page_offset", "byte offset of the piece inside that page",
                                           &HostSlice::page_offset),
        detail::make_field<FieldKind::U64>("file_offset", "offset of the piece within the call's data, in bytes",
                                           &HostSlice::file_offset),
        detail::make_field<FieldKind::U64>("size", "length of the piece in bytes", &HostSlice::size),
    };
};

template <>
struct Description<HostCall> {
    static constexpr std::string_view name = "HostCall";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::Text>("name", "call name, used in messages", &HostCall::name),
        detail::make_field<FieldKind::U32>("command", "command number of the call", &HostCall::command),
        detail::make_field<FieldKind::U32>("phases", "phase value of the call, stored and hashed, not interpreted",
                                           &HostCall::phases),
        detail::make_field<FieldKind::RecordList>("inputs", "data that the call reads", &HostCall::inputs),
        detail::make_field<FieldKind::RecordList>("outputs", "data that the call writes", &HostCall::outputs),
    };
};

template <>
struct Description<HostExchange> {
    static constexpr std::string_view name = "HostExchange";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("startup_mark", "startup mark of the host exchange, stored and hashed",
                                           &HostExchange::startup_mark, Notation::Hex),
        detail::make_field<FieldKind::U32>("command_page", "index of the host page that holds the command word",
                                           &HostExchange::command_page),
        detail::make_field<FieldKind::U64>("command_offset", "byte offset of the 4-byte command word within that page",
                                           &HostExchange::command_offset),
        detail::make_field<FieldKind::RecordList>("pages", "the host pages", &HostExchange::pages),
        detail::make_field<FieldKind::U32List>("attach_order", "host page indices, in the order the pages are attached",
                                               &HostExchange::attach_order),
        detail::make_field<FieldKind::RecordList>("calls", "the host calls", &HostExchange::calls),
    };
};

template <>
struct Description<EntryPoint> {
    static constexpr std::string_view name = "EntryPoint";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::Text>("name", "entry point name", &EntryPoint::name),
        detail::make_field<FieldKind::U32>("command", "command number of the entry point", &EntryPoint::command),
        detail::make_field<FieldKind::U32>("external_syncs", "number of external synchronisations; 0 means none",
                                           &EntryPoint::external_syncs, Notation::Decimal, {},
                                           "external-syncs"),
    };
};

template <>
struct Description<DeviceConfigWrite> {
    static constexpr std::string_view name = "DeviceConfigWrite";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::U32>("offset", "offset of the configuration register written, a multiple of 4",
                                           &DeviceConfigWrite::offset, Notation::Hex),
        detail::make_field<FieldKind::U32>("value", "value written", &DeviceConfigWrite::value, Notation::Register),
    };
};

/// The public fields of the model; the private digest index follows from `blobs`.
template <>
struct Description<Application> {
    static constexpr std::string_view name = "Application";
    static constexpr auto fields = std::tuple{
        detail::make_field<FieldKind::Text>("compiler_version", "version of the compiler that built the application",
                                            &Application::compiler_version),
        detail::make_field<FieldKind::RecordList>("blobs", "the payloads, each named by its position",
                                                  &Application::blobs),
        detail::make_field<FieldKind::RecordList>("tiles", "the program image of each physical tile",
                                                  &Application::tiles),
        detail::make_field<FieldKind::RecordList>("inputs", "the input tensors", &Application::inputs),
        detail::make_field<FieldKind::RecordList>("outputs", "the output tensors", &Application::outputs),
        detail::make_field<FieldKind::RecordList>("weights", "the weight tensors", &Application::weights),
        detail::make_field<FieldKind::Record>("host_exchange", "how the host and the device exchange data and commands",
                                              &Application::host_exchange),
        detail::make_field<FieldKind::RecordList>("entry_points", "the named ways of starting the application",
                                                  &Application::entry_points),
        detail::make_field<FieldKind::RecordList>("device_config_writes", "configuration register writes, in order",
                                                  &Application::device_config_writes),
    };
};

/// Calls `visit(field)` for each field of `Record`, in declared order.
template <DescribedRecord Record, class Visitor>
constexpr void for_each_field(Visitor&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, Description<Record>::fields);
}

/// Number of fields of `Record`.
template <DescribedRecord Record>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Description<Record>::fields)>>;

/// True when every described field of `a` equals that of `b`.
template <DescribedRecord Record>
[[nodiscard]] bool fields_equal(const Record& a, const Record& b) {
    bool equal = true;
    for_each_field<Record>([&](const auto& field) { equal = equal && field.of(a) == field.of(b); });
    return equal;
}

}  // namespace zel_package
