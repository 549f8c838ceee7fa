// Runs the fuzz target on files: each path given, and every regular file
// under each directory given. Used as the AFL harness (`package_fuzzer @@`)
// and as the replay of the corpus, the committed regressions and a campaign's
// queue in the ordinary test run, where a crash fails the test.
//
//   package_fuzzer PATH... [--if-present PATH...]
//
// Paths after --if-present are skipped when they do not exist (a campaign's
// queue); any other missing path, or an unreadable file, is an error.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool run_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "package_fuzzer: cannot read %s\n", path.c_str());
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
        std::fprintf(stderr, "package_fuzzer: no such file or directory: %s\n", path.c_str());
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

}  // namespace

int main(int argc, char** argv) {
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
        std::printf("package_fuzzer: %ld inputs read without a fault\n", total);
    }
    return 0;
}
