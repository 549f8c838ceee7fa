// The writer: what it writes reads back equal under every codec policy, the
// payloads are stored as the policy says, and with validation on it refuses
// exactly what the reader would refuse, with the reader's error.

#include "zel_package/writer.hpp"

#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "application.capnp.h"
#include "package_builder.hpp"
#include "rich_application.hpp"

namespace zel_package {
namespace {

using testing::rich_application;

/// The framed message of `bytes` for looking at the wire.
class WireView {
public:
    // Copies the bytes into an array of words because capnp reads a message in place and needs it
    // word-aligned, which a byte vector does not promise. The division drops a trailing part of a
    // word.
    explicit WireView(const std::vector<std::byte>& bytes)
        : words_(kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word))) {
        std::memcpy(words_.begin(), bytes.data(), words_.size() * sizeof(capnp::word));
        reader_.emplace(words_.asPtr(), capnp::ReaderOptions{TRAVERSAL_LIMIT_WORDS, NESTING_LIMIT});
    }
    [[nodiscard]] wire::Application::Reader root() { return reader_->getRoot<wire::Application>(); }
    // Cap'n Proto's stream framing starts with a 32-bit segment count less one, so a stored 0
    // means one segment. The copy takes the number in the host's byte order, which matches the
    // wire on a little-endian machine. The bytes must hold at least one word.
    [[nodiscard]] std::uint32_t segment_count() const {
        std::uint32_t first = 0;
        std::memcpy(&first, words_.begin(), sizeof(first));
        return first + 1;
    }

private:
    // Declared before the reader, which points into these words, so that it is destroyed after it.
    kj::Array<capnp::word> words_ = nullptr;
    std::optional<capnp::FlatArrayMessageReader> reader_;
};

// A failed write is recorded without ending the test, and the caller goes on with an empty vector.
// The streamed diagnostic is evaluated only when the expectation fails, so error() is not called
// on a successful result.
std::vector<std::byte> write_or_fail(const Application& app, const WriteOptions& options) {
    auto bytes = write_package(app, options);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().diagnostic();
    return bytes.value_or(std::vector<std::byte>{});
}

class WriterRoundTrip : public ::testing::TestWithParam<CodecPolicy> {};

TEST_P(WriterRoundTrip, ReadsBackEqualInOneSegmentWithTheModelsBuildDigest) {
    const Application app = rich_application();
    const auto bytes = write_or_fail(app, {.codec = GetParam(), .level = 5});

    // Goes through the library's own reader first; the wire view below then checks what that
    // reader could hide, such as the segment count and the stored constants.
    const auto read = testing::read_bytes(bytes);
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_EQ(*read, app);

    WireView wire(bytes);
    EXPECT_EQ(wire.segment_count(), 1u);  // the rich application is larger than capnp's default first segment
    const auto root = wire.root();
    EXPECT_EQ(root.getSchemaVersion(), SCHEMA_VERSION);
    EXPECT_EQ(std::string_view(root.getTarget().cStr()), TARGET);
    EXPECT_EQ(root.getTileMemoryBase(), TILE_MEMORY_BASE);
    EXPECT_EQ(root.getTileMemorySize(), TILE_MEMORY_SIZE);
    const Digest expected = app.build_digest();
    const auto stored = root.getBuildDigest();
    // The sizes must match before the comparison: std::equal with three iterators reads as many
    // stored bytes as the expected digest has.
    ASSERT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stored.begin()));
}

// Each described number of each record crosses the wire both ways: a field
// that the reader or the filler leaves out reads back as 0, whatever record
// it is in and whether or not the rich application sets it.
TEST(Writer, EveryDescribedNumberCrossesTheWire) {
    const Application app = testing::every_number_marked();
    // Checks are off on both sides, so the numbers only have to cross the wire and need not make a
    // valid application together.
    const auto bytes = write_or_fail(app, {.validate = false});
    const auto read = testing::read_bytes(bytes, ReadOptions{.verify = false});
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_EQ(*read, app);
}

// Gives the last part of the test's name, as in Policies/WriterRoundTrip.…/raw. GoogleTest accepts
// only letters, digits and underscores here, and the names must be unique.
std::string policy_name(const ::testing::TestParamInfo<CodecPolicy>& policy) {
    switch (policy.param) {
        case CodecPolicy::Raw: return "raw";
        case CodecPolicy::Zstd: return "zstd";
        case CodecPolicy::Auto: return "auto";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Policies, WriterRoundTrip,
                         ::testing::Values(CodecPolicy::Raw, CodecPolicy::Zstd, CodecPolicy::Auto), policy_name);

struct CodecCase {
    const char* name;
    CodecPolicy policy;
    // Must have one entry for each blob of the application; the test asserts this before it
    // indexes the list.
    std::vector<wire::BlobCodec> codecs;  // for the blobs of rich_application(), in order
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct, pointers included.
void PrintTo(const CodecCase& test, std::ostream* out) { *out << test.name; }

class WriterCodecs : public ::testing::TestWithParam<CodecCase> {};

TEST_P(WriterCodecs, StoresEachBlobAsThePolicySays) {
    const Application app = rich_application();
    const auto bytes = write_or_fail(app, {.codec = GetParam().policy});
    WireView wire(bytes);
    const auto blobs = wire.root().getBlobs();
    ASSERT_EQ(blobs.size(), GetParam().codecs.size());
    for (unsigned i = 0; i < blobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blobs[i].getCodec(), GetParam().codecs[i]);
        // The size before compression is recorded whatever the codec, and index i names the same
        // blob in the model, on the wire and in the expected list.
        EXPECT_EQ(blobs[i].getUncompressedSize(), app.blobs[i].bytes.size());
        if (blobs[i].getCodec() == wire::BlobCodec::ZSTD) {
            // Only a difference is required, not a smaller size: under the zstd policy random
            // bytes grow by the frame's overhead, and even the empty blob becomes a frame of a few
            // bytes.
            EXPECT_NE(blobs[i].getData().size(), app.blobs[i].bytes.size());
        }
    }
}

using enum wire::BlobCodec;
INSTANTIATE_TEST_SUITE_P(
    Policies, WriterCodecs,
    ::testing::Values(
        // code, random, zeros, empty
        CodecCase{"raw", CodecPolicy::Raw, {RAW, RAW, RAW, RAW}},
        CodecCase{"zstd", CodecPolicy::Zstd, {ZSTD, ZSTD, ZSTD, ZSTD}},
        // auto keeps zstd only where it is smaller: never for random bytes or an empty blob
        CodecCase{"auto", CodecPolicy::Auto, {ZSTD, RAW, ZSTD, RAW}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Writer, BuildDigestDoesNotDependOnTheCodecPolicy) {
    const Application app = rich_application();
    std::vector<std::vector<std::uint8_t>> digests;
    for (CodecPolicy policy : {CodecPolicy::Raw, CodecPolicy::Zstd, CodecPolicy::Auto}) {
        const auto bytes = write_or_fail(app, {.codec = policy, .level = 19});
        WireView wire(bytes);
        const auto stored = wire.root().getBuildDigest();
        // Copied out because the stored digest is a view into this round's wire message, which is
        // gone when the iteration ends.
        digests.emplace_back(stored.begin(), stored.end());
    }
    EXPECT_EQ(digests[0], digests[1]);
    EXPECT_EQ(digests[0], digests[2]);
}

struct RefusalCase {
    const char* name;
    // Breaks a valid application in place. Each test spoils its own fresh copy, so cases do not
    // affect one another.
    std::function<void(Application&)> spoil;
    // Compared whole, with its text or its numbers, against both the writer's and the reader's
    // error.
    PackageError error;
};

void PrintTo(const RefusalCase& test, std::ostream* out) { *out << test.name; }

class WriterRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The writer refuses with the reader's error; written anyway, the package is
// refused by the reader with that same error.
TEST_P(WriterRefusal, RefusesWithTheErrorTheReaderGivesToWhatItWritesAnyway) {
    Application app = rich_application();
    GetParam().spoil(app);

    // The default options validate, so the fault is caught before there are any bytes to return.
    const auto refused = write_package(app);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), GetParam().error) << refused.error().diagnostic();

    // Without validation the same fault has to reach the wire; otherwise the reader's error below
    // would have nothing to show.
    const auto written = write_or_fail(app, {.codec = CodecPolicy::Auto, .validate = false});
    const auto read = testing::read_bytes(written);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), GetParam().error) << read.error().diagnostic();
}

// Each case puts in one fault. Flipping a bit of a blob leaves its recorded digest as it was,
// hence the mismatch; a copied blob repeats a digest. In the UTF-8 cases the first number counts
// the valid bytes before the fault: "1.\xC3" has 2 and then a sequence cut off by the end, so
// there is no length; "w\xFFx" has 1 and then one byte that UTF-8 does not allow.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriterRefusal,
    ::testing::Values(
        RefusalCase{"no_tiles", [](Application& app) { app.tiles.clear(); }, invalid("application has no tiles")},
        RefusalCase{"blob_bytes_changed", [](Application& app) { app.blobs[0].bytes[17] ^= 1; },
                    invalid("blob digest mismatch")},
        RefusalCase{"duplicate_blob", [](Application& app) { app.blobs.push_back(app.blobs[1]); },
                    invalid("duplicate package blob digest")},
        RefusalCase{"overlapping_segments",
                    [](Application& app) { app.tiles[0].segments[1].address = 0x4CFFF; },
                    invalid("overlapping segments on tile 0")},
        RefusalCase{"host_slice_past_its_page",
                    [](Application& app) { app.host_exchange.calls[0].inputs[0].size = 4097; },
                    invalid("host call print exceeds page bounds")},
        RefusalCase{"compiler_version_not_utf8", [](Application& app) { app.compiler_version = "1.\xC3"; },
                    PackageError::Utf8{2, std::nullopt}},
        RefusalCase{"entry_point_name_not_utf8", [](Application& app) { app.entry_points[1].name = "w\xFFx"; },
                    PackageError::Utf8{1, 1}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Writer, RefusesZstdLevelsOutsideTheRange) {
    // One step below and one above the accepted range, so moving either bound by one in the check
    // fails here.
    for (int level : {MIN_ZSTD_LEVEL - 1, MAX_ZSTD_LEVEL + 1}) {
        const auto bytes = write_package(rich_application(), {.codec = CodecPolicy::Zstd, .level = level});
        ASSERT_FALSE(bytes.has_value()) << level;
        EXPECT_TRUE(bytes.error().is<PackageError::Invalid>());
    }
}

TEST(Writer, BlobIndexBeyond32BitsIsRefusedEvenWithoutValidation) {
    Application app = rich_application();
    // 2^32 is 4294967296, whose low 32 bits are all 0. Unlike the faults above, this value cannot
    // be written as it is, so turning validation off does not let it through.
    app.tiles[1].segments[0].blob = std::size_t{1} << 32;  // would wrap to blob 0
    const auto bytes = write_package(app, {.validate = false});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_TRUE(bytes.error().is<PackageError::Invalid>());
}

// A one-tile application whose message is `words` long, the blob taking the rest.
Application application_of_words(std::uint64_t words) {
    // Whole words of blob data need no padding, so each further blob word makes the message
    // exactly one word longer. The tile is there because an application without tiles is refused.
    const auto with_blob_words = [](std::uint64_t blob_words) {
        Application app;
        app.blobs.push_back(make_blob(Bytes(blob_words * 8, 7)).value());
        app.tiles.push_back(TileImage{.physical_tile = 1});
        return app;
    };
    // Measures everything but the blob with a one-word blob. This relies on the default options
    // storing blobs raw: a run of equal bytes would shrink under zstd and the sum would no longer
    // hold.
    const auto probe = write_package(with_blob_words(1));
    // For a single segment the framing is the 4-byte count and one 4-byte size, together one word.
    const std::uint64_t framing_words = 1;
    const std::uint64_t other_words = probe->size() / 8 - framing_words - 1;
    // If the probe were 400 bytes, that is 50 words, 48 would be other words; a request for 1000
    // would then give a blob of 952. The request must exceed the other words, or the unsigned
    // subtraction wraps.
    return with_blob_words(words - other_words);
}

TEST(Writer, WritesTheLargestMessageTheReaderTraversesAndNoLarger) {
    const auto largest = write_package(application_of_words(TRAVERSAL_LIMIT_WORDS - 1));
    ASSERT_TRUE(largest.has_value()) << largest.error().diagnostic();
    EXPECT_EQ(largest->size(), TRAVERSAL_LIMIT_WORDS * 8);  // the framing word and the message
    const auto read = testing::read_bytes(*largest);
    EXPECT_TRUE(read.has_value()) << read.error().diagnostic();

    // One word more than the largest message. The writer must refuse it with capnp's kind of
    // error, and when it is written without validation the reader must refuse it too.
    const Application too_large = application_of_words(TRAVERSAL_LIMIT_WORDS);
    const auto refused = write_package(too_large);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<PackageError::Capnp>()) << refused.error().diagnostic();
    const auto written = write_package(too_large, {.validate = false});
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(testing::read_bytes(*written).has_value());
}

class WriterFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes that run at the same time out of each other's
        // directory.
        directory_ = std::filesystem::temp_directory_path() /
                     ("zel_writer_test_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Lists whatever is in the directory, so a leftover temporary file shows up too. The order is
    // unspecified, which does not matter while the tests expect a single name.
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::filesystem::path directory_;
};

TEST_F(WriterFile, ReplacesAnExistingFileWithTheWholePackage) {
    const auto path = directory_ / "app.zel";
    // The temporary stream closes at the end of the statement, so the old content is in the file
    // before the package is written.
    std::ofstream(path) << "old content";
    ASSERT_TRUE(write_package_file(rich_application(), path, {.codec = CodecPolicy::Zstd}).has_value());

    auto file = FileStream::open(path);
    ASSERT_TRUE(file.has_value());
    const auto read = Application::read(std::make_unique<FileStream>(std::move(*file)));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_EQ(*read, rich_application());
    EXPECT_THAT(entries(), ::testing::ElementsAre("app.zel"));
}

TEST_F(WriterFile, FailureLeavesNoFileBehind) {
    Application app = rich_application();
    app.tiles.clear();
    const auto refused = write_package_file(app, directory_ / "app.zel");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), invalid("application has no tiles"));

    // The parent directory does not exist, so the failure comes from the file system after
    // validation has passed, and its errno is kept in the error.
    const auto missing_directory = write_package_file(rich_application(), directory_ / "missing" / "app.zel");
    ASSERT_FALSE(missing_directory.has_value());
    EXPECT_EQ(std::get<PackageError::Io>(missing_directory.error().value).error_number, ENOENT)
        << missing_directory.error().diagnostic();

    std::filesystem::create_directory(directory_ / "taken.zel");  // the rename itself fails
    const auto onto_directory = write_package_file(rich_application(), directory_ / "taken.zel");
    ASSERT_FALSE(onto_directory.has_value());
    EXPECT_TRUE(onto_directory.error().is<PackageError::Io>()) << onto_directory.error().diagnostic();

    EXPECT_THAT(entries(), ::testing::ElementsAre("taken.zel"));
}

// What is at the output path survives as what it was: a file keeps its mode,
// a link stays a link to a replaced target, and a device or FIFO is written
// in place, never replaced by a regular file.
TEST_F(WriterFile, KeepsWhatIsAtThePath) {
    const std::vector<std::byte> bytes(1000, std::byte{0x5a});
    const auto size_of = [](const std::filesystem::path& path) { return std::filesystem::file_size(path); };
    struct stat status{};

    const auto owned = directory_ / "owned.zel";
    std::ofstream(owned) << "old";
    ASSERT_EQ(::chmod(owned.c_str(), 0600), 0);
    ASSERT_TRUE(write_output_file(owned, bytes).has_value());
    ASSERT_EQ(::stat(owned.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(size_of(owned), bytes.size());

    // A relative link into another directory, through a second link.
    std::filesystem::create_directory(directory_ / "real");
    std::ofstream(directory_ / "real" / "target.zel") << "old";
    // A relative target is resolved from the directory of the link, not from the working
    // directory. The chain is link.zel to hop to real/target.zel.
    std::filesystem::create_symlink("real/target.zel", directory_ / "hop");
    std::filesystem::create_symlink("hop", directory_ / "link.zel");
    ASSERT_TRUE(write_output_file(directory_ / "link.zel", bytes).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(directory_ / "link.zel"));
    EXPECT_TRUE(std::filesystem::is_symlink(directory_ / "hop"));
    EXPECT_EQ(size_of(directory_ / "real" / "target.zel"), bytes.size());
    // Only the target may be there: a temporary file left beside it would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_ / "real"), {}), 1);
    // A dangling link creates its target, as a shell's `>` does.
    std::filesystem::create_symlink("real/new.zel", directory_ / "dangling");
    ASSERT_TRUE(write_output_file(directory_ / "dangling", bytes).has_value());
    EXPECT_EQ(size_of(directory_ / "real" / "new.zel"), bytes.size());

    const auto fifo = directory_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::size_t drained = 0;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs its
    // own thread. It stops when read returns 0, after the writer has closed its end.
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buffer[256];
        for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            drained += static_cast<std::size_t>(got);
        }
        ::close(fd);
    });
    const auto through_fifo = write_output_file(fifo, bytes);
    // Joined before any assertion can leave the test, since destroying a joinable thread ends the
    // program. The join also makes the drained count ready to read.
    reader.join();
    ASSERT_TRUE(through_fifo.has_value()) << through_fifo.error().message();
    EXPECT_EQ(drained, bytes.size());
    ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    // A node of the full device (1, 7), made here rather than touching /dev.
    const auto full = directory_ / "full";
    // Making a device node needs privileges. The skip ends the test here, so the directory check
    // at the end does not run then either; the checks above have already been made.
    if (::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot make a device node here (not root)";
    }
    // Every write to this device fails with ENOSPC, so the error must come back through the writer
    // while the node stays a character device.
    const auto refused = write_package_file(rich_application(), full);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (PackageError::Io{"cannot write " + full.string() + ": No space left on device", ENOSPC}));
    ASSERT_EQ(::lstat(full.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));

    std::filesystem::create_directory(directory_ / "a_directory");
    const auto onto_directory = write_output_file(directory_ / "a_directory", bytes);
    ASSERT_FALSE(onto_directory.has_value());
    EXPECT_EQ(onto_directory.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace zel_package
