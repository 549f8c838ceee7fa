// Application::read end to end: the header check and its order, top-level
// copies, the order in which steps report their errors, and the log events.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "package_builder.hpp"
#include "read/model_feed.hpp"
#include "zel_package/json.hpp"
#include "zel_package/log.hpp"
#include "zel_package/storage.hpp"
#include "zel_package/text.hpp"
#include "zel_package/writer.hpp"

namespace zel_package {
namespace {

using testing::build_package;
using testing::ByteVector;
using testing::DigestMode;
using testing::expected_application;
using testing::PackageMessage;
using testing::PackageSpec;
using testing::read_bytes;
using testing::sample_spec;

// The version, target, base and size tests all end in this one error, so it cannot tell which of
// them fired. The order of the tests only shows where a target that is not UTF-8 brings in a
// different error.
const PackageError INCOMPATIBLE = invalid("incompatible package header");

// Turns a typed builder into an untyped view of the same memory, so that the pointer-word helpers
// can address a pointer by its slot number. A word written through it changes the message under
// test itself.
capnp::AnyStruct::Reader any(auto builder) { return capnp::AnyStruct::Reader(builder.asReader()); }

TEST(Reader, ReturnsTheModelOfAValidPackage) {
    const PackageSpec spec = sample_spec();
    const auto app = read_bytes(build_package(spec));
    ASSERT_TRUE(app) << app.error().diagnostic();
    EXPECT_EQ(*app, expected_application(spec));
}

TEST(Reader, ReadsFromMemoryAndFromAFile) {
    const PackageSpec spec = sample_spec();
    const std::vector<std::byte> bytes = build_package(spec);
    const auto from_memory = Application::read(std::span<const std::byte>(bytes));
    ASSERT_TRUE(from_memory) << from_memory.error().diagnostic();
    EXPECT_EQ(*from_memory, expected_application(spec));

    const auto path = std::filesystem::path(::testing::TempDir()) / "reader_test_package.zel";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_file opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const auto from_file = Application::read_file(path);
    ASSERT_TRUE(from_file) << from_file.error().diagnostic();
    EXPECT_EQ(*from_file, *from_memory);
    // The removal has to come here: the missing-file check below reuses the same path and needs it
    // to be gone.
    std::filesystem::remove(path);

    // The errno travels with the error, for callers that map it (the Python
    // module raises FileNotFoundError); the diagnostic form is the text alone.
    const auto missing = Application::read_file(path);
    EXPECT_EQ(missing, std::unexpected(PackageError(PackageError::Io{"No such file or directory", ENOENT})));
    EXPECT_EQ(missing.error().diagnostic(), "Io(No such file or directory)");
    // The parent of the path is the temporary directory itself, so this asks read_file to read a
    // directory.
    EXPECT_EQ(Application::read_file(path.parent_path()),
              std::unexpected(PackageError(PackageError::Io{"Is a directory", EISDIR})));
}

// Without verification a package that breaks a structural rule and carries a
// wrong build digest is still read, for a tool to show what is wrong with it;
// everything before validation still applies.
TEST(Reader, WithoutVerificationSkipsTheRulesAndTheBuildDigestOnly) {
    // Two faults go in together. With verification on, the missing tiles are reported rather than
    // the wrong digest, so the structural rules run before the build digest is compared; with it
    // off, neither is reported.
    PackageSpec spec = sample_spec();
    spec.model.tiles.clear();
    spec.digest = DigestMode::Wrong;
    const auto bytes = build_package(spec);
    EXPECT_EQ(read_bytes(bytes), std::unexpected(invalid("application has no tiles")));
    const auto unverified = read_bytes(bytes, ReadOptions{.verify = false});
    ASSERT_TRUE(unverified) << unverified.error().diagnostic();
    EXPECT_EQ(*unverified, expected_application(spec));

    // The spec still has no tiles and a wrong build digest, so this error shows that blob digests
    // are compared even when verify is false. The digest has the full 32 bytes and fails by
    // content, not by length.
    spec.blobs[0].sha256 = ByteVector(32, 0);
    EXPECT_EQ(read_bytes(build_package(spec), ReadOptions{.verify = false}),
              std::unexpected(invalid("blob digest mismatch")));
}

// In a Utf8 error the first number is how many valid bytes precede the bad one and the second is
// the length of the bad sequence: "zel\xFF" gives 3 and 1, and "\xFF" alone gives 0 and 1.
TEST(Reader, HeaderTestsRunInOrderAndStopAtTheFirst) {
    struct Case {
        const char* name;
        std::function<void(PackageSpec&)> change;
        PackageError error;
    };
    const Case cases[] = {
        {"schema version 1", [](PackageSpec& s) { s.schema_version = 1; }, INCOMPATIBLE},
        {"absent target", [](PackageSpec& s) { s.target.reset(); }, INCOMPATIBLE},
        {"target in other case", [](PackageSpec& s) { s.target = "ZEL21"; }, INCOMPATIBLE},
        {"target with a trailing blank", [](PackageSpec& s) { s.target = "zel21 "; }, INCOMPATIBLE},
        {"target not UTF-8", [](PackageSpec& s) { s.target = "zel\xFF"; }, PackageError::Utf8{3, std::uint8_t{1}}},
        {"wrong base", [](PackageSpec& s) { s.tile_memory_base = 0x4C004; }, INCOMPATIBLE},
        {"wrong size", [](PackageSpec& s) { s.tile_memory_size = 0x9C004; }, INCOMPATIBLE},
        {"wrong version before a non-UTF-8 target",
         [](PackageSpec& s) {
             // Both faults are present. Had the target been decoded first, the result would be
             // Utf8{0, 1} instead of the incompatible header, so the version test must precede the
             // target test.
             s.schema_version = 3;
             s.target = "\xFF";
         },
         INCOMPATIBLE},
        {"non-UTF-8 target before a wrong size",
         [](PackageSpec& s) {
             // The reverse pairing: a size of 0 alone would give the incompatible header, so the
             // Utf8 error shows that the target is decoded before the size is compared.
             s.target = "\xFF";
             s.tile_memory_size = 0;
         },
         PackageError::Utf8{0, std::uint8_t{1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a new sample, so no fault carries over into the next one.
        PackageSpec spec = sample_spec();
        c.change(spec);
        EXPECT_EQ(read_bytes(build_package(spec)), std::unexpected(c.error));
    }
}

TEST(Reader, HeaderIsCheckedBeforeAnyPointerIsFollowed) {
    PackageSpec spec = sample_spec();
    // Version 1 is the fault that must be found. The two pointers broken below would each give a
    // Capnp error if they were followed, so the incompatible header proves that the version is
    // tested before either is touched.
    spec.schema_version = 1;
    // A spec can only describe well-formed messages, so the malformed pointers are written into
    // the built message afterwards.
    PackageMessage message(spec);
    PackageMessage::set_pointer_word(any(message.root()), 1, testing::OUT_OF_BOUNDS_LIST_POINTER);  // target
    PackageMessage::set_pointer_word(any(message.root()), 2, testing::OUT_OF_BOUNDS_LIST_POINTER);  // blobs
    EXPECT_EQ(read_bytes(message.bytes()), std::unexpected(INCOMPATIBLE));
}

TEST(Reader, CompilerVersionIsCopiedAndChecked) {
    PackageSpec spec = sample_spec();
    spec.compiler_version.reset();
    const auto absent = read_bytes(build_package(spec));
    ASSERT_TRUE(absent) << absent.error().diagnostic();
    // An absent text reads as an empty string and is no error, unlike an absent target, which the
    // header check refuses.
    EXPECT_EQ(absent->compiler_version, "");

    // 0xC3 opens a two-byte sequence and the text ends right after it. The four bytes of "1.2."
    // are valid, so the offset is 4, and the sequence is cut short rather than wrong, so there is
    // no length.
    spec.compiler_version = "1.2.\xC3";
    EXPECT_EQ(read_bytes(build_package(spec)), std::unexpected(PackageError::Utf8{4, std::nullopt}));
}

TEST(Reader, EntryPointsAndConfigWritesAreCopiedInWireOrder) {
    PackageSpec spec = sample_spec();
    // A repeated name and an empty one are both accepted, and the values 7, 1, 3 are out of order,
    // so sorting, merging or dropping entries would show up in the comparison. The config writes
    // below are out of order for the same reason.
    spec.model.entry_points = {{"run", 7, 0}, {"", 1, 2}, {"run", 3, 4}};
    spec.model.device_config_writes = {{8, 1}, {0, 2}};
    const auto app = read_bytes(build_package(spec));
    ASSERT_TRUE(app) << app.error().diagnostic();
    EXPECT_EQ(app->entry_points, spec.model.entry_points);
    EXPECT_EQ(app->device_config_writes, spec.model.device_config_writes);

    spec.model.entry_points.clear();
    spec.model.device_config_writes.clear();
    const auto empty = read_bytes(build_package(spec));
    ASSERT_TRUE(empty) << empty.error().diagnostic();
    EXPECT_TRUE(empty->entry_points.empty());
    EXPECT_TRUE(empty->device_config_writes.empty());
}

TEST(Reader, MalformedOrNonUtf8EntryPointsFail) {
    PackageSpec spec = sample_spec();
    // 0x80 can only continue a sequence, so it is invalid after the three bytes of "bad". The
    // offset counts from the start of that name, not from the start of the list, and the valid
    // first entry does not hide the failure.
    spec.model.entry_points = {{"ok", 1, 0}, {"bad\x80", 2, 0}};
    EXPECT_EQ(read_bytes(build_package(spec)), std::unexpected(PackageError::Utf8{3, std::uint8_t{1}}));

    PackageMessage message(sample_spec());
    // Slot 8 of the root holds the entry point list.
    PackageMessage::set_pointer_word(any(message.root()), 8, testing::OUT_OF_BOUNDS_LIST_POINTER);
    const auto result = read_bytes(message.bytes());
    // This has to stop the test when it fails, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<PackageError::Capnp>());
}

TEST(Reader, ATextWithoutItsTerminatorIsACapnpError) {
    PackageMessage message(sample_spec());
    // Slot 0 of an entry point is the pointer to its name.
    const auto entry = any(message.root().getEntryPoints()[0]);
    // "main" is stored as five bytes with its NUL; announce four.
    const std::uint64_t pointer = PackageMessage::pointer_word(entry, 0);
    // In a list pointer the low 35 bits hold the kind, the offset and the element size, and the
    // upper 29 bits hold the element count. The mask keeps the first part and the shift writes a
    // count of 4, so the text now ends on the "n" instead of on its NUL.
    PackageMessage::set_pointer_word(entry, 0, (pointer & 0x7FFFFFFFFULL) | (std::uint64_t{4} << 35));
    const auto result = read_bytes(message.bytes());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<PackageError::Capnp>()) << result.error().diagnostic();
}

// All cases but the last plant two faults and expect the one from the earlier step. Together they
// fix the order: blobs, tiles, bindings, host exchange, entry points, config writes, validation,
// build digest. A change that reorders the reader's steps fails here even if each step still
// works.
TEST(Reader, TheFirstFailingStepIsReported) {
    struct Case {
        const char* name;
        std::function<void(PackageMessage&)> change;
        // A predicate and not an error value, because Capnp errors are matched by kind only,
        // without pinning their text.
        std::function<bool(const PackageError&)> expected;
    };
    const auto capnp = [](const PackageError& e) { return e.is<PackageError::Capnp>(); };
    const Case cases[] = {
        {"bad blob digest before malformed tiles",
         [](PackageMessage& m) {
             // Five bytes can never equal a SHA-256 digest of 32, and the reader reports the wrong
             // length as an ordinary mismatch. Slot 3, broken on the next line, is the tile list.
             m.root().getBlobs()[0].setSha256(kj::arrayPtr(reinterpret_cast<const kj::byte*>("short"), 5));
             PackageMessage::set_pointer_word(any(m.root()), 3, testing::OUT_OF_BOUNDS_LIST_POINTER);
         },
         [](const PackageError& e) { return e == invalid("blob digest mismatch"); }},
        {"malformed tiles before a non-UTF-8 binding",
         [](PackageMessage& m) {
             PackageMessage::set_pointer_word(any(m.root()), 3, testing::OUT_OF_BOUNDS_LIST_POINTER);
             m.root().getOutputs()[0].setName("\xFF");
         },
         capnp},
        {"non-UTF-8 output before a malformed host exchange",
         [](PackageMessage& m) {
             m.root().getOutputs()[0].setName("\xFF");
             // Slot 7, the host exchange, is a single struct and not a list, hence the struct form
             // of the out-of-bounds pointer.
             PackageMessage::set_pointer_word(any(m.root()), 7, testing::OUT_OF_BOUNDS_STRUCT_POINTER);
         },
         [](const PackageError& e) { return e == PackageError(PackageError::Utf8{0, std::uint8_t{1}}); }},
        {"malformed host exchange before a non-UTF-8 entry point",
         [](PackageMessage& m) {
             // Another way to break the same slot: the pointer names a segment that the message
             // does not have, instead of reaching past the end of one.
             PackageMessage::set_pointer_word(any(m.root()), 7, testing::FAR_POINTER_TO_MISSING_SEGMENT);
             m.root().getEntryPoints()[0].setName("\xFF");
         },
         capnp},
        {"non-UTF-8 entry point before malformed config writes",
         [](PackageMessage& m) {
             m.root().getEntryPoints()[0].setName("\xFF");
             PackageMessage::set_pointer_word(any(m.root()), 10, testing::OUT_OF_BOUNDS_LIST_POINTER);
         },
         [](const PackageError& e) { return e.is<PackageError::Utf8>(); }},
        {"malformed config writes before validation",
         [](PackageMessage& m) {
             // Validation would report this duplicate, so a Capnp error here shows that the whole
             // model, config writes included, is converted before any rule is checked.
             m.root().getTiles()[0].setPhysicalTile(4);  // duplicate of the second tile
             PackageMessage::set_pointer_word(any(m.root()), 10, testing::OUT_OF_BOUNDS_LIST_POINTER);
         },
         capnp},
        {"validation before a malformed build digest",
         [](PackageMessage& m) {
             m.root().getTiles()[0].setPhysicalTile(4);
             // Slot 9 is the build digest. Its broken pointer goes unreported because validation
             // fails first, although the config writes in slot 10 have been read by then: the
             // reader does not follow the slot order.
             PackageMessage::set_pointer_word(any(m.root()), 9, testing::OUT_OF_BOUNDS_LIST_POINTER);
         },
         [](const PackageError& e) { return e == invalid("duplicate physical tile 4"); }},
        {"malformed build digest",
         [](PackageMessage& m) {
             // The same broken pointer with no other fault, which shows that the case above was
             // hiding a real error.
             PackageMessage::set_pointer_word(any(m.root()), 9, testing::OUT_OF_BOUNDS_LIST_POINTER);
         },
         capnp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The changes are made in place, so each case needs a message of its own.
        PackageMessage message(sample_spec());
        c.change(message);
        const auto result = read_bytes(message.bytes());
        ASSERT_FALSE(result);
        EXPECT_TRUE(c.expected(result.error())) << result.error().diagnostic();
    }
}

// On more than one thread the build digest is computed while the model is
// converted, a long list a batch of records at a time. Lists of several
// batches, and a failure part-way through one, end as on one thread
// (read_bytes reads each package on one thread as well and compares).
TEST(Reader, LongListsEndOnTwoThreadsAsOnOne) {
    PackageSpec spec = sample_spec();
    // The loop runs to a total and not for a count: the sample already has two tiles, so 2998 are
    // added, numbered 10 to 3007. The number is not the index: tile 10 sits at index 2 and the
    // last, at index 2999, is 3007.
    for (std::uint32_t tile = 10; spec.model.tiles.size() < 3000; ++tile) {
        spec.model.tiles.push_back(TileImage{.physical_tile = tile, .entry_point = TILE_MEMORY_BASE + tile});
    }
    for (int i = 0; i < 2500; ++i) {
        spec.model.inputs.push_back(Binding{.name = "input" + std::to_string(i), .dtype = "u8"});
    }
    struct Case {
        const char* name;
        std::function<void(PackageMessage&)> change;
        std::function<bool(const PackageError&)> expected;  // none for a valid package
    };
    // The faults lie deep in the lists on purpose, so that earlier records have been converted
    // when they are met. Giving index 2999 the number 10 repeats index 2, a pair at opposite ends
    // of the list. Flipping one bit of the digest's last byte keeps its length, so only the
    // comparison can fail.
    const Case cases[] = {
        {"valid", [](PackageMessage&) {}, nullptr},
        {"a non-UTF-8 name in the middle of the inputs", [](PackageMessage& m) { m.root().getInputs()[1800].setName("\xFF"); },
         [](const PackageError& e) { return e == PackageError(PackageError::Utf8{0, std::uint8_t{1}}); }},
        {"malformed segments on a tile of the third batch",
         [](PackageMessage& m) {
             // Slot 0 of a tile is its segment list; the tile record itself stays well formed.
             PackageMessage::set_pointer_word(any(m.root().getTiles()[2100]), 0, testing::OUT_OF_BOUNDS_LIST_POINTER);
         },
         [](const PackageError& e) { return e.is<PackageError::Capnp>(); }},
        {"the last tile repeats an earlier one", [](PackageMessage& m) { m.root().getTiles()[2999].setPhysicalTile(10); },
         [](const PackageError& e) { return e == invalid("duplicate physical tile 10"); }},
        {"a wrong build digest", [](PackageMessage& m) { m.root().getBuildDigest()[31] ^= 1; },
         [](const PackageError& e) { return e == invalid("build digest mismatch"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageMessage message(spec);
        c.change(message);
        const auto result = read_bytes(message.bytes(), ReadOptions{.threads = 2});
        // A std::function made from nullptr tests as false, which marks the valid case. It is
        // compared with the whole expected model, so a batch lost, repeated or put in the wrong
        // place would be noticed.
        if (!c.expected) {
            ASSERT_TRUE(result) << result.error().diagnostic();
            EXPECT_EQ(*result, expected_application(spec));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(c.expected(result.error())) << result.error().diagnostic();
    }
}

// The digest thread takes section N as the type of the model's field N, so
// the feed takes the sections in that order only: one published out of turn
// ends the process rather than be read as another field's records.
TEST(ReaderDeathTest, TheModelFeedRefusesASectionOutOfTurn) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which is the dependable choice in a program that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ModelVector<TileImage> tiles(3);
    const ModelVector<Blob> blobs;
    EXPECT_DEATH(
        {
            detail::ModelFeed feed;
            feed.publish_list<2>(tiles);
        },
        "");
    detail::ModelFeed feed;  // in turn: compiler version, blobs, then tiles
    // The compiler version is not a list, so section 0 is only marked as done, while a list is
    // published first and then marked.
    feed.section_done<0>();
    feed.publish_list<1>(blobs);
    feed.section_done<1>();
    feed.publish_list<2>(tiles);
    // All of this runs on one thread, so the wait must return at once: the list is published, even
    // though section 2 is not yet marked as done. The feed hands out the address of the caller's
    // records and not a copy, so they have to stay in place while it is in use.
    EXPECT_EQ(feed.wait_for_list<2>(0).records, tiles.data());
    feed.reader_finished();
    // Section 2 was published but never marked as done, so section 3 is out of turn. The statement
    // runs in a child process, and the feed in this one is unaffected.
    EXPECT_DEATH(feed.section_done<3>(), "");
}

// Captures the events of the library while alive.
class RecordedEvents {
public:
    // Owns its strings. A text value in a log event is only a view, which need not outlive the
    // call to the sink.
    struct Event {
        LogLevel level;
        std::string target;
        std::vector<std::pair<std::string, std::variant<std::string, std::uint64_t>>> fields;
    };
    // The sink keeps a pointer to this object, so a recorder must stay where it was constructed.
    // Use one at a time: the destructor installs an empty sink and does not bring back an earlier
    // one.
    RecordedEvents() {
        set_log_sink([this](const LogEvent& event) {
            Event copy{event.level, std::string(event.target), {}};
            for (const LogField& field : event.fields) {
                if (const auto* text = std::get_if<std::string_view>(&field.value)) {
                    copy.fields.emplace_back(std::string(field.name), std::string(*text));
                } else {
                    // A value is either text or an unsigned 64-bit number; std::get throws if it
                    // is neither, so a new kind of field would not pass unnoticed.
                    copy.fields.emplace_back(std::string(field.name), std::get<std::uint64_t>(field.value));
                }
            }
            events.push_back(std::move(copy));
        });
    }
    // Without this the library would go on calling a sink whose recorder no longer exists.
    ~RecordedEvents() { set_log_sink({}); }
    std::vector<Event> events;
};

using Fields = decltype(RecordedEvents::Event::fields);

TEST(Reader, LogsStartAndEndOfASuccessfulRead) {
    PackageSpec spec = sample_spec();
    // Without a compiler version the closing event must still carry the field, with empty text,
    // rather than leave it out.
    spec.compiler_version.reset();
    const auto bytes = build_package(spec);
    RecordedEvents recorded;
    ASSERT_TRUE(Application::read(std::make_unique<MemoryStream>(bytes)));  // one read, not read_bytes' two
    ASSERT_EQ(recorded.events.size(), 2U);
    for (const auto& event : recorded.events) {
        EXPECT_EQ(event.level, LogLevel::Info);
        EXPECT_EQ(event.target, "zel_package");
    }
    EXPECT_EQ(recorded.events[0].fields, (Fields{{"message", "reading application package"}}));
    // The counts are those of the sample. They are spelled as std::uint64_t because a plain int
    // does not convert to this variant: that would be a narrowing conversion.
    EXPECT_EQ(recorded.events[1].fields, (Fields{{"message", "application package read"},
                                                 {"tiles", std::uint64_t{2}},
                                                 {"blobs", std::uint64_t{1}},
                                                 {"compiler", ""}}));
}

TEST(Reader, LogsOnlyTheStartOfAFailedRead) {
    RecordedEvents recorded;
    // An empty input is enough to make the read fail. The failure is told by the return value
    // alone, with no event of its own.
    EXPECT_FALSE(Application::read(std::make_unique<MemoryStream>(std::span<const std::byte>())));
    ASSERT_EQ(recorded.events.size(), 1U);
    EXPECT_EQ(recorded.events[0].fields, (Fields{{"message", "reading application package"}}));
}

TEST(Reader, FileStreamsAreReadAndDirectoriesRefused) {
    const auto bytes = build_package(sample_spec());
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "zel_reader_test.zel";
    {
        // The enclosing block closes the stream, so the whole package is on disk before it is
        // opened for reading.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto file = FileStream::open(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(Application::read(std::make_unique<FileStream>(std::move(*file))));
    std::filesystem::remove(path);

    // POSIX lets a directory be opened for reading and fails only at the read, so the refusal has
    // to come from open itself. Comparing two error codes also compares their categories, so the
    // error must be in the generic one.
    EXPECT_EQ(FileStream::open(std::filesystem::temp_directory_path()).error(),
              std::make_error_code(std::errc::is_a_directory));
    EXPECT_EQ(FileStream::open(path).error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// A NUL inside a path would end it for every system call, so that
// "a.zel\0junk" opened a.zel: every entry that takes a path refuses one.
TEST(Reader, EveryPathWithANulInsideIsRefused) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "zel_reader_nul_test";
    // Clears what an interrupted run may have left behind; a stale out.zel would make the final
    // check fail.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto bytes = build_package(sample_spec());
    const auto app = Application::read(std::as_bytes(std::span(bytes)));
    ASSERT_TRUE(app) << app.error().diagnostic();
    const auto write = [&](const fs::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    // The file named by the part before the NUL really exists and is a valid package, so an entry
    // that cut the path short would succeed and be caught. boot.bin serves the same purpose: it
    // holds the very bytes of the blob.
    write(dir / "a.zel", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    write(dir / "boot.bin", "abc");
    auto blob = make_blob(Bytes{'a', 'b', 'c'});
    ASSERT_TRUE(blob);
    Application with_blob;
    with_blob.blobs.push_back(*blob);
    const std::string model = model_to_json(with_blob);
    write(dir / "model.json", model);
    write(dir / to_hex(blob->digest), "abc");  // the blob as the model names it, so that the model reads
    // Builds the name as a std::string, which keeps the NUL and what follows: "a.zel" and "junk"
    // give ten characters. A plain literal would already end at the NUL when converted. Two empty
    // parts give a name that is just the NUL, which cut short would leave the existing directory.
    const auto with_nul = [&](const std::string& name, std::string_view after) {
        return dir / (name + '\0' + std::string(after));
    };

    struct Case {
        const char* name;
        // The entries return different result types, so each case reduces its own to a yes or no.
        std::function<bool()> refused;
    };
    const Case cases[] = {
        {"FileStream::open",
         [&] {
             const auto file = FileStream::open(with_nul("a.zel", "junk"));
             return !file && file.error() == std::errc::invalid_argument;
         }},
        {"read_file", [&] { return !Application::read_file(with_nul("a.zel", "junk")); }},
        {"read_stored_blobs", [&] { return !read_stored_blobs(with_nul("a.zel", "junk")); }},
        {"read_model_json", [&] { return !read_model_json(with_nul("model.json", "x")); }},
        {"write_package_file", [&] { return !write_package_file(*app, with_nul("out.zel", ".txt")); }},
        {"write_output_file",
         [&] { return !write_output_file(with_nul("out.zel", ".txt"), std::as_bytes(std::span(bytes))); }},
        {"model_from_json blob file",
         [&] {
             // Works on a copy, because the last case needs the model unchanged.
             std::string text = model;
             const std::string digest = to_hex(blob->digest);
             text.replace(text.find(digest), digest.size(), digest + R"(", "file": "boot.bin\u0000.x)");
             const auto made = model_from_json(text, BlobFiles{dir, dir});
             // The exact message is compared, so a failure for some other reason, such as broken
             // JSON after the splice, does not count as a refusal.
             return !made && made.error().message == "blobs[0].file: a file name cannot hold a NUL character";
         }},
        {"model_from_json blob directory",
         [&] { return !model_from_json(model, BlobFiles{dir, with_nul("", "")}); }},
    };
    for (const Case& test : cases) {
        EXPECT_TRUE(test.refused()) << test.name;
    }
    // Refusing is not enough for the two writers: they must not have created the file that the
    // cut-off path names. This has to be checked before the directory is removed.
    EXPECT_FALSE(fs::exists(dir / "out.zel"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zel_package
