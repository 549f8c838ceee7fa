// The record descriptions against the wire schema and the records themselves.

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>
#include <string_view>

#include "application.capnp.h"
#include "zel_package/fields.hpp"

// Every record's description names the same fields as its wire struct, so a
// field added on one side only fails here rather than being silently left out
// of the digest, the JSON form or the diff.
namespace zel_package::descriptions {

std::string snake_case(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

template <class Wire>
std::set<std::string> wire_fields(std::set<std::string> wire_only) {
    std::set<std::string> names;
    for (auto field : capnp::Schema::from<Wire>().getFields()) {
        std::string name = snake_case(field.getProto().getName().cStr());
        if (!wire_only.contains(name)) {
            names.insert(std::move(name));
        }
    }
    return names;
}

template <class Record>
std::set<std::string> model_fields() {
    std::set<std::string> names;
    for_each_field<Record>([&](const auto& field) { names.insert(std::string(field.schema_name())); });
    return names;
}

TEST(RecordDescriptions, NameTheFieldsOfTheirWireStruct) {
    // The header and the stored build digest are checked by the reader and not
    // kept; a blob keeps its decoded bytes, not its codec and declared size.
    EXPECT_EQ(model_fields<Application>(),
              wire_fields<wire::Application>(
                  {"schema_version", "target", "tile_memory_base", "tile_memory_size", "build_digest"}));
    EXPECT_EQ(model_fields<Blob>(), wire_fields<wire::Blob>({"codec", "uncompressed_size"}));
    EXPECT_EQ(model_fields<TileImage>(), wire_fields<wire::TileImage>({}));
    EXPECT_EQ(model_fields<Segment>(), wire_fields<wire::Segment>({}));
    EXPECT_EQ(model_fields<Binding>(), wire_fields<wire::Binding>({}));
    EXPECT_EQ(model_fields<RegionSlice>(), wire_fields<wire::RegionSlice>({}));
    EXPECT_EQ(model_fields<HostExchange>(), wire_fields<wire::HostExchange>({}));
    EXPECT_EQ(model_fields<HostPage>(), wire_fields<wire::HostPage>({}));
    EXPECT_EQ(model_fields<HostCall>(), wire_fields<wire::HostCall>({}));
    EXPECT_EQ(model_fields<HostSlice>(), wire_fields<wire::HostSlice>({}));
    EXPECT_EQ(model_fields<EntryPoint>(), wire_fields<wire::EntryPoint>({}));
    EXPECT_EQ(model_fields<DeviceConfigWrite>(), wire_fields<wire::DeviceConfigWrite>({}));
}

// The descriptions list each record's members in declared order: the record's
// size is what its described members take, laid out in that order with their
// alignment, so a member missing from the description shows as a gap (one
// that fits in the padding at the end aside).
template <class Record>
std::size_t described_bytes() {
    std::size_t end = 0;
    std::size_t alignment = 1;
    for_each_field<Record>([&](const auto& field) {
        using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
        end = (end + alignof(Member) - 1) / alignof(Member) * alignof(Member) + sizeof(Member);
        alignment = std::max(alignment, alignof(Member));
    });
    return (end + alignment - 1) / alignment * alignment;
}

TEST(RecordDescriptions, CoverEveryMember) {
    EXPECT_EQ(described_bytes<Blob>(), sizeof(Blob));
    EXPECT_EQ(described_bytes<TileImage>(), sizeof(TileImage));
    EXPECT_EQ(described_bytes<Binding>(), sizeof(Binding));
    EXPECT_EQ(described_bytes<HostCall>(), sizeof(HostCall));
    EXPECT_EQ(described_bytes<EntryPoint>(), sizeof(EntryPoint));
    EXPECT_EQ(described_bytes<DeviceConfigWrite>(), sizeof(DeviceConfigWrite));
    EXPECT_EQ(described_bytes<Segment>(), sizeof(Segment));
    EXPECT_EQ(described_bytes<RegionSlice>(), sizeof(RegionSlice));
    EXPECT_EQ(described_bytes<HostExchange>(), sizeof(HostExchange));
}

}  // namespace zel_package::descriptions
