// Application::build_digest: the canonical byte sequence written out by hand
// for small applications, its sensitivity to every field and to list order,
// and the reader's check of the stored digest.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package_builder.hpp"
#include "zel_package/application.hpp"

namespace zel_package {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Bytes from hex pieces; spaces are ignored.
ByteVector hex(std::initializer_list<std::string_view> pieces) {
    // Each piece must hold whole bytes, because digits are gathered and paired per piece: a byte
    // split over two pieces would lose half in each. Pieces are only visual grouping and leave no
    // trace in the result.
    ByteVector out;
    for (std::string_view piece : pieces) {
        std::string digits;
        for (char c : piece) {
            if (c != ' ') {
                digits += c;
            }
        }
        // A non-fatal check, since gtest's ASSERT macros need a function returning void. An odd
        // piece fails the test and names itself, but the loop below still runs and drops the last
        // digit.
        EXPECT_EQ(digits.size() % 2, 0U) << piece;
        // Comparing i + 1 rather than size() - 1 keeps the bound right for an empty piece, where
        // the unsigned subtraction would wrap round.
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
            // std::stoul throws if the pair does not start with a hex digit, so a typing error in
            // an expected sequence ends the test instead of giving a wrong byte.
            out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return out;
}

// Hashes the whole sequence in one call, so the expected value does not depend on how build_digest
// feeds its own hash. SHA256 writes 32 bytes through the pointer, which Digest must have room for.
Digest sha256_of(const ByteVector& bytes) {
    Digest digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// `more` must be a different vector from `out`: inserting a vector's own range into itself is
// undefined, as growth may move the elements being read.
void append(ByteVector& out, const ByteVector& more) { out.insert(out.end(), more.begin(), more.end()); }

// Header through the compiler version's length item, for a version of `length` bytes.
ByteVector header_with_version_length(std::uint64_t length) {
    // These fixed items take 4 + 8 + 5 + 4 + 4 = 25 bytes; with the 8-byte length the version text
    // starts at byte 33, which the lengths chosen in LongTextsAcrossTheStagingBuffer rely on.
    ByteVector out = hex({"02000000", "0500000000000000 7a656c3231", "00c00400", "00c00900"});
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first: a length of 5000 (0x1388) gives 88 13 and then six zero bytes. The
        // parameter is 64 bits wide so that the last shift, by 56, is defined.
        out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    return out;
}

// Everything after the compiler version in the two-entry-point example.
ByteVector two_entry_points_tail() {
    // 140 bytes. An empty list still contributes its 8-byte count of zero. The two entry points
    // differ in form: the one with external_syncs 0 ends after its command, the other goes on with
    // 14 fixed bytes, which carry no length of their own, and then the value 3.
    return hex({
        "0000000000000000",  // blobs
        "0000000000000000",  // tiles
        "0000000000000000",  // inputs
        "0000000000000000",  // outputs
        "0000000000000000",  // weights
        "00000000 00000000 0000000000000000",  // startup_mark, command_page, command_offset
        "0000000000000000",  // pages
        "0000000000000000",  // attach_order
        "0000000000000000",  // calls
        "0200000000000000",  // entry points
        "0100000000000000 61 01000000",
        "0100000000000000 62 02000000 65787465726e616c2d73796e6373 03000000",
        "0000000000000000",  // device configuration writes
    });
}

// The version is the only variable part, so one application serves both the short example and the
// long texts. One entry point has external_syncs 0 and the other 3, to bring out both encoded
// forms; every other list stays empty.
Application two_entry_points(std::string compiler_version) {
    Application app;
    app.compiler_version = std::move(compiler_version);
    app.entry_points = {EntryPoint{"a", 1, 0}, EntryPoint{"b", 2, 3}};
    return app;
}

TEST(BuildDigestBytes, TwoEntryPoints) {
    // Written out in full rather than built from the helpers above, so that a mistake in a helper
    // cannot hide here. The fixed values in the first, third and fourth rows come from
    // build_digest itself, as the application sets only its version and entry points.
    const ByteVector expected = hex({
        "02000000",
        "0500000000000000 7a656c3231",
        "00c00400",
        "00c00900",
        "0500000000000000 302e312e30",
        "0000000000000000",
        "0000000000000000",
        "0000000000000000",
        "0000000000000000",
        "0000000000000000",
        "00000000 00000000 0000000000000000",
        "0000000000000000",
        "0000000000000000",
        "0000000000000000",
        "0200000000000000",
        "0100000000000000 61 01000000",
        "0100000000000000 62 02000000 65787465726e616c2d73796e6373 03000000",
        "0000000000000000",
    });
    // 33 bytes up to the version, 5 for "0.1.0" and 140 after it. Checking the size first catches
    // a slip in the hand-written bytes, which a digest mismatch alone would not point to.
    ASSERT_EQ(expected.size(), 178U);
    EXPECT_EQ(two_entry_points("0.1.0").build_digest(), sha256_of(expected));
}

TEST(BuildDigestBytes, EveryKindOfRecord) {
    Application app;
    app.compiler_version = "v";
    Digest blob_digest{};
    // Bytes 00 to 1f in turn, so that a reversed or shifted digest would show in the sequence.
    for (std::size_t i = 0; i < blob_digest.size(); ++i) {
        blob_digest[i] = static_cast<std::uint8_t>(i);
    }
    // The three content bytes have no counterpart in the expected sequence, which holds a count of
    // one and the digest alone.
    app.blobs = {Blob{blob_digest, Bytes{1, 2, 3}}};
    // Addresses, sizes and flags are 32-bit items, but the segment's blob index and blob_offset
    // take 64 bits each, making 32 bytes for a segment. The four tile fields have distinct values,
    // so exchanging two of them would change the bytes.
    app.tiles = {TileImage{
        .physical_tile = 1,
        .entry_point = 0x4C000,
        .command_address = 0x4C100,
        .diagnostic_address = 0x4C200,
        .segments = {Segment{
            .address = 0x4C000, .memory_size = 0x100, .blob = 0, .blob_offset = 0x10, .file_size = 0x80, .flags = 5}},
    }};
    // The file offset 7 and size 6 differ so that their order is pinned down. The shape is a
    // 64-bit count followed by 32-bit values, here 2, 3.
    app.inputs = {Binding{.name = "in", .dtype = "u8", .shape = {2, 3}, .slices = {RegionSlice{1, 0x4C040, 7, 6}}}};
    // Without shape or slices a binding still writes both counts as zero. The outputs are left
    // empty altogether, which gives a single zero count between inputs and weights.
    app.weights = {Binding{.name = "w", .dtype = "f32"}};
    // The startup mark has four different bytes, so its row, ddccbbaa, proves the byte order. Page
    // 2 is used throughout to tell a page's index from its position, which is 0. The call has no
    // outputs, hence the zero count that closes it.
    app.host_exchange = HostExchange{
        .startup_mark = 0xAABBCCDD,
        .command_page = 2,
        .command_offset = 0x18,
        .pages = {HostPage{2, 0x1000}},
        .attach_order = {2},
        .calls = {HostCall{.name = "c", .command = 9, .phases = 3, .inputs = {HostSlice{2, 0x20, 0x30, 0x40}}}},
    };
    // With external_syncs 0 the record stops after the command; TwoEntryPoints covers the longer
    // form.
    app.entry_points = {EntryPoint{"m", 1, 0}};
    app.device_config_writes = {DeviceConfigWrite{0x10, 0xFF}};

    const ByteVector expected = hex({
        "02000000", "0500000000000000 7a656c3231", "00c00400", "00c00900",
        "0100000000000000 76",  // compiler version
        // blobs: each its digest only
        "0100000000000000",
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
        // tiles
        "0100000000000000",
        "01000000 00c00400 00c10400 00c20400",
        "0100000000000000",
        "00c00400 00010000 0000000000000000 1000000000000000 80000000 05000000",
        // inputs
        "0100000000000000",
        "0200000000000000 696e",
        "0200000000000000 7538",
        "0200000000000000 02000000 03000000",
        "0100000000000000 01000000 40c00400 0700000000000000 0600000000000000",
        // outputs
        "0000000000000000",
        // weights
        "0100000000000000",
        "0100000000000000 77",
        "0300000000000000 663332",
        "0000000000000000",
        "0000000000000000",
        // host exchange
        "ddccbbaa 02000000 1800000000000000",
        "0100000000000000 02000000 0010000000000000",
        "0100000000000000 02000000",
        "0100000000000000",
        "0100000000000000 63 09000000 03000000",
        "0100000000000000 02000000 2000000000000000 3000000000000000 4000000000000000",
        "0000000000000000",
        // entry points
        "0100000000000000 0100000000000000 6d 01000000",
        // device configuration writes
        "0100000000000000 10000000 ff000000",
    });
    // By section: header 25, version 9, blobs 40, tiles 64, inputs 76, outputs 8, weights 44, host
    // exchange 117, entry points 21, configuration writes 16. A change to the format must update
    // the rows above and this sum together.
    ASSERT_EQ(expected.size(), 420U);
    EXPECT_EQ(app.build_digest(), sha256_of(expected));
}

// The text starts at byte 33, so 4058 characters end at byte 4091 and the next 8-byte count
// crosses 4096; 4063 end exactly on it and 4064 one past it. Changing the header's size or the
// buffer's means choosing these lengths anew.
TEST(BuildDigestBytes, LongTextsAcrossTheStagingBuffer) {
    // Versions whose bytes end short of, at and past 4 KiB, so that the items
    // after them straddle a staging boundary or a long text bypasses it.
    for (std::size_t length : {0U, 4058U, 4059U, 4063U, 4064U, 4096U, 4097U, 5000U, 9000U}) {
        SCOPED_TRACE(length);
        const std::string version(length, 'v');
        ByteVector expected = header_with_version_length(length);
        // The text goes in as it is, with no terminator or padding; for length 0 nothing is added
        // and the zero length is followed directly by the tail.
        append(expected, ByteVector(version.begin(), version.end()));
        append(expected, two_entry_points_tail());
        EXPECT_EQ(two_entry_points(version).build_digest(), sha256_of(expected));
    }
}

// An application with two of most records, so that order within a list shows.
Application mutation_base() {
    Application app;
    Digest first{};
    Digest second{};
    // Two different fills, so that exchanging the blobs changes the sequence. They are not hashes
    // of the contents; the digest tests use them as given.
    first.fill(0x11);
    second.fill(0x22);
    app.blobs = {Blob{first, Bytes{1}}, Blob{second, Bytes{2}}};
    // The second tile has no segments, which lets a mutation move one into it. The first tile's
    // segments differ in every field, so their order matters.
    app.tiles = {
        TileImage{.physical_tile = 1,
                  .entry_point = 0x4C000,
                  .command_address = 0x4C100,
                  .diagnostic_address = 0x4C200,
                  .segments = {Segment{0x4C000, 0x100, 0, 0, 0x80, 1}, Segment{0x4D000, 0x200, 1, 8, 0x10, 2}}},
        TileImage{.physical_tile = 2},
    };
    // One binding in each of the three lists, so that moving one to the next list leaves the order
    // in, out, w as it was and alters only the counts.
    app.inputs = {Binding{"in", "u8", {2, 3}, {RegionSlice{1, 0x4E000, 0, 6}}}};
    app.outputs = {Binding{"out", "f32", {4}, {RegionSlice{2, 0x4C000, 16, 16}}}};
    app.weights = {Binding{"w", "i8", {1}, {RegionSlice{1, 0x4F000, 32, 1}}}};
    app.host_exchange = HostExchange{
        .startup_mark = 5,
        .command_page = 0,
        .command_offset = 8,
        .pages = {HostPage{0, 4096}, HostPage{1, 8192}},
        .attach_order = {0, 1},
        .calls = {HostCall{"call", 3, 1, {HostSlice{0, 16, 0, 32}, HostSlice{1, 0, 32, 8}}, {HostSlice{1, 64, 40, 8}}}},
    };
    // One entry point without external syncs and one with 4, so that mutations can both switch the
    // encoded form and change a value within the longer form.
    app.entry_points = {EntryPoint{"main", 1, 0}, EntryPoint{"aux", 2, 4}};
    app.device_config_writes = {DeviceConfigWrite{0x10, 1}, DeviceConfigWrite{0x20, 2}};
    return app;
}

TEST(BuildDigestProperties, EveryFieldAndOrderCount) {
    // `name` labels a failure through SCOPED_TRACE; `edit` changes a copy of the base application
    // in place and should make one change only, or a failure would not tell which field is left
    // out.
    struct Mutation {
        const char* name;
        std::function<void(Application&)> edit;
    };
    // The list is kept by hand: a field added to a record is not covered until an entry for it is
    // added here. Some entries keep the raw content and move only a boundary, which checks that
    // lengths and counts are hashed too.
    const Mutation mutations[] = {
        {"compiler version", [](Application& a) { a.compiler_version = "0.1.1"; }},
        {"blob digest", [](Application& a) { a.blobs[1].digest[31] ^= 1; }},
        {"blob order", [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); }},
        {"tile order", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }},
        {"physical tile", [](Application& a) { a.tiles[1].physical_tile = 3; }},
        {"tile entry point", [](Application& a) { a.tiles[0].entry_point += 4; }},
        {"tile command address", [](Application& a) { a.tiles[0].command_address += 4; }},
        {"tile diagnostic address", [](Application& a) { a.tiles[0].diagnostic_address += 4; }},
        {"segment order", [](Application& a) { std::swap(a.tiles[0].segments[0], a.tiles[0].segments[1]); }},
        {"segment moved to the next tile", [](Application& a) {
             // Copy before removing: pop_back destroys the element being copied. It takes the
             // right one because segments[1] is the last.
             a.tiles[1].segments.push_back(a.tiles[0].segments[1]);
             a.tiles[0].segments.pop_back();
         }},
        {"segment address", [](Application& a) { a.tiles[0].segments[1].address += 0x1000; }},
        {"segment memory size", [](Application& a) { a.tiles[0].segments[1].memory_size += 1; }},
        {"segment blob", [](Application& a) { a.tiles[0].segments[1].blob = 0; }},
        {"segment blob offset", [](Application& a) { a.tiles[0].segments[1].blob_offset += 1; }},
        {"segment file size", [](Application& a) { a.tiles[0].segments[1].file_size += 1; }},
        {"segment flags", [](Application& a) { a.tiles[0].segments[1].flags = 3; }},
        {"binding moved from inputs to outputs", [](Application& a) {
             // Inserted at the front so that the bindings keep their overall order; only the list
             // counts change, from 1, 1, 1 to 0, 2, 1.
             a.outputs.insert(a.outputs.begin(), a.inputs[0]);
             a.inputs.clear();
         }},
        {"binding moved from outputs to weights", [](Application& a) {
             // The same for the next pair of lists: the counts go from 1, 1, 1 to 1, 0, 2.
             a.weights.insert(a.weights.begin(), a.outputs[0]);
             a.outputs.clear();
         }},
        {"binding name", [](Application& a) { a.outputs[0].name = "out2"; }},
        {"binding dtype", [](Application& a) { a.outputs[0].dtype = "f16"; }},
        {"text boundary between name and dtype", [](Application& a) {
             // Both spellings join to "inu8"; only the lengths, 2 and 2 against 3 and 1, tell them
             // apart.
             a.inputs[0].name = "inu";
             a.inputs[0].dtype = "8";
         }},
        {"shape value", [](Application& a) { a.inputs[0].shape = {3, 2}; }},
        {"shape rank", [](Application& a) { a.inputs[0].shape = {2, 3, 1}; }},
        {"region slice tile", [](Application& a) { a.inputs[0].slices[0].tile = 2; }},
        {"region slice tile address", [](Application& a) { a.inputs[0].slices[0].tile_address += 4; }},
        {"region slice file offset", [](Application& a) { a.inputs[0].slices[0].file_offset = 1; }},
        {"region slice size", [](Application& a) { a.inputs[0].slices[0].size += 1; }},
        {"startup mark", [](Application& a) { a.host_exchange.startup_mark = 6; }},
        {"command page", [](Application& a) { a.host_exchange.command_page = 1; }},
        {"command offset", [](Application& a) { a.host_exchange.command_offset = 12; }},
        {"page order", [](Application& a) { std::swap(a.host_exchange.pages[0], a.host_exchange.pages[1]); }},
        {"page index", [](Application& a) { a.host_exchange.pages[1].index = 2; }},
        {"page size", [](Application& a) { a.host_exchange.pages[1].size += 1; }},
        {"attach order", [](Application& a) {
             std::swap(a.host_exchange.attach_order[0], a.host_exchange.attach_order[1]);
         }},
        {"attach order entry added", [](Application& a) { a.host_exchange.attach_order.push_back(1); }},
        {"call name", [](Application& a) { a.host_exchange.calls[0].name = "cal"; }},
        {"call command", [](Application& a) { a.host_exchange.calls[0].command = 4; }},
        {"call phases", [](Application& a) { a.host_exchange.calls[0].phases = 2; }},
        {"host slice moved from inputs to outputs", [](Application& a) {
             HostCall& call = a.host_exchange.calls[0];
             // The last input becomes the first output, so the three slices stay in order and only
             // the counts change, from 2 and 1 to 1 and 2.
             call.outputs.insert(call.outputs.begin(), call.inputs[1]);
             call.inputs.pop_back();
         }},
        {"host slice order", [](Application& a) {
             HostCall& call = a.host_exchange.calls[0];
             std::swap(call.inputs[0], call.inputs[1]);
         }},
        {"host slice page", [](Application& a) { a.host_exchange.calls[0].outputs[0].page = 0; }},
        {"host slice page offset", [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset += 1; }},
        {"host slice file offset", [](Application& a) { a.host_exchange.calls[0].outputs[0].file_offset += 1; }},
        {"host slice size", [](Application& a) { a.host_exchange.calls[0].outputs[0].size += 1; }},
        {"entry point order", [](Application& a) { std::swap(a.entry_points[0], a.entry_points[1]); }},
        {"entry point name", [](Application& a) { a.entry_points[0].name = "Main"; }},
        {"entry point command", [](Application& a) { a.entry_points[0].command = 7; }},
        {"external syncs 0 to 1", [](Application& a) { a.entry_points[0].external_syncs = 1; }},
        {"external syncs 4 to 5", [](Application& a) { a.entry_points[1].external_syncs = 5; }},
        {"config write order", [](Application& a) { std::swap(a.device_config_writes[0], a.device_config_writes[1]); }},
        {"config write offset", [](Application& a) { a.device_config_writes[1].offset = 0x24; }},
        {"config write value", [](Application& a) { a.device_config_writes[1].value = 3; }},
    };
    const Application base = mutation_base();
    const Digest base_digest = base.build_digest();
    // A copy must give the same digest, or the inequalities below would prove nothing: they would
    // also hold for a digest that varied from object to object.
    EXPECT_EQ(Application(base).build_digest(), base_digest);
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        // A fresh copy each time, so that edits do not add up and each digest is compared for one
        // change.
        Application changed = base;
        m.edit(changed);
        // Guards the table itself: an edit that writes the value already there would otherwise be
        // blamed on build_digest. It also needs the equality of Application to see the field. A
        // failure here ends the test, while the check after it lets the other mutations run.
        ASSERT_NE(changed, base) << "the mutation changes nothing";
        EXPECT_NE(changed.build_digest(), base_digest);
    }
}

TEST(BuildDigestProperties, BlobContentCountsOnlyThroughItsDigest) {
    const Application base = mutation_base();
    Application changed = base;
    // Both the content and its length change, from one byte to four, while the stored digest stays
    // as it was.
    changed.blobs[0].bytes = Bytes{9, 9, 9, 9};
    EXPECT_EQ(changed.build_digest(), base.build_digest());
}

TEST(BuildDigestThroughReader, RawAndZstdStorageGiveTheSameDigest) {
    testing::PackageSpec raw = testing::sample_spec();
    raw.blobs = {testing::raw_blob(testing::pattern(4096, 5))};
    // Copied from the raw spec so that the way the blob is stored is the only difference; the
    // content is the same pattern in both.
    testing::PackageSpec compressed = raw;
    compressed.blobs = {testing::zstd_blob(testing::pattern(4096, 5))};
    // If both specs gave the same file, the comparison below would hold trivially.
    ASSERT_NE(testing::build_package(raw), testing::build_package(compressed));

    const auto from_raw = testing::read_bytes(testing::build_package(raw));
    const auto from_zstd = testing::read_bytes(testing::build_package(compressed));
    // These must be fatal, because the digests are read through the results, which hold no
    // application after an error.
    ASSERT_TRUE(from_raw.has_value()) << from_raw.error().diagnostic();
    ASSERT_TRUE(from_zstd.has_value()) << from_zstd.error().diagnostic();
    EXPECT_EQ(from_raw->build_digest(), from_zstd->build_digest());
    // Ties the result to an application made from the spec without the reader; otherwise both
    // reads could be wrong in the same way and still agree.
    EXPECT_EQ(from_raw->build_digest(), testing::expected_application(raw).build_digest());
}

TEST(BuildDigestThroughReader, StoredDigestMustMatch) {
    struct Case {
        const char* name;
        testing::DigestMode mode;
        bool valid;
    } cases[] = {
        {"correct", testing::DigestMode::Correct, true},
        {"31 bytes", testing::DigestMode::Short, false},
        {"absent", testing::DigestMode::Absent, false},
        {"last bit flipped", testing::DigestMode::Wrong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PackageSpec spec = testing::sample_spec();
        // Only the stored digest varies; the rest of the package is the same sample in each case,
        // so a refusal can be put down to the digest.
        spec.digest = c.mode;
        const auto read = testing::read_bytes(testing::build_package(spec));
        if (c.valid) {
            ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
            // Compares the whole application, not just its digest, so the accepted case also shows
            // that the reader returns what was written.
            EXPECT_EQ(*read, testing::expected_application(spec));
        } else {
            ASSERT_FALSE(read.has_value());
            // A digest that is short, absent or altered must give the same diagnostic, compared as
            // a whole: rewording it in the reader means changing it here.
            EXPECT_EQ(read.error().diagnostic(), invalid("build digest mismatch").diagnostic());
        }
    }
}

}  // namespace
}  // namespace zel_package
