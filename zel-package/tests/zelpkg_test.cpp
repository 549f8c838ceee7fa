// zelpkg as a user runs it: the built binary, its exit status, its standard
// output and standard error, and the files it leaves.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "package_builder.hpp"
#include "rich_application.hpp"
#include "test_files.hpp"
#include "tool_run.hpp"
#include "zel_package/text.hpp"
#include "zel_package/writer.hpp"

// Starts the built zelpkg as a child process and checks its exit status, its two output streams
// and the files it leaves. The fixture's zelpkg() points the child's streams at files in a
// temporary directory, starts it through spawn_zelpkg, waits, and returns an Outcome. Input
// packages and models are made with the library or with the tool itself, and results are read back
// through the library or compared with a second run. Tests of parallel work take the run with one
// thread as the reference. The progress test calls spawn_zelpkg directly, because it needs a
// terminal where the fixture would put a file.
extern char** environ;

namespace zel_package {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using testing::lines_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using OrderedJson = nlohmann::ordered_json;

// The starting status of -1 means that no process ran; an exit status or a signal gives a value of
// 0 or more, so the two cannot be confused.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// Starts zelpkg with `args` under the file actions `actions`; its pid, or -1.
pid_t spawn_zelpkg(std::vector<std::string> args, const posix_spawn_file_actions_t& actions) {
    // The program name goes in before any pointer is taken, because inserting moves the strings.
    // The vector is a copy, which gives argv the writable char* it needs and keeps the strings
    // alive through the call.
    args.insert(args.begin(), ZELPKG_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, so 0 is its only success. The
    // child gets the test's own environment.
    return posix_spawn(&pid, ZELPKG_PATH, &actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Each test has its own directory. The capture files .stdout and .stderr in it are truncated by
// every run, so an Outcome holds copies of their text and stays valid after the next run.
class ZelpkgTest : public ::testing::Test {
protected:
    /// Runs zelpkg with `args`; standard output goes to `stdout_path` when
    /// given (or to the descriptor `stdout_fd`), standard input comes from
    /// `stdin_path` when given.
    Outcome zelpkg(std::vector<std::string> args, const std::optional<fs::path>& stdout_path = std::nullopt,
                   const std::optional<fs::path>& stdin_path = std::nullopt, int stdout_fd = -1) const {
        const fs::path out_path = stdout_path.value_or(dir_ / ".stdout");
        const fs::path err_path = dir_ / ".stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A descriptor takes precedence over a path. It is duplicated onto 1 in the child only,
        // and the caller still owns and closes its own copy.
        if (stdout_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        // Without a path the child inherits the standard input of the test program.
        if (stdin_path) {
            posix_spawn_file_actions_addopen(&actions, 0, stdin_path->c_str(), O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Outcome run;
        // When the child cannot be started, the status stays -1 and fails any comparison with an
        // expected exit status.
        if (const pid_t pid = spawn_zelpkg(std::move(args), actions); pid != -1) {
            int status = 0;
            waitpid(pid, &status, 0);
            // A death by signal is mapped as a shell does it: SIGPIPE is 13, so it gives 128 + 13
            // = 141.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        // Redirected output is left for the caller to read from its own path. Reading it here
        // would be wrong for /dev/full, which opens for reading and gives zero bytes without end.
        run.out = stdout_path || stdout_fd >= 0 ? std::string() : read_text(out_path);
        run.err = read_text(err_path);
        return run;
    }

    // Blobs are stored raw unless the caller picks a codec. As the check is not fatal, the path
    // comes back even when the write failed.
    fs::path write_package(const Application& app, const std::string& name, CodecPolicy codec = CodecPolicy::Raw) const {
        const fs::path path = dir_ / name;
        const auto written = write_package_file(app, path, {.codec = codec});
        EXPECT_TRUE(written.has_value()) << written.error().diagnostic();
        return path;
    }

    /// The rich application as a JSON model, with its blob files beside it.
    fs::path rich_model() const {
        const fs::path package = write_package(testing::rich_application(), "rich.zel");
        const fs::path model = dir_ / "model" / "model.json";
        // The directory has to exist before the run, because the child's standard output is opened
        // inside it and opening a file creates no directories. The blob files go to the same
        // place, so pack finds them without --blobs.
        fs::create_directories(model.parent_path());
        const Outcome run = zelpkg({"json", package.string(), "--blobs", model.parent_path().string()}, model);
        EXPECT_EQ(run.status, 0) << run.err;
        return model;
    }

    // A file that cannot be opened is turned into a PackageError, so a caller has one result to
    // check for both opening and reading. The stream is moved to the heap and handed over to
    // read().
    static std::expected<Application, PackageError> read_file(const fs::path& path) {
        auto file = FileStream::open(path);
        if (!file) {
            return std::unexpected(invalid("cannot open " + path.string()));
        }
        return Application::read(std::make_unique<FileStream>(std::move(*file)));
    }

    [[nodiscard]] std::vector<std::string> entries(const fs::path& directory) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is iterated in no specified order; sorting lets callers compare the names
        // with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before dir_, whose initialiser uses it.
    testing::TemporaryDirectory directory_{"zelpkg_test_"};
    fs::path dir_ = directory_.path();
};

// json --blobs then pack gives back the same application, hence the same
// build digest, whatever the codec; the codec choice reaches the writer.
TEST_F(ZelpkgTest, JsonThenPackReproducesTheApplicationUnderEveryCodec) {
    const fs::path model = rich_model();
    // The number is 2^64 - 15. A double has 53 bits of precision and would round it to 2^64, so
    // finding these digits shows that the value stayed an integer.
    EXPECT_THAT(read_text(model), HasSubstr("\"file_offset\": 18446744073709551601"));  // no double on the way

    std::map<std::string, std::uintmax_t> sizes;
    for (const std::string codec : {"raw", "zstd", "auto"}) {
        SCOPED_TRACE(codec);
        const fs::path output = dir_ / ("packed-" + codec + ".zel");
        std::vector<std::string> args{"pack", model.string(), "-o", output.string(), "--codec", codec};
        // pack refuses --level together with the raw codec, so only the other two get it.
        if (codec != "raw") {
            args.insert(args.end(), {"--level", "9"});
        }
        const Outcome run = zelpkg(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Reading back goes through the library, so that an error in the tool's own reading cannot
        // hide one in its writing.
        const auto read = read_file(output);
        ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
        EXPECT_EQ(*read, testing::rich_application());
        EXPECT_EQ(read->build_digest(), testing::rich_application().build_digest());
        sizes[codec] = fs::file_size(output);
    }
    // A failed ASSERT in the loop would have ended the test, so all three sizes are present and
    // operator[] does not insert a 0 here.
    EXPECT_LT(sizes["zstd"], sizes["raw"]);
    EXPECT_LT(sizes["auto"], sizes["zstd"]);  // auto keeps random bytes raw, without zstd's framing
}

TEST_F(ZelpkgTest, PackFindsBlobFilesInTheBlobDirectoryOrByFileName) {
    const fs::path model = rich_model();
    const fs::path elsewhere = dir_ / "elsewhere";
    // Moves the whole model directory away and brings back only model.json. The blob files then
    // exist in elsewhere alone, and pack can succeed only by using --blobs.
    fs::rename(model.parent_path(), elsewhere);
    fs::create_directories(model.parent_path());
    fs::rename(elsewhere / "model.json", model);
    const fs::path output = dir_ / "out.zel";
    Outcome run = zelpkg({"pack", model.string(), "-o", output.string(), "--blobs", elsewhere.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    // The sample of the README names its blob files by "file", without digests.
    run = zelpkg({"pack", ZEL_SAMPLE_DIR "/model.json", "-o", output.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The second pack wrote to the same output path, so the three tiles counted below are the
    // sample's.
    const auto sample = read_file(output);
    ASSERT_TRUE(sample.has_value()) << sample.error().diagnostic();
    EXPECT_EQ(sample->tiles.size(), 3u);
}

// A number whose 0 means none (the build digest takes it behind a tag) may be
// left out of a model, as models written before the field existed do; any
// other field may not (see the "missing_field" fault below).
TEST_F(ZelpkgTest, PackReadsANumberWhoseZeroMeansNoneAsZeroWhenLeftOut) {
    const fs::path model = rich_model();
    // The ordered variant keeps the fields in the order the tool wrote them, so the model differs
    // from the original only in the erased field.
    OrderedJson json = OrderedJson::parse(read_text(model));
    for (auto& entry : json["entry_points"]) {
        entry.erase("external_syncs");
    }
    write_text(model, json.dump());
    const fs::path output = dir_ / "out.zel";
    const Outcome run = zelpkg({"pack", model.string(), "-o", output.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto read = read_file(output);
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    // The rich application has syncs that are not 0, so the expected value must be cleared too. A
    // reader that kept or made up another number would fail the comparison.
    Application expected = testing::rich_application();
    for (EntryPoint& entry : expected.entry_points) {
        entry.external_syncs = 0;
    }
    EXPECT_EQ(*read, expected);
}

// One way to spoil a good model and what the error must then contain. spoil edits the parsed JSON;
// spoil_text edits the serialised text afterwards, for faults that a parsed object cannot hold,
// such as a key given twice or a text cut short.
struct BadModel {
    const char* name;
    std::function<void(OrderedJson&)> spoil;
    std::string names;  // what the error must name: the JSON path and a colon
    std::function<std::string(std::string)> spoil_text = nullptr;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const BadModel& test, std::ostream* out) { *out << test.name; }

// Joins the fixture with the parameter, so the test body below can use both rich_model() and
// GetParam().
class ZelpkgBadModel : public ZelpkgTest, public ::testing::WithParamInterface<BadModel> {};

TEST_P(ZelpkgBadModel, FailsWithOneLineNamingThePathAndWritesNothing) {
    const fs::path model = rich_model();
    OrderedJson json = OrderedJson::parse(read_text(model));
    // Written for every case, though only the two that name other.bin in a blob's file field could
    // reach it. Its content has a digest unlike the one the model gives for blob 0.
    write_text(model.parent_path() / "other.bin", "not the bytes of blob 0");
    GetParam().spoil(json);
    // dump() without an indent writes no spaces between tokens, which the text edits rely on when
    // they search for a key and its value.
    std::string text = json.dump();
    if (GetParam().spoil_text) {
        text = GetParam().spoil_text(text);
    }
    // Replaces the model in place, so the blob files beside it are still found and the planted
    // fault is the only one.
    write_text(model, text);

    // The output gets a directory of its own. The check at the end then sees anything that pack
    // leaves behind, a partial file under another name included, without the model or the capture
    // files in the way.
    const fs::path output_dir = dir_ / "out";
    fs::create_directories(output_dir);
    const Outcome run = zelpkg({"pack", model.string(), "-o", (output_dir / "app.zel").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_THAT(run.err, StartsWith("zelpkg: "));
    EXPECT_THAT(run.err, HasSubstr(GetParam().names)) << run.err;
    // With no arguments ElementsAre matches an empty list only.
    EXPECT_THAT(entries(output_dir), ElementsAre());
}

// The colon after each path keeps a longer path from matching: "blobs[1]:" is not found in
// "blobs[1].digest:". Two numbers are one past their range, 1ULL << 32 for 32 bits and
// 18446744073709551616.0, which is 2^64, for 64 bits. The name with a NUL is built with its
// length, 9 + 1 + 2 = 12, because a plain C string would end at the NUL. The last function turns
// each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Faults, ZelpkgBadModel,
    ::testing::Values(
        BadModel{"missing_field", [](OrderedJson& m) { m["tiles"][1]["segments"][0].erase("file_size"); },
                 "tiles[1].segments[0].file_size:"},
        BadModel{"wrong_type", [](OrderedJson& m) { m["tiles"][2]["physical_tile"] = "1471"; },
                 "tiles[2].physical_tile:"},
        BadModel{"u32_out_of_range", [](OrderedJson& m) { m["tiles"][0]["segments"][1]["address"] = 1ULL << 32; },
                 "tiles[0].segments[1].address:"},
        BadModel{"negative", [](OrderedJson& m) { m["host_exchange"]["calls"][1]["outputs"][0]["size"] = -1; },
                 "host_exchange.calls[1].outputs[0].size:"},
        BadModel{"fractional", [](OrderedJson& m) { m["inputs"][0]["shape"][2] = 27.5; }, "inputs[0].shape[2]:"},
        BadModel{"u64_out_of_range",
                 [](OrderedJson& m) { m["weights"][0]["slices"][0]["file_offset"] = 18446744073709551616.0; },
                 "weights[0].slices[0].file_offset:"},
        BadModel{"unknown_field", [](OrderedJson& m) { m["tiles"][0]["flags"] = 0; }, "tiles[0].flags:"},
        BadModel{"unknown_codec", [](OrderedJson& m) { m["blobs"][2]["codec"] = "lz4"; }, "blobs[2].codec:"},
        BadModel{"unknown_blob_file", [](OrderedJson& m) { m["blobs"][1]["digest"] = std::string(64, 'a'); },
                 "blobs[1]:"},
        BadModel{"blob_file_with_another_digest", [](OrderedJson& m) { m["blobs"][0]["file"] = "other.bin"; },
                 "blobs[0].digest:"},
        BadModel{"nul_in_blob_file_name",  // read as other.bin, with another digest, when the NUL ended the name
                 [](OrderedJson& m) { m["blobs"][0]["file"] = std::string("other.bin\0.x", 12); }, "blobs[0].file:"},
        BadModel{"duplicate_key", [](OrderedJson&) {}, "entry_points[1].external_syncs:",
                 [](std::string text) {
                     // Must match the compact text exactly, and the first match must be the one in
                     // entry_points[1]. If it is absent, find gives npos and replace throws. The
                     // result reads "external_syncs":3,"external_syncs":3, so the two values agree
                     // and only the repetition is wrong.
                     const std::string key = "\"external_syncs\":3";
                     return text.replace(text.find(key), key.size(), key + "," + key);
                 }},
        BadModel{"syntax_error", [](OrderedJson&) {}, "parse error at line 1, column ",
                 [](std::string text) { return text.substr(0, text.size() / 2); }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ZelpkgTest, VerifyReportsEveryPackageInOrderAndFailsIfAnyFails) {
    const fs::path good = write_package(testing::rich_application(), "good.zel", CodecPolicy::Zstd);
    const std::string bytes = read_text(good);
    const fs::path truncated = dir_ / "truncated.zel";
    write_text(truncated, bytes.substr(0, bytes.size() / 2));
    const fs::path no_tiles = dir_ / "no_tiles.zel";
    // The package without tiles is assembled by build_package from a spec, as it has to be well
    // formed as a file and wrong only in its content.
    auto spec = testing::sample_spec();
    spec.model.tiles.clear();
    const auto invalid_bytes = testing::build_package(spec);
    write_text(no_tiles, std::string(reinterpret_cast<const char*>(invalid_bytes.data()), invalid_bytes.size()));
    const fs::path missing = dir_ / "missing.zel";

    // The good package stands first and last, which shows that the failures between do not stop
    // the run and that a path given twice is reported twice.
    Outcome run = zelpkg({"verify", good.string(), truncated.string(), missing.string(), no_tiles.string(), good.string()});
    EXPECT_EQ(run.status, 1);
    const auto expected = ElementsAre(
        good.string() + ": OK", StartsWith(truncated.string() + ": FAILED Capnp(failed: "),
        missing.string() + ": FAILED No such file or directory",
        no_tiles.string() + ": FAILED Invalid(\"application has no tiles\")", good.string() + ": OK");
    EXPECT_THAT(lines_of(run.out), expected);
    // The total counts arguments, not distinct files: five were given, and the truncated, missing
    // and tile-less ones failed.
    EXPECT_EQ(run.err, "zelpkg: 3 of 5 packages failed\n");

    run = zelpkg({"verify", good.string(), good.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 2u);

    // --quiet keeps the failures, --status prints nothing; --strict fails bytes after the package.
    const fs::path followed = dir_ / "followed.zel";
    write_text(followed, bytes + "0123456789");
    // The package with 10 extra bytes counts as good here, so --quiet hides it and only the
    // missing one is listed.
    run = zelpkg({"verify", "--quiet", good.string(), missing.string(), followed.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(lines_of(run.out), ElementsAre(missing.string() + ": FAILED No such file or directory"));
    run = zelpkg({"verify", "--status", good.string(), missing.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out + run.err, "");
    // The same trailing bytes leave the status at 0 without --strict and make it 1 in the next run
    // with it.
    run = zelpkg({"verify", "--status", good.string(), followed.string()});
    EXPECT_EQ(run.status, 0);
    run = zelpkg({"verify", "--strict", good.string(), followed.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(lines_of(run.out),
                ElementsAre(good.string() + ": OK", followed.string() + ": FAILED 10 bytes after the package"));
}

// -j N verifies packages side by side and blobs within one in parallel; what
// it prints and its status are those of one thread, whatever finishes first.
TEST_F(ZelpkgTest, VerifyInParallelReportsAsOneThreadDoes) {
    const fs::path good = write_package(testing::rich_application(), "good.zel", CodecPolicy::Zstd);
    const std::string bytes = read_text(good);
    // Builds a package from a spec, stores it under the given name and returns the path as text,
    // ready to go among the arguments.
    const auto write_spec = [&](const std::string& name, const testing::PackageSpec& spec) {
        const auto package = testing::build_package(spec);
        write_text(dir_ / name, std::string(reinterpret_cast<const char*>(package.data()), package.size()));
        return (dir_ / name).string();
    };
    // Blobs that fail in several ways at once: the first in package order is the one reported.
    auto faulty = testing::sample_spec();
    // i goes into each pattern to tell the blobs apart: equal contents would have equal digests,
    // which is the fault kept for the duplicate package.
    for (std::uint8_t i = 0; i < 6; ++i) {
        faulty.blobs.push_back(testing::zstd_blob(testing::pattern(100'000, i)));
    }
    // Blob 3 gets a digest that does not fit its content, and blob 5 keeps only 10 of its stored
    // bytes. With several threads blob 5 may fail first, yet the report must be the digest
    // mismatch of blob 3.
    faulty.blobs[3].sha256 = testing::ByteVector(32, 0);
    faulty.blobs[5].stored->resize(10);
    auto duplicate = testing::sample_spec();
    // The same content as blob 0 gives the same digest a second time.
    duplicate.blobs.push_back(testing::zstd_blob(duplicate.blobs[0].content));
    const fs::path truncated = dir_ / "truncated.zel";
    write_text(truncated, bytes.substr(0, bytes.size() / 2));
    const fs::path followed = dir_ / "followed.zel";
    write_text(followed, bytes + "0123456789");

    // Good, broken, missing and over-long files are mixed, with a directory among them, so that
    // the workers finish at different times and an output printed in order of completion would
    // show.
    const std::vector<std::string> packages{good.string(),        write_spec("faulty.zel", faulty),
                                            truncated.string(),   (dir_ / "missing.zel").string(),
                                            followed.string(),    write_spec("duplicate.zel", duplicate),
                                            dir_.string(),        good.string()};
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--strict"}, {"--quiet"}}) {
        std::vector<std::string> args{"verify"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), packages.begin(), packages.end());
        std::vector<std::string> one = args;
        // Position 1 is right after "verify", so the thread count comes before the other options
        // and the packages. The two argument lists differ in that number alone.
        one.insert(one.begin() + 1, {"-j", "1"});
        std::vector<std::string> four = args;
        four.insert(four.begin() + 1, {"-j", "4"});
        const Outcome expected = zelpkg(one);
        EXPECT_EQ(expected.status, 1);
        // These two checks tie the reference itself to known text; otherwise both runs could be
        // wrong in the same way and still agree.
        EXPECT_THAT(expected.out, HasSubstr("faulty.zel: FAILED Invalid(\"blob digest mismatch\")"));
        EXPECT_THAT(expected.out, HasSubstr("duplicate.zel: FAILED Invalid(\"duplicate package blob digest\")"));
        // Which thread finishes first changes from run to run, so the comparison is repeated.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Outcome run = zelpkg(four);
            EXPECT_EQ(run.status, expected.status);
            EXPECT_EQ(run.out, expected.out);
            EXPECT_EQ(run.err, expected.err);
        }
    }
    const Outcome all_good = zelpkg({"verify", "-j", "4", good.string(), followed.string()});
    EXPECT_EQ(all_good.status, 0) << all_good.err;
    // Zero threads is a wrong command line, not a request for a default.
    EXPECT_EQ(zelpkg({"verify", "-j", "0", good.string()}).status, 2);
}

TEST_F(ZelpkgTest, ExtractWritesDecodedBlobsNamedByDigest) {
    const Application app = testing::rich_application();
    const fs::path package = write_package(app, "app.zel", CodecPolicy::Zstd);
    // Rebuilds the file name the tool should use: the digest in lowercase hexadecimal, two digits
    // for each byte, so a byte of 7 gives "07".
    const auto blob_file = [&](const fs::path& directory, std::size_t index) {
        std::string name;
        for (std::uint8_t byte : app.blobs[index].digest) {
            name += fmt::format("{:02x}", byte);
        }
        return directory / name;
    };

    Outcome run = zelpkg({"extract", package.string(), "--all", "-o", (dir_ / "all").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
        const std::string content = read_text(blob_file(dir_ / "all", i));
        // The form with four iterators also compares the lengths. The cast matters where char is
        // signed: the byte 0xA5 would be read as -91 and differ from 165.
        EXPECT_TRUE(std::equal(content.begin(), content.end(), app.blobs[i].bytes.begin(), app.blobs[i].bytes.end(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << i;
    }

    run = zelpkg({"extract", package.string(), "--blob", "1", "-o", (dir_ / "one").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The list has exactly one name, so a run that wrote further blobs fails.
    EXPECT_THAT(entries(dir_ / "one"), ElementsAre(blob_file(dir_ / "one", 1).filename().string()));

    // The application has four blobs, numbered 0 to 3, so 4 is the first index out of range.
    run = zelpkg({"extract", package.string(), "--blob", "4", "-o", (dir_ / "none").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("no blob 4"));
    // With neither --all nor --blob the command line is incomplete, hence 2 where the unknown
    // index gave 1.
    run = zelpkg({"extract", package.string(), "-o", (dir_ / "none").string()});
    EXPECT_EQ(run.status, 2);
    // Both failures must come before the output directory is created.
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(ZelpkgTest, InfoKeepsEveryTableAlignedForAFullDevice) {
    Application app = testing::rich_application();
    app.tiles.clear();
    // Tile numbers from 0 to 1471 make the columns hold values of one to four digits. The second
    // segment moves by 8 bytes a tile, up to 0x60000 + 1471 * 8 = 0x62DF8, and its flags go
    // through 0, 1 and 2.
    for (std::uint32_t tile = 0; tile < 1472; ++tile) {
        app.tiles.push_back(TileImage{
            .physical_tile = tile,
            .entry_point = 0x4C000,
            .segments = {Segment{.address = 0x4C000, .memory_size = 0x1000, .blob = 0, .file_size = 0x1000},
                         Segment{.address = 0x60000 + tile * 8, .memory_size = 8, .blob = 1, .blob_offset = tile,
                                 .file_size = 8, .flags = tile % 3}}});
    }
    const Outcome run = zelpkg({"info", write_package(app, "full.zel").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    const auto header = std::find(lines.begin(), lines.end(), "Segments:");
    ASSERT_NE(header, lines.end());
    // Every row of the segment table, header included, ends in the same column.
    const std::size_t width = (header + 1)->size();
    std::size_t rows = 0;
    // The table ends at the first empty line or at the end of the output.
    for (auto line = header + 1; line != lines.end() && !line->empty(); ++line, ++rows) {
        ASSERT_EQ(line->size(), width) << *line;
    }
    // One header and two segments for each of 1472 tiles make 2945 rows. Without the count, a
    // table cut short would pass the width check.
    EXPECT_EQ(rows, 1 + 2 * 1472u);
}

TEST_F(ZelpkgTest, UsageAndOutputFailuresHaveTheirExitStatus) {
    const fs::path package = write_package(testing::rich_application(), "app.zel");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // "info" with no package is a usage error and ends with 2, while "info missing" is a proper
    // command whose file cannot be read and ends with 1.
    for (const Case& usage : {Case{{}, 2}, Case{{"frobnicate"}, 2}, Case{{"info"}, 2},
                              Case{{"pack", "m.json", "-o", "x", "--codec", "lz4"}, 2}, Case{{"info", "missing"}, 1}}) {
        const Outcome run = zelpkg(usage.args);
        EXPECT_EQ(run.status, usage.status) << run.err;
        // Even a usage error stays on one line, with no help text after it.
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_THAT(run.err, StartsWith("zelpkg: "));
    }

    Outcome run = zelpkg({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, StartsWith("zelpkg "));

    for (const std::string command : {"info", "json"}) {
        // /dev/full can be opened, but writing to it fails for lack of space. The tool has to
        // notice this even if its output is buffered and the failure comes only with the last
        // flush.
        run = zelpkg({command, package.string()}, fs::path("/dev/full"));
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_THAT(run.err, StartsWith("zelpkg: cannot write to standard output: ")) << command;
    }
}

// pack -o and extract never replace what is at an output path by a regular
// file: a device fails as itself, a link's target is written, a mode is kept.
TEST_F(ZelpkgTest, OutputPathsKeepWhatIsThere) {
    const fs::path model = rich_model();
    struct stat status{};

    const fs::path full = dir_ / "full";
    // On Linux major 1, minor 7 is the device behind /dev/full; a private node lets the test see
    // whether pack replaces it. Creating a device needs privileges, so this part is skipped where
    // mknod fails.
    if (::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0) {
        const Outcome run = zelpkg({"pack", model.string(), "-o", full.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "zelpkg: " + full.string() + ": No space left on device\n");
        // lstat looks at the path itself. It must still be a character device, not a regular file
        // put in its place.
        ASSERT_EQ(::lstat(full.c_str(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode));
    }

    const fs::path kept = dir_ / "kept.zel";
    write_text(kept, "old");
    // A mode of 0600 lets the later check tell the kept file from one created anew with wider
    // permissions.
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    // The target is a bare file name, which is resolved against the directory that holds the link.
    fs::create_symlink(kept.filename(), dir_ / "link.zel");
    Outcome run = zelpkg({"pack", model.string(), "-o", (dir_ / "link.zel").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.zel"));
    ASSERT_EQ(::stat(kept.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permission bits, with setuid, setgid and
    // sticky among them.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The file held "old" before, so reading it as a package proves that the new bytes went
    // through the link.
    EXPECT_TRUE(read_file(kept).has_value());

    // `-o -` is standard output.
    run = zelpkg({"pack", model.string(), "-o", "-"}, dir_ / "stdout.zel");
    ASSERT_EQ(run.status, 0) << run.err;
    // Standard output must carry the package alone: any message mixed into it would break the
    // equality.
    EXPECT_EQ(read_text(dir_ / "stdout.zel"), read_text(kept));

    // extract (and json --blobs, through the same writer) follows a link too.
    const Application app = testing::rich_application();
    const fs::path blobs = dir_ / "blobs";
    fs::create_directories(blobs);
    // The link must have the very name extract will use, which is the digest in lowercase
    // hexadecimal.
    std::string name;
    for (std::uint8_t byte : app.blobs[0].digest) {
        name += fmt::format("{:02x}", byte);
    }
    // blob0 does not exist yet, so the link points nowhere. extract has to create the target
    // through it and leave the link in place.
    fs::create_symlink(dir_ / "blob0", blobs / name);
    run = zelpkg({"extract", kept.string(), "--blob", "0", "-o", blobs.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(blobs / name));
    EXPECT_EQ(fs::file_size(dir_ / "blob0"), app.blobs[0].bytes.size());
}

// A reader that stops early (`zelpkg info PKG | head`) ends zelpkg quietly
// with the status SIGPIPE gives; a full device stays an error.
TEST_F(ZelpkgTest, AClosedPipeEndsQuietly) {
    const fs::path package = write_package(testing::rich_application(), "app.zel");
    for (const std::string command : {"info", "json", "verify"}) {
        int ends[2];
        // The reading end is closed before the child starts, so its first write to standard output
        // already meets a broken pipe and the result does not depend on timing.
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        const Outcome run = zelpkg({command, package.string()}, std::nullopt, std::nullopt, ends[1]);
        ::close(ends[1]);
        // 141 is 128 + 13, with 13 for SIGPIPE. zelpkg() gives this value when the signal kills
        // the child, and the same value would come from a child that exits with 141 itself.
        EXPECT_EQ(run.status, 141) << command;
        EXPECT_EQ(run.err, "") << command;
    }
    // The counterpart: a write that fails for another reason still has to be reported and end with
    // 1.
    const Outcome run = zelpkg({"info", package.string()}, fs::path("/dev/full"));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("zelpkg: cannot write to standard output: No space left on device"));
}

// Errors are `zelpkg: FILE: reason` with the system's text alone, name an
// unknown command, point to the command's own --help, and check numbers as
// the types they are.
TEST_F(ZelpkgTest, MessagesNameTheFileOrTheCommand) {
    const fs::path package = write_package(testing::rich_application(), "app.zel");
    const fs::path text = dir_ / "notes.txt";
    write_text(text, "just some notes\n");
    const fs::path json = dir_ / "model.json";
    // Valid JSON, but neither a package nor a complete model. One file thus serves the case where
    // json is given something other than a package and the cases where pack must refuse its
    // options.
    write_text(json, "{\"blobs\": []}");
    // The model of a package without the blob files it names by digest.
    const fs::path no_blob_file = dir_ / "no-blob-file.json";
    // json without --blobs gives only the model, so the blob files it refers to by digest are
    // nowhere near it and pack has to fail on the first.
    write_text(no_blob_file, zelpkg({"json", package.string()}).out);
    // The path pack is expected to try for blob 0: the digest in hexadecimal, in the model's own
    // directory.
    const fs::path gone = dir_ / to_hex(testing::rich_application().blobs[0].digest);
    const std::string missing = (dir_ / "missing.zel").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error, or its start when it ends in "..."
    };
    // Status 1 goes with files that cannot be read or used, status 2 with the command line. The
    // level 23 is one above the upper bound of 22 that the help shows, and "-1" and "1.5" are each
    // named in the message as they were typed.
    const Case cases[] = {
        {{"info", missing}, 1, "zelpkg: " + missing + ": No such file or directory\n"},
        {{"info", dir_.string()}, 1, "zelpkg: " + dir_.string() + ": Is a directory\n"},
        {{"info", text.string()}, 1, "zelpkg: " + text.string() + ": not a package file: Capnp(failed: ..."},
        {{"json", json.string()}, 1, "zelpkg: " + json.string() + ": not a package file: Capnp(failed: ..."},
        {{"pack", missing, "-o", (dir_ / "out.zel").string()}, 1,
         "zelpkg: " + missing + ": No such file or directory\n"},
        {{"pack", no_blob_file.string(), "-o", (dir_ / "out.zel").string()}, 1,
         "zelpkg: " + no_blob_file.string() + ": blobs[0]: cannot open " + gone.string() +
             ": No such file or directory\n"},
        {{"bogus"}, 2, "zelpkg: unknown command 'bogus' (see zelpkg --help)\n"},
        {{"help", "bogus"}, 2, "zelpkg: unknown command 'bogus' (see zelpkg --help)\n"},
        {{"info"}, 2, "zelpkg: info: PKG is required (see zelpkg info --help)\n"},
        {{"extract", package.string(), "--blob", "-1", "-o", dir_.string()}, 2,
         "zelpkg: extract: --blob: -1 is not a whole number from 0 to ..."},
        {{"extract", package.string(), "--blob", "1.5", "-o", dir_.string()}, 2, "zelpkg: extract: --blob: 1.5 is ..."},
        {{"pack", json.string(), "-o", "x", "--codec", "raw", "--level", "5"}, 2,
         "zelpkg: pack: --level does not apply to --codec raw (see zelpkg pack --help)\n"},
        {{"pack", json.string(), "-o", "x", "--codec", "zstd", "--level", "23"}, 2, "zelpkg: pack: --level: ..."},
    };
    for (const Case& test : cases) {
        const Outcome run = zelpkg(test.args);
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.args, " ")));
        EXPECT_EQ(run.status, test.status) << run.err;
        if (test.err.ends_with("...")) {
            // Cuts the three dots off and compares the rest as a prefix. The line count is checked
            // here as well, because a prefix says nothing about what follows it.
            EXPECT_THAT(run.err, StartsWith(test.err.substr(0, test.err.size() - 3)));
            EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        } else {
            EXPECT_EQ(run.err, test.err);
        }
        // The system's reason must stand alone, without an error number added behind it.
        EXPECT_THAT(run.err, ::testing::Not(HasSubstr("os error")));
    }
    // Two cases give x as the output, relative to the current directory. They must be refused
    // before the file is created.
    EXPECT_FALSE(fs::exists("x"));

    // `help CMD` is `CMD --help`; each choice and bound shows once.
    const Outcome help = zelpkg({"help", "pack"});
    EXPECT_EQ(help.status, 0);
    // Both spellings are compared in full, so the two ways to ask for help cannot drift apart.
    EXPECT_EQ(help.out, zelpkg({"pack", "--help"}).out);
    EXPECT_THAT(help.out, HasSubstr("--codec raw|zstd|auto "));
    EXPECT_THAT(help.out, HasSubstr("--level 1..22 "));
    // Either of these texts would mean that the choices or the range are shown a second time in
    // another notation.
    EXPECT_THAT(help.out, ::testing::Not(HasSubstr("{raw")));
    EXPECT_THAT(help.out, ::testing::Not(HasSubstr("in [")));
}

// `-` is standard input; info and json take several packages, report a bad
// one on standard error in its turn and still do the rest.
TEST_F(ZelpkgTest, StandardInputAndSeveralPackages) {
    const fs::path package = write_package(testing::rich_application(), "app.zel", CodecPolicy::Zstd);
    const std::string missing = (dir_ / "missing.zel").string();

    const Outcome alone = zelpkg({"info", package.string()});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // The cut keeps the newline that ends the File: line, so the text can be put straight behind
    // another File: line. Only that line may differ between a named package and standard input.
    const std::string report = alone.out.substr(alone.out.find('\n'));  // after the File: line
    Outcome run = zelpkg({"info", "-"}, std::nullopt, package);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "File:              -" + report);

    run = zelpkg({"info", package.string(), missing, "-"}, std::nullopt, package);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zelpkg: " + missing + ": No such file or directory\n");
    // The reports of the two readable packages are separated by one empty line; the missing one
    // leaves no trace here, only in the error and the status.
    EXPECT_EQ(run.out, alone.out + "\nFile:              -" + report);

    const Outcome json = zelpkg({"json", package.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    run = zelpkg({"json", missing, "-", package.string()}, std::nullopt, package);
    EXPECT_EQ(run.status, 1);
    // The bad package comes first and the two good ones still follow, each as a whole document and
    // with nothing between them.
    EXPECT_EQ(run.out, json.out + json.out);

    run = zelpkg({"extract", "-", "--all", "-o", (dir_ / "blobs").string()}, std::nullopt, package);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(entries(dir_ / "blobs").size(), testing::rich_application().blobs.size());

    // A model from standard input finds its blob files in the current directory, or by --blobs.
    const fs::path model = rich_model();
    // The model arrives as a stream and so has no directory of its own; --blobs tells pack where
    // the files are.
    run = zelpkg({"pack", "-", "--blobs", model.parent_path().string(), "-o", (dir_ / "packed.zel").string()},
                 std::nullopt, model);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(dir_ / "packed.zel").has_value());
}

// info shows how each blob is stored (as `zstd -l` does), sizes in readable
// units with the exact count, and the bytes after the package.
TEST_F(ZelpkgTest, InfoShowsStorageSizesAndTrailingBytes) {
    const Application app = testing::rich_application();
    const fs::path package = write_package(app, "app.zel", CodecPolicy::Auto);
    std::vector<StoredBlob> stored;
    // The codecs and sizes come back through the pointer in the options, one entry for each blob
    // in package order. They are read before the trailing bytes are added and serve as the
    // reference for the table.
    ASSERT_TRUE(Application::read_file(package, {.stored_blobs = &stored}).has_value());
    ASSERT_EQ(stored.size(), app.blobs.size());
    EXPECT_EQ(stored[2].codec, BlobCodec::Zstd);
    EXPECT_EQ(stored[1].codec, BlobCodec::Raw);  // random bytes stay raw under auto
    EXPECT_EQ(stored[1].stored_size, app.blobs[1].bytes.size());

    const std::string content = read_text(package);
    write_text(package, content + "trailing");
    const Outcome run = zelpkg({"info", package.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    // "trailing" has 8 characters. The size that info shows is that of the whole file, the ignored
    // bytes included.
    const std::size_t size = content.size() + 8;
    EXPECT_EQ(lines[1],
              fmt::format("Size:              {:.1f} KiB ({} bytes)", static_cast<double>(size) / 1024, size));
    EXPECT_EQ(lines[2], "                   8 bytes after the package are ignored");
    const auto header = std::find(lines.begin(), lines.end(), "Blobs:");
    ASSERT_NE(header, lines.end());
    // MatchesRegex has to match the entire line, so an extra column would fail. The rows follow in
    // index order: header + 3 is blob 1, header + 4 is blob 2.
    EXPECT_THAT(*(header + 1), ::testing::MatchesRegex(" +Index +Codec +Stored +Decoded +Ratio +Digest"));
    EXPECT_THAT(*(header + 3), ::testing::MatchesRegex(" +1 +raw +3000 +3000 +1.000 +[0-9a-f]{64}"));
    // The ratio is decoded size over stored size. It is computed from the size the library
    // reported, so the test does not depend on how well zstd compresses.
    const double ratio = 8192.0 / static_cast<double>(stored[2].stored_size);
    EXPECT_THAT(*(header + 4), ::testing::MatchesRegex(fmt::format(" +2 +zstd +{} +8192 +{:.3f} +[0-9a-f]{{64}}",
                                                                   stored[2].stored_size, ratio)));
    // An empty blob has nothing to divide by, so its ratio is shown as a dash.
    EXPECT_THAT(*(header + 5), ::testing::MatchesRegex(" +3 +raw +0 +0 +- +[0-9a-f]{64}"));
    EXPECT_THAT(run.out, HasSubstr("Blobs:             4, "));
    // The sum of the decoded sizes: 4096 + 3000 + 8192 + 0 = 15288 bytes, and 15288 / 1024 is
    // 14.93, shown as 14.9.
    EXPECT_THAT(run.out, HasSubstr(" stored, 14.9 KiB (15288 bytes) decoded\n"));
}

// json records how each blob is stored, and pack keeps it unless --codec says
// otherwise: json --blobs then pack gives back the package byte for byte.
TEST_F(ZelpkgTest, JsonThenPackKeepsEachBlobsCodec) {
    const fs::path sample = dir_ / "sample.zel";
    Outcome run = zelpkg({"pack", ZEL_SAMPLE_DIR "/model.json", "-o", sample.string(), "--codec", "auto"});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path rich = write_package(testing::rich_application(), "rich.zel", CodecPolicy::Auto);
    for (const fs::path& original : {sample, rich}) {
        SCOPED_TRACE(original.string());
        // Named after the package, so the two rounds do not find each other's blob files or
        // models.
        const fs::path blobs = dir_ / (original.stem().string() + "-blobs");
        const fs::path model = blobs / "model.json";
        // Has to come before the run, whose standard output is opened as a file in this directory.
        fs::create_directories(blobs);
        run = zelpkg({"json", original.string(), "--blobs", blobs.string()}, model);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(read_text(model), HasSubstr("\"codec\": \"zstd\", \"stored_size\": "));
        const fs::path again = dir_ / (original.stem().string() + "-again.zel");
        // No --codec is given, so the choice for each blob can come only from what the model
        // recorded.
        run = zelpkg({"pack", model.string(), "-o", again.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        // Whole files are compared. Equal applications would not be enough, as they can be stored
        // in different ways.
        EXPECT_EQ(read_text(again), read_text(original));

        // --codec overrides what the model says.
        run = zelpkg({"pack", model.string(), "-o", again.string(), "--codec", "raw"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<StoredBlob> stored;
        ASSERT_TRUE(Application::read_file(again, {.stored_blobs = &stored}).has_value());
        // The model still says zstd for at least one blob, so finding raw throughout shows that
        // the option won.
        for (const StoredBlob& blob : stored) {
            EXPECT_EQ(blob.codec, BlobCodec::Raw);
        }
    }
}

// Standard input named twice, or a pipe under two names, gives its bytes once:
// -j 2 reads such inputs one at a time and prints what -j 1 prints.
TEST_F(ZelpkgTest, VerifyReadsAStreamNamedTwiceAsOneThreadDoes) {
    Application app = testing::rich_application();
    // One mebibyte of noise makes the input far larger than the 64 KiB a Linux pipe holds by
    // default. Two readers working at once would each get a part of the stream, and the output
    // would show it.
    Bytes big(1 << 20);
    // The seed is fixed, so each run of the test verifies the same bytes.
    std::mt19937 random(7);
    std::generate(big.begin(), big.end(), [&] { return static_cast<std::uint8_t>(random()); });
    app.blobs.push_back(make_blob(std::move(big)).value());
    const std::string bytes = read_text(write_package(app, "big.zel"));
    const std::vector<std::byte> input(reinterpret_cast<const std::byte*>(bytes.data()),
                                       reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
    // Covers both spellings of standard input, mixed and repeated, since the tool has to see that
    // they lead to the same stream.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"-", "/dev/stdin"}, {"/dev/stdin", "/dev/stdin"}, {"-", "-"}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(names, " ")));
        const auto verify = [&](const std::string& jobs) {
            std::vector<std::string> args{"verify", "-j", jobs};
            args.insert(args.end(), names.begin(), names.end());
            // The input is given as bytes, not through the fixture's stdin_path. That would be a
            // regular file, which /dev/stdin can open again from its beginning on Linux, and then
            // nothing would be used up.
            return testing::run_tool(ZELPKG_PATH, args, {.stdin_bytes = input});
        };
        const testing::ToolRun one = verify("1");
        // The first name gets the whole package and passes; the second finds the stream used up
        // and fails, which makes the status 1.
        EXPECT_EQ(one.status, 1);
        EXPECT_THAT(one.out, StartsWith(names[0] + ": OK\n"));
        // A wrong sharing of the stream would depend on thread timing, so one equal result is not
        // enough.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const testing::ToolRun two = verify("2");
            EXPECT_EQ(two.status, one.status);
            EXPECT_EQ(two.out, one.out);
            EXPECT_EQ(two.err, one.err);
        }
    }
}

// Packages verified side by side share one memory budget: two that fit it
// each, but not together, both pass, a read waiting for the other's memory
// (or giving way to it and starting again) rather than failing; one that
// alone passes the budget fails as it does alone. -j 2 prints what -j 1 prints.
TEST_F(ZelpkgTest, VerifySideBySideSharesOneBudgetWithTheOutcomeOfOneThread) {
    // Records are charged at their size in memory, each list before it is
    // converted: weights, then entry points.
    const auto with_records = [](std::size_t count, const std::string& prefix) {
        Application app = testing::rich_application();
        for (std::size_t i = 0; i < count; ++i) {
            // The index makes the names unique within a package, and the prefix makes the weights
            // of one package differ from those of another.
            app.weights.push_back(Binding{.name = fmt::format("{}w{}", prefix, i), .dtype = "f32"});
            app.entry_points.push_back(EntryPoint{.name = fmt::format("e{}", i)});
        }
        return app;
    };
    constexpr std::size_t COUNT = 40'000;
    // Sizes are taken with sizeof, so the budget follows the record types when they gain or lose
    // fields.
    const std::uint64_t weights = COUNT * sizeof(Binding);
    const std::uint64_t entry_points = COUNT * sizeof(EntryPoint);
    // One package fits with a margin; two hold their weights at once and
    // then each waits for room for its entry points.
    const std::uint64_t budget = weights + entry_points + weights / 2 + (1 << 20);
    // Guards the premise of the test: both packages' weights plus one set of entry points must not
    // fit. The condition comes down to W / 2 > 1 MiB, so with 40,000 records a Binding must take
    // more than about 52 bytes. If it shrank below that, no read would have to wait.
    ASSERT_GT(2 * weights + entry_points, budget);
    const std::string a = write_package(with_records(COUNT, "a"), "a.zel").string();
    const std::string b = write_package(with_records(COUNT, "b"), "b.zel").string();
    // Needs 3W + 3E, which is over the budget even with nothing running beside it.
    const std::string over = write_package(with_records(3 * COUNT, "o"), "over.zel").string();
    const auto verify = [&](const std::string& jobs, const std::vector<std::string>& packages) {
        std::vector<std::string> args{"verify", "-j", jobs, "--memory-budget", std::to_string(budget)};
        args.insert(args.end(), packages.begin(), packages.end());
        return zelpkg(args);
    };
    // The runs with one thread are the references. Here each package has the budget to itself, so
    // what they print is the outcome that two threads must reproduce.
    const Outcome fits = verify("1", {a, b});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.out, fmt::format("{}: OK\n{}: OK\n", a, b));
    const Outcome fails = verify("1", {a, over, b});
    EXPECT_EQ(fails.status, 1);
    EXPECT_EQ(fails.out, fmt::format("{}: OK\n{}: FAILED Io(model records exceed the budget of {} bytes)\n{}: OK\n", a,
                                     over, budget, b));
    // Whether a read waits, or gives way and starts again, depends on timing, hence the
    // repetition.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each list of packages is paired with a pointer to its own reference, so the outcomes are
        // not copied.
        for (const auto& [packages, alone] : {std::pair{std::vector{a, b}, &fits}, {std::vector{a, over, b}, &fails}}) {
            const Outcome two = verify("2", packages);
            EXPECT_EQ(two.status, alone->status);
            EXPECT_EQ(two.out, alone->out);
            EXPECT_EQ(two.err, alone->err);
        }
    }
    // A budget of zero is refused as a wrong command line.
    EXPECT_EQ(zelpkg({"verify", "--memory-budget", "0", a}).status, 2);
}

// A file name reaches output lines, diagnostics and the -o errors of every
// command through the one escaper: a newline in it cannot forge a line, nor an
// escape sequence reach the terminal.
TEST_F(ZelpkgTest, FileNamesAreEscapedWhereverTheyAreShown) {
    // Printed as it is, the part after the newline would look like a result line for another
    // package, and the escape sequence at the end would clear the terminal.
    const std::string evil = "evil\nfake.zel: OK\x1b[2J";
    const fs::path package = write_package(testing::rich_application(), evil);
    const fs::path missing = dir_ / (evil + ".missing");
    const fs::path blobs = dir_ / (evil + ".blobs");
    write_text(dir_ / "plain", "a file, not a directory");
    const fs::path blocked = dir_ / "plain" / evil;  // cannot be written: its parent is a file
    const fs::path model = dir_ / (evil + ".json");
    // An opening brace alone is not valid JSON, so pack has to fail while naming the model.
    write_text(model, "{");
    const std::string good = write_package(testing::rich_application(), "good.zel").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        fs::path named;  // the name that the output or the error shows
    };
    const std::string svg = (dir_ / "out.svg").string();
    // named tells which of several paths the message must be about. When the input is missing and
    // the output is blocked too, it is the input, as that is read first. diff ends with 2 for a
    // missing file, where the other commands end with 1. The successful runs are here because
    // their normal output shows names as well.
    const Case cases[] = {
        {{"verify", package.string()}, 0, package},
        {{"verify", missing.string()}, 1, missing},
        {{"info", package.string()}, 0, package},
        {{"info", missing.string()}, 1, missing},
        {{"json", missing.string()}, 1, missing},
        {{"json", package.string(), "--blobs", blocked.string()}, 1, blocked},
        {{"map", missing.string(), "-o", svg}, 1, missing},
        {{"map", package.string(), "-o", blocked.string()}, 1, blocked},
        {{"map", package.string(), "-o", svg, "--tiles", "99"}, 1, package},
        {{"report", missing.string(), "-o", svg}, 1, missing},
        {{"report", package.string(), "-o", blocked.string()}, 1, blocked},
        {{"extract", package.string(), "--all", "-o", blobs.string()}, 0, blobs},
        {{"extract", package.string(), "--blob", "9", "-o", blobs.string()}, 1, package},
        {{"pack", model.string(), "-o", blocked.string()}, 1, model},
        {{"pack", rich_model().string(), "-o", blocked.string()}, 1, blocked},
        {{"pack", missing.string(), "-o", blocked.string()}, 1, missing},
        {{"diff", good, missing.string()}, 2, missing},
        // Words of the command line are shown escaped too.
        {{"\x1b[2J"}, 2, "\x1b[2J"},
        {{"info", good, "--\x1b[2J"}, 2, "--\x1b[2J"},
    };
    for (const Case& test : cases) {
        // The arguments are escaped in the trace too, so a failing test does not send the sequence
        // to the terminal itself.
        SCOPED_TRACE(test.args[0] + " " + escaped(fmt::format("{}", fmt::join(test.args, " "))));
        const Outcome run = zelpkg(test.args);
        EXPECT_EQ(run.status, test.status) << escaped(run.err);
        // Both streams are checked together, as a name may appear in a result line or in an error.
        const std::string shown = run.out + run.err;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << escaped(shown);
        for (const std::string& line : lines_of(shown)) {
            EXPECT_THAT(line, ::testing::Not(StartsWith("fake.zel"))) << escaped(shown);
        }
        // Leaving the name out would satisfy the checks above; this one demands that it is shown,
        // in its escaped form.
        EXPECT_THAT(shown, HasSubstr(escaped(test.named.string()))) << escaped(shown);
    }
}

// Long work shows a progress line on standard error when that is a terminal,
// and never when it is not.
TEST_F(ZelpkgTest, ProgressShowsOnATerminalOnly) {
    Application app = testing::rich_application();
    // Nine mebibytes, so that reading, decoding, writing and packing each take long enough to
    // report progress.
    Bytes big(9 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The product is formed first, in 64 bits, then shifted, and the cast keeps the low 8
        // bits. The bytes vary but are the same in every run.
        big[i] = static_cast<std::uint8_t>(i * 2654435761U >> 13);
    }
    app.blobs.push_back(make_blob(std::move(big)).value());
    const fs::path package = write_package(app, "big.zel");
    const std::string path = package.string();
    // What standard error shows when it is a terminal.
    const auto on_terminal = [&](std::vector<std::string> args) {
        int terminal = -1;
        int side = -1;
        // Opens a pseudo-terminal: the child writes to side as its standard error, and the test
        // reads from terminal what a screen would receive.
        EXPECT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Normal output is thrown away, so that the captured text is standard error alone.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, side, 2);
        const pid_t pid = spawn_zelpkg(std::move(args), actions);
        EXPECT_NE(pid, -1);
        posix_spawn_file_actions_destroy(&actions);
        ::close(side);
        std::string shown;
        char buffer[4096];
        // The parent's own copy of side is closed above. If it stayed open, the read would go on
        // waiting after the child had ended and the loop would not finish.
        for (ssize_t got = 0; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) {  // EIO once the child is gone
            shown.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        // Waits only after the output has been drained. In the other order a child that filled the
        // terminal's buffer would block on its write while the test waited for its exit.
        waitpid(pid, &status, 0);
        ::close(terminal);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return shown;
    };
    // A name in a progress line goes through the escaper too.
    const fs::path evil = dir_ / "evil\x1b[2J.zel";
    // A link gives the large package a second name without writing it again.
    fs::create_symlink(package, evil);
    EXPECT_THAT(on_terminal({"verify", evil.string()}),
                HasSubstr("\rzelpkg: reading " + escaped(evil.string()) + " 100%"));
    for (const char* command : {"verify", "info"}) {
        SCOPED_TRACE(command);
        const std::string shown = on_terminal({command, path});
        EXPECT_THAT(shown, HasSubstr("\rzelpkg: reading " + path + " 100%"));
        // then the blobs' decoding, which the read reports as it goes
        EXPECT_THAT(shown, HasSubstr("\rzelpkg: decoding " + path + " 100%"));
        // A carriage return goes back to the start of the line and ESC [K erases to its end, so no
        // remains of the progress line stay on the screen.
        EXPECT_THAT(shown, ::testing::EndsWith("\r\033[K"));  // and erased at the end
    }
    const fs::path blobs = dir_ / "big-blobs";
    const std::string extracted = on_terminal({"extract", path, "--all", "-o", blobs.string()});
    EXPECT_THAT(extracted, HasSubstr("\rzelpkg: writing blobs to " + blobs.string() + " 100%"));
    EXPECT_THAT(extracted, ::testing::EndsWith("\r\033[K"));
    const fs::path model = dir_ / "big.json";
    // The blob files are written to dir_, the directory that also holds big.json, so the pack
    // below needs no --blobs.
    ASSERT_EQ(zelpkg({"json", path, "--blobs", dir_.string()}, model).status, 0);
    const fs::path packed = dir_ / "packed.zel";
    const std::string packing = on_terminal({"pack", model.string(), "-o", packed.string()});
    // The name in the line is that of the output, not of the model being read.
    EXPECT_THAT(packing, HasSubstr("\rzelpkg: packing " + packed.string() + " 100%"));
    EXPECT_THAT(packing, ::testing::EndsWith("\r\033[K"));

    for (const char* command : {"verify", "info"}) {
        // The fixture sends standard error to a regular file. The same commands on the same large
        // package must leave it empty.
        const Outcome run = zelpkg({command, path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
    // New output names are used, so both commands do their full writing again, this time without a
    // terminal.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", path, "--all", "-o", (dir_ / "again").string()},
          std::vector<std::string>{"pack", model.string(), "-o", (dir_ / "again.zel").string()}}) {
        const Outcome run = zelpkg(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
}  // namespace zel_package
