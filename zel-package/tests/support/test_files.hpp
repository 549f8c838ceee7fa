#pragma once
// Files and texts of the tests that run a tool: a temporary directory of
// their own, and whole files and lines as text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zel_package::testing {

/// A new directory under the system's temporary directory, removed with all
/// that it holds when the object is destroyed.
class TemporaryDirectory {
public:
    /// A directory named `prefix` and a random number.
    explicit TemporaryDirectory(std::string_view prefix);
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

/// The whole content of the file at `path`; empty when there is none.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

/// Makes `text` the whole content of the file at `path`.
void write_text(const std::filesystem::path& path, std::string_view text);

/// The lines of `text`, without their line ends.
[[nodiscard]] std::vector<std::string> lines_of(const std::string& text);

}  // namespace zel_package::testing
