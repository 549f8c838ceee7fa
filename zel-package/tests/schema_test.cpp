// Placements of the wire schema: every field at its byte offset or pointer
// slot, section sizes, and structs written with shorter sections than ours.

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "application.capnp.h"

namespace zel_package {
namespace {

// Pins the wire format in three ways. Most tests build a struct in memory, copy out its raw data
// bytes and which of its pointers are set, and compare that snapshot with tables written by hand:
// one field set at a time for offsets and slots, none set for section sizes. Another test reads
// the placement comments out of the schema file and compares them with what the compiled schema
// reports. The last one goes the other way: it spells out messages word by word with shorter
// sections and reads them through the generated accessors.
struct Layout {
    std::vector<std::uint8_t> data;
    // One entry per slot of the pointer section, true where the pointer is not null. What it
    // points to is not kept.
    std::vector<bool> pointer_set;
};

// T appears only inside T::Builder, where it cannot be deduced, so callers must name it. The root
// gets the full sections of the compiled schema, zeroed, before the setter runs; with a setter
// that does nothing, the result shows just the section sizes. The message dies on return, which is
// why the sections are copied into the Layout.
template <class T>
Layout layout_after(const std::function<void(typename T::Builder)>& set) {
    capnp::MallocMessageBuilder message;
    auto builder = message.initRoot<T>();
    set(builder);
    // The untyped view gives the two sections as they lie in the message, so a wrong placement
    // cannot be hidden by a getter that shares it.
    const capnp::AnyStruct::Reader any = builder.asReader();
    Layout layout;
    layout.data.assign(any.getDataSection().begin(), any.getDataSection().end());
    for (auto pointer : any.getPointerSection()) {
        layout.pointer_set.push_back(!pointer.isNull());
    }
    return layout;
}

// A value whose bytes all differ, so a misplaced or truncated field shows.
constexpr std::uint64_t MARKER = 0x8877665544332211ULL;

// Offset and width are in bytes from the start of the data section. The layout comes from a struct
// in which this field alone was set.
struct DataField {
    const char* name;
    Layout layout;
    std::size_t offset;
    std::size_t width;
};

// The slot counts whole pointers from the start of the pointer section, not bytes.
struct PointerField {
    const char* name;
    Layout layout;
    std::size_t slot;
};

// The setter runs here, while the table is being built, so a finished row holds plain bytes and no
// live message.
template <class T>
DataField data_field(const char* name, std::size_t offset, std::size_t width,
                     const std::function<void(typename T::Builder)>& set) {
    return {name, layout_after<T>(set), offset, width};
}

template <class T>
PointerField pointer_field(const char* name, std::size_t slot, const std::function<void(typename T::Builder)>& set) {
    return {name, layout_after<T>(set), slot};
}

// Keeps the low half, 0x44332211. Narrow fields must get the low bytes of MARKER, because the
// offset test derives the expected bytes from MARKER for each width.
constexpr auto u32 = static_cast<std::uint32_t>(MARKER);
// The contents do not matter: the pointer test only asks whether a slot is null.
const kj::byte some_bytes[] = {1, 2, 3};

// Each row sets one field in a fresh struct, so a field that moved shows twice: its own bytes are
// missing and stray ones appear elsewhere. The expected zeros also rely on defaults of zero, since
// Cap'n Proto stores a value XORed with its default.
TEST(Schema, EveryDataFieldSitsAtItsOffset) {
    using namespace wire;
    // Four-byte fields take u32 and eight-byte ones MARKER. The codec is cast from 0x2211, the low
    // two bytes of MARKER, so that both of its bytes are marked as well. A new row must keep to
    // this pattern.
    const DataField fields[] = {
        data_field<Application>("schemaVersion", 0, 4, [](auto b) { b.setSchemaVersion(u32); }),
        data_field<Application>("tileMemoryBase", 4, 4, [](auto b) { b.setTileMemoryBase(u32); }),
        data_field<Application>("tileMemorySize", 8, 4, [](auto b) { b.setTileMemorySize(u32); }),
        data_field<Blob>("uncompressedSize", 0, 8, [](auto b) { b.setUncompressedSize(MARKER); }),
        data_field<Blob>("codec", 8, 2, [](auto b) { b.setCodec(static_cast<BlobCodec>(0x2211)); }),
        data_field<TileImage>("physicalTile", 0, 4, [](auto b) { b.setPhysicalTile(u32); }),
        data_field<TileImage>("entryPoint", 4, 4, [](auto b) { b.setEntryPoint(u32); }),
        data_field<TileImage>("commandAddress", 8, 4, [](auto b) { b.setCommandAddress(u32); }),
        data_field<TileImage>("diagnosticAddress", 12, 4, [](auto b) { b.setDiagnosticAddress(u32); }),
        data_field<Segment>("address", 0, 4, [](auto b) { b.setAddress(u32); }),
        data_field<Segment>("memorySize", 4, 4, [](auto b) { b.setMemorySize(u32); }),
        data_field<Segment>("blobIndex", 8, 4, [](auto b) { b.setBlobIndex(u32); }),
        data_field<Segment>("fileSize", 12, 4, [](auto b) { b.setFileSize(u32); }),
        data_field<Segment>("blobOffset", 16, 8, [](auto b) { b.setBlobOffset(MARKER); }),
        data_field<Segment>("flags", 24, 4, [](auto b) { b.setFlags(u32); }),
        data_field<RegionSlice>("tile", 0, 4, [](auto b) { b.setTile(u32); }),
        data_field<RegionSlice>("tileAddress", 4, 4, [](auto b) { b.setTileAddress(u32); }),
        data_field<RegionSlice>("fileOffset", 8, 8, [](auto b) { b.setFileOffset(MARKER); }),
        data_field<RegionSlice>("size", 16, 8, [](auto b) { b.setSize(MARKER); }),
        data_field<HostPage>("index", 0, 4, [](auto b) { b.setIndex(u32); }),
        data_field<HostPage>("size", 8, 8, [](auto b) { b.setSize(MARKER); }),
        data_field<HostSlice>("page", 0, 4, [](auto b) { b.setPage(u32); }),
        data_field<HostSlice>("pageOffset", 8, 8, [](auto b) { b.setPageOffset(MARKER); }),
        data_field<HostSlice>("fileOffset", 16, 8, [](auto b) { b.setFileOffset(MARKER); }),
        data_field<HostSlice>("size", 24, 8, [](auto b) { b.setSize(MARKER); }),
        data_field<HostCall>("command", 0, 4, [](auto b) { b.setCommand(u32); }),
        data_field<HostCall>("phases", 4, 4, [](auto b) { b.setPhases(u32); }),
        data_field<HostExchange>("startupMark", 0, 4, [](auto b) { b.setStartupMark(u32); }),
        data_field<HostExchange>("commandPage", 4, 4, [](auto b) { b.setCommandPage(u32); }),
        data_field<HostExchange>("commandOffset", 8, 8, [](auto b) { b.setCommandOffset(MARKER); }),
        data_field<EntryPoint>("command", 0, 4, [](auto b) { b.setCommand(u32); }),
        data_field<EntryPoint>("externalSyncs", 4, 4, [](auto b) { b.setExternalSyncs(u32); }),
        data_field<DeviceConfigWrite>("offset", 0, 4, [](auto b) { b.setOffset(u32); }),
        data_field<DeviceConfigWrite>("value", 4, 4, [](auto b) { b.setValue(u32); }),
    };
    for (const DataField& field : fields) {
        SCOPED_TRACE(field.name);
        // Goes over the whole section, not just the field, to catch writes outside it. The length
        // of the section itself is held by SectionSizesAreThoseThePlacementsImply.
        for (std::size_t i = 0; i < field.layout.data.size(); ++i) {
            const bool inside = i >= field.offset && i < field.offset + field.width;
            // Least significant byte first, as on the wire. For tileMemoryBase at offset 4, byte 4
            // must be 0x11 and byte 5 is MARKER >> 8, cut to 0x22; byte 8 lies outside and must be
            // 0.
            const auto expected = inside ? static_cast<std::uint8_t>(MARKER >> (8 * (i - field.offset))) : 0;
            EXPECT_EQ(field.layout.data[i], expected) << "byte " << i;
        }
    }
}

TEST(Schema, EveryPointerFieldTakesItsSlot) {
    using namespace wire;
    // Lists get one element and texts one character, merely to make the pointer non-null. Structs
    // without pointer fields have no rows.
    const PointerField fields[] = {
        pointer_field<Application>("compilerVersion", 0, [](auto b) { b.setCompilerVersion("x"); }),
        pointer_field<Application>("target", 1, [](auto b) { b.setTarget("x"); }),
        pointer_field<Application>("blobs", 2, [](auto b) { b.initBlobs(1); }),
        pointer_field<Application>("tiles", 3, [](auto b) { b.initTiles(1); }),
        pointer_field<Application>("inputs", 4, [](auto b) { b.initInputs(1); }),
        pointer_field<Application>("outputs", 5, [](auto b) { b.initOutputs(1); }),
        pointer_field<Application>("weights", 6, [](auto b) { b.initWeights(1); }),
        pointer_field<Application>("hostExchange", 7, [](auto b) { b.initHostExchange(); }),
        pointer_field<Application>("entryPoints", 8, [](auto b) { b.initEntryPoints(1); }),
        pointer_field<Application>("buildDigest", 9, [](auto b) { b.setBuildDigest(kj::arrayPtr(some_bytes, 3)); }),
        pointer_field<Application>("deviceConfigWrites", 10, [](auto b) { b.initDeviceConfigWrites(1); }),
        pointer_field<Blob>("sha256", 0, [](auto b) { b.setSha256(kj::arrayPtr(some_bytes, 3)); }),
        pointer_field<Blob>("data", 1, [](auto b) { b.setData(kj::arrayPtr(some_bytes, 3)); }),
        pointer_field<TileImage>("segments", 0, [](auto b) { b.initSegments(1); }),
        pointer_field<Binding>("name", 0, [](auto b) { b.setName("x"); }),
        pointer_field<Binding>("dtype", 1, [](auto b) { b.setDtype("x"); }),
        pointer_field<Binding>("shape", 2, [](auto b) { b.initShape(1); }),
        pointer_field<Binding>("slices", 3, [](auto b) { b.initSlices(1); }),
        pointer_field<HostCall>("name", 0, [](auto b) { b.setName("x"); }),
        pointer_field<HostCall>("inputs", 1, [](auto b) { b.initInputs(1); }),
        pointer_field<HostCall>("outputs", 2, [](auto b) { b.initOutputs(1); }),
        pointer_field<HostExchange>("pages", 0, [](auto b) { b.initPages(1); }),
        pointer_field<HostExchange>("attachOrder", 1, [](auto b) { b.initAttachOrder(1); }),
        pointer_field<HostExchange>("calls", 2, [](auto b) { b.initCalls(1); }),
        pointer_field<EntryPoint>("name", 0, [](auto b) { b.setName("x"); }),
    };
    for (const PointerField& field : fields) {
        SCOPED_TRACE(field.name);
        for (std::size_t slot = 0; slot < field.layout.pointer_set.size(); ++slot) {
            // Checks both directions: the field's own slot is set and the others are null. For
            // "target", slot 1 must be true and slots 0 and 2 to 10 false.
            EXPECT_EQ(field.layout.pointer_set[slot], slot == field.slot) << "slot " << slot;
        }
    }
}

// Each field of the schema file states its placement in a comment ("# data
// bytes 28-31", "# pointer 2"); the compiled schema puts every field where its
// comment says, and no field is without one. The tables above pin the
// placements of the format's first version by hand; a field added later is
// held to its comment here.
struct StatedPlacement {
    std::string text;  // "data bytes 28-31" or "pointer 2"
};

// Maps struct name to field name to the stated text. A struct gets an entry only once one of its
// fields has matched, and a field named twice in one struct keeps the later text. The schema is
// read line by line, so a field and its comment must share a line.
std::map<std::string, std::map<std::string, StatedPlacement>> stated_placements() {
    std::ifstream schema(SCHEMA_PATH);
    // EXPECT, because gtest's ASSERT macros need a function returning void. If the file does not
    // open, the map stays empty and the calling test stops at its first field.
    EXPECT_TRUE(schema) << SCHEMA_PATH;
    // Anchored at the start of the line, so an indented struct does not change which struct the
    // fields are counted under.
    const std::regex struct_line(R"(^struct (\w+) \{)");
    // Captures the name and the placement. "flags @N :UInt32; # data bytes 24-27", indented and
    // with a number for N, gives "flags" and "data bytes 24-27". Further words after the placement
    // stop the match, and the line then counts as stating none.
    const std::regex field_line(R"(^\s+(\w+) @\d+ :[^;]+;\s*#\s*(data bytes \d+-\d+|pointer \d+)\s*$)");
    // Matches the start of a field line with or without a placement. It must be tried after
    // field_line, or well-formed fields would be reported too.
    const std::regex any_field_line(R"(^\s+(\w+) @\d+ :)");
    std::map<std::string, std::map<std::string, StatedPlacement>> placements;
    std::string current;
    std::smatch match;
    for (std::string line; std::getline(schema, line);) {
        if (std::regex_search(line, match, struct_line)) {
            current = match[1];
        } else if (line == "}") {
            // Only a brace alone in the first column ends a struct. Until the next struct line,
            // field-like lines are then skipped.
            current.clear();
        } else if (!current.empty() && std::regex_search(line, match, field_line)) {
            placements[current][match[1]] = {match[2]};
        } else if (!current.empty() && std::regex_search(line, match, any_field_line)) {
            // Does not stop the scan, so one run names each field that lacks a placement.
            ADD_FAILURE() << current << "." << match[1] << " states no placement";
        }
    }
    return placements;
}

// Gives the placement in the very words of the schema comments, so the two can be compared as
// strings. The schema counts a data field's offset in units of the field's own width: flags, four
// bytes wide at offset 6, starts at byte 24 and ends at 24 + 4 - 1, giving "data bytes 24-27". A
// pointer's offset is already its slot.
std::string compiled_placement(const capnp::StructSchema::Field& field) {
    // Holds for ordinary fields; a group has no slot of its own.
    const auto slot = field.getProto().getSlot();
    std::size_t width = 0;
    switch (field.getType().which()) {
        case capnp::schema::Type::UINT8: width = 1; break;
        case capnp::schema::Type::UINT16:
        case capnp::schema::Type::ENUM: width = 2; break;
        case capnp::schema::Type::UINT32: width = 4; break;
        case capnp::schema::Type::UINT64: width = 8; break;
        case capnp::schema::Type::TEXT:
        case capnp::schema::Type::DATA:
        case capnp::schema::Type::LIST:
        case capnp::schema::Type::STRUCT: return "pointer " + std::to_string(slot.getOffset());
        // Can never equal a stated placement, so a field of another type, such as Bool or a signed
        // integer, fails the comparison until it is given a case here.
        default: return "a type of no placement here";
    }
    const std::size_t first = slot.getOffset() * width;
    return "data bytes " + std::to_string(first) + "-" + std::to_string(first + width - 1);
}

TEST(Schema, EveryFieldSitsWhereTheSchemaFileSays) {
    auto stated = stated_placements();
    // The names are the keys looked up in the parsed file, so they must be spelled as in its
    // struct lines. A struct added to the schema needs a row here.
    const std::pair<const char*, capnp::StructSchema> structs[] = {
        {"Application", capnp::Schema::from<wire::Application>()},
        {"Blob", capnp::Schema::from<wire::Blob>()},
        {"TileImage", capnp::Schema::from<wire::TileImage>()},
        {"Segment", capnp::Schema::from<wire::Segment>()},
        {"RegionSlice", capnp::Schema::from<wire::RegionSlice>()},
        {"Binding", capnp::Schema::from<wire::Binding>()},
        {"HostPage", capnp::Schema::from<wire::HostPage>()},
        {"HostSlice", capnp::Schema::from<wire::HostSlice>()},
        {"HostCall", capnp::Schema::from<wire::HostCall>()},
        {"HostExchange", capnp::Schema::from<wire::HostExchange>()},
        {"EntryPoint", capnp::Schema::from<wire::EntryPoint>()},
        {"DeviceConfigWrite", capnp::Schema::from<wire::DeviceConfigWrite>()},
    };
    for (const auto& [name, schema] : structs) {
        for (const auto field : schema.getFields()) {
            const std::string field_name = field.getProto().getName().cStr();
            SCOPED_TRACE(std::string(name) + "." + field_name);
            // Indexing adds an empty entry for a struct the file did not yield. Its first field
            // then fails the lookup below instead of being passed over.
            auto& fields = stated[name];
            const auto found = fields.find(field_name);
            // Must stop the test, since the next line dereferences the iterator.
            ASSERT_NE(found, fields.end()) << "the schema file states no placement";
            EXPECT_EQ(compiled_placement(field), found->second.text);
        }
    }
    // By now each listed struct has an entry, so a larger count can only come from structs in the
    // file that the list lacks.
    EXPECT_EQ(stated.size(), std::size(structs)) << "a struct of the schema file that this test does not know";
}

TEST(Schema, SectionSizesAreThoseThePlacementsImply) {
    using namespace wire;
    struct Case {
        const char* name;
        Layout layout;
        std::size_t data_words;
        std::size_t pointers;
    };
    // Sets nothing, so the layouts show the sizes allocated for an untouched struct.
    const auto none = [](auto) {};
    // Data sections are whole words. The last field of Segment ends at byte 28, which rounds up to
    // 4 words; Blob's codec ends at byte 10, which makes 2.
    const Case cases[] = {
        {"Application", layout_after<Application>(none), 2, 11},
        {"Blob", layout_after<Blob>(none), 2, 2},
        {"TileImage", layout_after<TileImage>(none), 2, 1},
        {"Segment", layout_after<Segment>(none), 4, 0},
        {"RegionSlice", layout_after<RegionSlice>(none), 3, 0},
        {"Binding", layout_after<Binding>(none), 0, 4},
        {"HostPage", layout_after<HostPage>(none), 2, 0},
        {"HostSlice", layout_after<HostSlice>(none), 4, 0},
        {"HostCall", layout_after<HostCall>(none), 1, 3},
        {"HostExchange", layout_after<HostExchange>(none), 2, 3},
        {"EntryPoint", layout_after<EntryPoint>(none), 1, 1},
        {"DeviceConfigWrite", layout_after<DeviceConfigWrite>(none), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.layout.data.size(), c.data_words * 8);
        EXPECT_EQ(c.layout.pointer_set.size(), c.pointers);
    }
}

// A message of one segment written word by word: the root pointer, then the
// root struct's sections.
class HandWrittenMessage {
public:
    // The words must be in place before the segment points at them, and the segment before the
    // reader is made, hence the emplace in the body. The words are kept in host byte order, so the
    // literals in the tests spell the wire format on a little-endian machine.
    explicit HandWrittenMessage(std::vector<std::uint64_t> words) : words_(std::move(words)) {
        segments_[0] = kj::arrayPtr(reinterpret_cast<const capnp::word*>(words_.data()), words_.size());
        reader_.emplace(kj::arrayPtr(segments_, 1));
    }
    // The returned reader points into words_, so the message must outlive it.
    template <class T>
    typename T::Reader root() {
        return reader_->getRoot<T>();
    }

private:
    // Declaration order matters: reader_ refers to segments_, which refers to words_, and members
    // are destroyed from the last to the first.
    std::vector<std::uint64_t> words_;
    kj::ArrayPtr<const capnp::word> segments_[1];
    std::optional<capnp::SegmentArrayMessageReader> reader_;
};

// Struct pointer to the word right after it: offset 0, then the section sizes.
constexpr std::uint64_t struct_pointer(std::uint64_t data_words, std::uint64_t pointers) {
    // The low 32 bits stay zero, which means a struct pointer with offset 0. struct_pointer(2, 8)
    // is 0x0008000200000000. Each count has 16 bits; a larger data_words would run into the
    // pointer count.
    return (pointers << 48) | (data_words << 32);
}

TEST(Schema, ShortSectionsReadAbsentFieldsAsZeroOrEmpty) {
    {
        SCOPED_TRACE("Segment with a two-word data section");
        // Two words cover bytes 0 to 15. blobOffset at byte 16 and flags at byte 24 lie past the
        // end, so their getters must return zero rather than read on. In each word the field with
        // the lower offset is the low half.
        HandWrittenMessage message({
            struct_pointer(2, 0),
            0x000001000004C000,  // address 0x4C000, memory_size 0x100
            0x000000C800000007,  // blob_index 7, file_size 200
        });
        const auto segment = message.root<wire::Segment>();
        EXPECT_EQ(segment.getAddress(), 0x4C000U);
        EXPECT_EQ(segment.getMemorySize(), 0x100U);
        EXPECT_EQ(segment.getBlobIndex(), 7U);
        EXPECT_EQ(segment.getFileSize(), 200U);
        EXPECT_EQ(segment.getBlobOffset(), 0U);
        EXPECT_EQ(segment.getFlags(), 0U);
    }
    {
        SCOPED_TRACE("Application with eight pointers");
        // Eight pointers cover slots 0 to 7. Entry points, build digest and device config writes,
        // in slots 8 to 10, are therefore beyond the section, while the host exchange in slot 7 is
        // present but null.
        HandWrittenMessage message({
            struct_pointer(2, 8),
            0x0004C00000000002,  // schema_version 2, tile_memory_base 0x4C000
            0x000000000009C000,  // tile_memory_size 0x9C000
            0, 0, 0, 0, 0, 0, 0, 0,
        });
        const auto root = message.root<wire::Application>();
        EXPECT_EQ(root.getSchemaVersion(), 2U);
        EXPECT_EQ(root.getTileMemorySize(), 0x9C000U);
        EXPECT_EQ(root.getEntryPoints().size(), 0U);
        EXPECT_EQ(root.getBuildDigest().size(), 0U);
        EXPECT_EQ(root.getDeviceConfigWrites().size(), 0U);
        // A null struct pointer reads as a struct of defaults, so its fields and lists can be
        // asked for without a check first.
        const auto exchange = root.getHostExchange();
        EXPECT_EQ(exchange.getCommandOffset(), 0U);
        EXPECT_EQ(exchange.getPages().size(), 0U);
        EXPECT_EQ(exchange.getCalls().size(), 0U);
    }
    {
        SCOPED_TRACE("Blob with one data word");
        // The one data word holds the size, 42, and two null pointers follow. The codec would
        // start at byte 8, just past the section.
        HandWrittenMessage message({struct_pointer(1, 2), 42, 0, 0});
        const auto blob = message.root<wire::Blob>();
        EXPECT_EQ(blob.getUncompressedSize(), 42U);
        // An absent enum reads as 0, so RAW must remain the enumerant with value 0.
        EXPECT_EQ(blob.getCodec(), wire::BlobCodec::RAW);
        EXPECT_EQ(blob.getData().size(), 0U);
    }
}

}  // namespace
}  // namespace zel_package

