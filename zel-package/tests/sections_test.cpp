// Section conversions on their own: tiles, bindings and the host exchange are
// faithful copies that fail only on malformed pointers and non-UTF-8 texts,
// in field order.

#include <gtest/gtest.h>

#include <functional>

#include "package_builder.hpp"
#include "guarded.hpp"
#include "wire/sections.hpp"

namespace zel_package {
namespace {

using testing::PackageMessage;
using testing::PackageSpec;
using testing::sample_spec;

// Converts sections of a built package message into model structs and compares them with the model
// the message was made from. A test fills a spec, builds the message, may then overwrite single
// pointer words to make them null or malformed, and only afterwards takes a reader and passes it
// to one of the read helpers. This function gives the untyped view those overwrites need, as they
// address a pointer by its slot. Conversions return either the value or a PackageError, whose kind
// the failure tests check.
capnp::AnyStruct::Reader any(auto builder) { return capnp::AnyStruct::Reader(builder.asReader()); }

// testing::guarded supplies the lists object that the conversion takes and hands back a result
// holding either the tiles or a PackageError. The other two readers work the same way.
auto read_tiles(capnp::List<wire::TileImage>::Reader tiles) {
    return testing::guarded([&](auto& lists) { return detail::read_list<TileImage>(tiles, lists); });
}
auto read_bindings(capnp::List<wire::Binding>::Reader bindings) {
    return testing::guarded([&](auto& lists) { return detail::read_list<Binding>(bindings, lists); });
}
// The exchange is a single struct, not a list, so it goes through read_record.
auto read_host_exchange(wire::HostExchange::Reader exchange) {
    return testing::guarded([&](auto& lists) { return detail::read_record(exchange, lists); });
}

// The test for failure comes first because there is an error to look at only then.
bool is_capnp(const auto& result) { return !result && result.error().template is<PackageError::Capnp>(); }

// A spec whose model sections are set by the test; nothing here is validated.
PackageSpec spec_with(const std::function<void(Application&)>& change) {
    // Starts from a default spec, not the sample one, so a section the test does not set stays at
    // its default.
    PackageSpec spec;
    change(spec.model);
    return spec;
}

TEST(Tiles, AreCopiedFieldForFieldInWireOrder) {
    // The values would be refused or altered by anything but a plain copy: a file size of 0x9000
    // above a memory size of 0x8000, addresses in falling order, a segment of no memory and a tile
    // id used twice.
    const ModelVector<TileImage> tiles = {
        TileImage{.physical_tile = 9, .entry_point = 1, .command_address = 2, .diagnostic_address = 3,
                  .segments = {Segment{0xE0000, 0x8000, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x9000, 0xABCD},
                               Segment{0x4C000, 0, 1, 2, 3, 4}}},
        TileImage{.physical_tile = 9},  // same id, no segments: kept for validation to judge
    };
    PackageMessage message(spec_with([&](Application& app) { app.tiles = tiles; }));
    const auto result = read_tiles(message.root().asReader().getTiles());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, tiles);
    // The 32-bit index widens to size_t without sign extension: 0xFFFFFFFF must stay 4294967295.
    EXPECT_EQ((*result)[0].segments[0].blob, std::size_t{4294967295});
}

TEST(Tiles, AbsentListsReadAsEmpty) {
    PackageMessage message(spec_with([](Application& app) { app.tiles = {TileImage{.physical_tile = 1}}; }));
    // An all-zero word is a null pointer. Slot 0 of a tile is its segment list, and slot 3 of the
    // root, cleared further down, is the tile list.
    PackageMessage::set_pointer_word(any(message.root().getTiles()[0]), 0, 0);
    const auto result = read_tiles(message.root().asReader().getTiles());
    ASSERT_TRUE(result);
    EXPECT_TRUE((*result)[0].segments.empty());
    PackageMessage::set_pointer_word(any(message.root()), 3, 0);
    EXPECT_EQ(read_tiles(message.root().asReader().getTiles()), ModelVector<TileImage>{});
}

TEST(Tiles, AMalformedSegmentListOfALaterTileFailsTheWholeList) {
    // The first tile is sound and converts, so the failure is met only after work has been done.
    // The result must then be the error, not a list of one tile.
    PackageMessage message(spec_with([](Application& app) {
        app.tiles = {TileImage{.physical_tile = 1, .segments = {Segment{0x4C000, 4, 0, 0, 0, 0}}},
                     TileImage{.physical_tile = 2, .segments = {Segment{}}}};
    }));
    PackageMessage::set_pointer_word(any(message.root().getTiles()[1]), 0, testing::OUT_OF_BOUNDS_LIST_POINTER);
    EXPECT_TRUE(is_capnp(read_tiles(message.root().asReader().getTiles())));
}

TEST(Bindings, AreCopiedFieldForFieldInWireOrder) {
    // Covers a two-byte UTF-8 character, a repeated name, a binding with everything empty, and a
    // size of 0x100000000, which a 32-bit copy would turn into 0.
    const ModelVector<Binding> bindings = {
        Binding{"caf\xC3\xA9", "bf16", {2, 3, 4}, {RegionSlice{7, 0x4C000, 0xFFFFFFFFFFFFFFFF, 0x100000000}}},
        Binding{"", "", {}, {}},
        Binding{"caf\xC3\xA9", "f32", {1}, {RegionSlice{1, 2, 3, 4}, RegionSlice{5, 6, 7, 8}}},
    };
    PackageMessage message(spec_with([&](Application& app) { app.weights = bindings; }));
    EXPECT_EQ(read_bindings(message.root().asReader().getWeights()), bindings);
    // Only the weights were set, so the inputs must come back empty.
    EXPECT_EQ(read_bindings(message.root().asReader().getInputs()), ModelVector<Binding>{});
}

TEST(Bindings, FailuresAreMetInFieldOrder) {
    struct Case {
        const char* name;
        std::function<void(wire::Binding::Builder)> change;
        std::function<bool(const PackageError&)> expected;
    };
    const auto utf8 = [](const PackageError& e) { return e.is<PackageError::Utf8>(); };
    const auto capnp = [](const PackageError& e) { return e.is<PackageError::Capnp>(); };
    const auto bad = testing::OUT_OF_BOUNDS_LIST_POINTER;
    // Fields are read as name, dtype, shape, slices. Where a case plants two faults of different
    // kinds, the kind of error returned tells which field was read first; with one fault, it shows
    // that the field is checked at all.
    const Case cases[] = {
        {"name not UTF-8 before malformed slices",
         [&](auto b) {
             // 0xC3 opens a two-byte character that never continues, so the text is not UTF-8. The
             // byte 0xFF in the other cases cannot occur in UTF-8 at all.
             b.setName("\xC3");
             PackageMessage::set_pointer_word(any(b), 3, bad);
         },
         utf8},
        {"dtype not UTF-8 with a valid name", [](auto b) { b.setDtype("f\xFF"); }, utf8},
        {"malformed name before a bad dtype",
         [&](auto b) {
             PackageMessage::set_pointer_word(any(b), 0, bad);
             b.setDtype("\xFF");
         },
         capnp},
        {"malformed shape", [&](auto b) { PackageMessage::set_pointer_word(any(b), 2, bad); }, capnp},
        {"shape that is a list of pointers",
         [&](auto b) {
             // Bits 32 to 34 of a list pointer hold the element size code. They are replaced by 6,
             // the code for pointers, while offset and count stay. One element takes up one word
             // either way, so the list remains in bounds and only its element type is wrong.
             const std::uint64_t shape = PackageMessage::pointer_word(any(b), 2);
             PackageMessage::set_pointer_word(any(b), 2, (shape & ~(std::uint64_t{7} << 32)) | (std::uint64_t{6} << 32));
         },
         capnp},
        {"malformed slices", [&](auto b) { PackageMessage::set_pointer_word(any(b), 3, bad); }, capnp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageMessage message(spec_with([](Application& app) {
            app.inputs = {Binding{"a", "f32", {1}, {RegionSlice{}}}, Binding{"b", "f32", {1}, {RegionSlice{}}}};
        }));
        // Damages the second binding, so the first converts and the error has to come through from
        // a later element.
        c.change(message.root().getInputs()[1]);
        const auto result = read_bindings(message.root().asReader().getInputs());
        ASSERT_FALSE(result);
        EXPECT_TRUE(c.expected(result.error())) << result.error().diagnostic();
    }
}

TEST(HostExchange, IsCopiedFieldForFieldInWireOrder) {
    HostExchange exchange;
    exchange.startup_mark = 5;
    exchange.command_page = 9;
    exchange.command_offset = 0xFFFFFFFFFFFFFFFF;
    // Repeated page indexes, a repeated attach order entry, and references to pages 7 and 9, which
    // do not exist, must all survive: the conversion does not check them. The calls below likewise
    // repeat a name and leave one empty.
    exchange.pages = {{0, 10}, {1, 20}, {1, 30}};
    exchange.attach_order = {1, 1, 7};
    exchange.calls = {HostCall{"x", 1, 2, {HostSlice{9, 1, 2, 3}}, {HostSlice{0, 4, 5, 6}, HostSlice{1, 7, 8, 9}}},
                      HostCall{"x", 3, 4, {}, {}}, HostCall{"", 0, 0, {}, {}}};
    PackageMessage message(spec_with([&](Application& app) { app.host_exchange = exchange; }));
    EXPECT_EQ(read_host_exchange(message.root().asReader().getHostExchange()), exchange);
}

TEST(HostExchange, AnAbsentExchangeReadsAsDefault) {
    // The exchange gets a page first, so an empty result proves that clearing slot 7 hid real
    // content.
    PackageMessage message(spec_with([](Application& app) { app.host_exchange.pages = {{1, 2}}; }));
    PackageMessage::set_pointer_word(any(message.root()), 7, 0);
    EXPECT_EQ(read_host_exchange(message.root().asReader().getHostExchange()), HostExchange{});
}

TEST(HostExchange, FailuresAreMetInStepOrder) {
    struct Case {
        const char* name;
        std::function<void(wire::HostExchange::Builder)> change;
        std::function<bool(const PackageError&)> expected;
    };
    const auto utf8 = [](const PackageError& e) { return e.is<PackageError::Utf8>(); };
    const auto capnp = [](const PackageError& e) { return e.is<PackageError::Capnp>(); };
    const auto bad = testing::OUT_OF_BOUNDS_LIST_POINTER;
    // The steps are pages, attach order, calls, and within a call name, inputs, outputs. The two
    // cases with a pair of faults mix the error kinds, so the kind returned shows which step came
    // first.
    const Case cases[] = {
        {"malformed pages before a bad call name",
         [&](auto b) {
             // Only the page list is damaged; the calls can still be reached to spoil a name in
             // them.
             PackageMessage::set_pointer_word(any(b), 0, bad);
             b.getCalls()[0].setName("\xFF");
         },
         capnp},
        {"malformed attach order", [&](auto b) { PackageMessage::set_pointer_word(any(b), 1, bad); }, capnp},
        {"malformed calls", [&](auto b) { PackageMessage::set_pointer_word(any(b), 2, bad); }, capnp},
        {"bad call name before malformed outputs",
         [&](auto b) {
             b.getCalls()[0].setName("\xFF");
             PackageMessage::set_pointer_word(any(b.getCalls()[0]), 2, bad);
         },
         utf8},
        {"malformed call name", [&](auto b) { PackageMessage::set_pointer_word(any(b.getCalls()[0]), 0, bad); }, capnp},
        {"malformed inputs", [&](auto b) { PackageMessage::set_pointer_word(any(b.getCalls()[0]), 1, bad); }, capnp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageMessage message(spec_with([](Application& app) {
            app.host_exchange.pages = {{0, 16}};
            app.host_exchange.attach_order = {0};
            app.host_exchange.calls = {HostCall{"call", 1, 1, {HostSlice{}}, {HostSlice{}}}};
        }));
        c.change(message.root().getHostExchange());
        const auto result = read_host_exchange(message.root().asReader().getHostExchange());
        ASSERT_FALSE(result);
        EXPECT_TRUE(c.expected(result.error())) << result.error().diagnostic();
    }
}

TEST(HostExchange, ACallWithAbsentSliceListsHasEmptyOnes) {
    PackageMessage message(spec_with([](Application& app) {
        app.host_exchange.calls = {HostCall{"c", 1, 1, {HostSlice{}}, {HostSlice{}}}};
    }));
    // The view refers to the message's own memory, so the words cleared through it are what the
    // later read sees. Slots 1 and 2 of a call are its inputs and outputs, each built with one
    // slice so that there is something to lose.
    const auto call = any(message.root().getHostExchange().getCalls()[0]);
    PackageMessage::set_pointer_word(call, 1, 0);
    PackageMessage::set_pointer_word(call, 2, 0);
    const auto result = read_host_exchange(message.root().asReader().getHostExchange());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->calls[0].inputs.empty());
    EXPECT_TRUE(result->calls[0].outputs.empty());
}

}  // namespace
}  // namespace zel_package
