/*
 * Creates and removes scratch directories and moves whole files to and from strings, in binary
 * mode so that line ends stay as they are.
 */
#include "test_files.hpp"

#include <fstream>
#include <random>
#include <sstream>

namespace zel_package::testing {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix)
    : path_(std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", ""
    // and "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace zel_package::testing
