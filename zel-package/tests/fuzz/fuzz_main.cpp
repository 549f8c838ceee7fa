// The main program of every fuzz harness, around its LLVMFuzzerTestOneInput.
//
//   HARNESS PATH... [--if-present PATH...]
//
// runs the target on each file given and every regular file under each
// directory given: the replay of the seed corpus, the committed regressions
// and a campaign's queue in the ordinary test run, where a crash fails the
// test, and the way to reproduce a finding. Paths after --if-present are
// skipped when they do not exist (a campaign's queue); any other missing
// path, or an unreadable file, is an error.
//
// Built for a persistent AFL++ campaign (ZEL_FUZZ_PERSISTENT), the harness
// run without arguments takes its inputs from afl-fuzz's shared memory in a
// loop, many inputs per process. Each input is copied into a heap block of
// its exact size first, so that AddressSanitizer sees a read past its end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(ZEL_FUZZ_PERSISTENT)
#if !defined(__AFL_FUZZ_TESTCASE_LEN)
// g++ and AFL++'s runtime, not afl-cc (which defines these macros itself):
// the same macros, for the trace-pc set-up.
#include "afl_persistent.hpp"
#endif
__AFL_FUZZ_INIT()
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::string program = "fuzz harness";

bool run_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", program.c_str(), path.c_str());
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

// Files of a directory in name order, so that a replay is repeatable.
std::vector<fs::path> files_under(const fs::path& directory) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs every file that `path` names; returns the number run, or -1 on a failure.
long run_path(const fs::path& path, bool optional) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (!fs::exists(status)) {
        if (optional) {
            return 0;
        }
        std::fprintf(stderr, "%s: no such file or directory: %s\n", program.c_str(), path.c_str());
        return -1;
    }
    if (!fs::is_directory(status)) {
        return run_file(path) ? 1 : -1;
    }
    long count = 0;
    for (const fs::path& file : files_under(path)) {
        if (!run_file(file)) {
            return -1;
        }
        ++count;
    }
    return count;
}

int replay(int argc, char** argv) {
    bool optional = false;
    long total = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--if-present") {
            optional = true;
            continue;
        }
        const long count = run_path(argv[i], optional);
        if (count < 0) {
            return 1;
        }
        total += count;
    }
    if (argc > 2 || optional) {
        std::printf("%s: %ld inputs run without a fault\n", program.c_str(), total);
    }
    return 0;
}

}  // namespace

#if defined(ZEL_FUZZ_PERSISTENT)

// Inputs per process before afl-fuzz starts a fresh one, which bounds what
// a slow leak or a fragmented heap can add up to.
constexpr unsigned INPUTS_PER_PROCESS = 20000;

// Outside the unnamed namespace: __AFL_LOOP declares AFL++'s loop function
// in the block, which must keep external linkage. AFL++'s macros also use a
// statement expression and convert read()'s result implicitly; they are
// AFL++'s to write, so their warnings are not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
int fuzz_persistent() {
    const unsigned char* shared = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(INPUTS_PER_PROCESS)) {
        const std::size_t size = __AFL_FUZZ_TESTCASE_LEN;
        const auto input = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (size != 0) {
            std::memcpy(input.get(), shared, size);
        }
        LLVMFuzzerTestOneInput(input.get(), size);
    }
    return 0;
}
#pragma GCC diagnostic pop

#endif

int main(int argc, char** argv) {
    program = fs::path(argv[0]).filename().string();
#if defined(ZEL_FUZZ_PERSISTENT)
    if (argc == 1) {
        return fuzz_persistent();
    }
#endif
    return replay(argc, argv);
}
