#pragma once
// What every zelpkg command shares: its error type, exit statuses, standard
// output with its failure kept, and the small file and digest helpers.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zel_package/application.hpp"

namespace zelpkg {

/// Exit statuses: success, a package or model that failed, a wrong command line.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

/// The one error of a command: a line for standard error, without the tool's name.
struct ToolError {
    std::string message;
    int exit_code = EXIT_FAILED;
};

template <class T>
using Result = std::expected<T, ToolError>;

/// A failure with exit status 1.
[[nodiscard]] inline std::unexpected<ToolError> failure(std::string message) {
    return std::unexpected(ToolError{std::move(message), EXIT_FAILED});
}

/// Standard output. A failed write is kept rather than raised, so that a
/// command can stop early and report it once; SIGPIPE must be ignored.
class Output {
public:
    void write(std::string_view text);
    template <class... Args>
    void print(fmt::format_string<Args...> format, Args&&... args) {
        write(fmt::format(format, std::forward<Args>(args)...));
    }
    /// True once a write has failed: later output would be lost anyway.
    [[nodiscard]] bool failed() const noexcept { return error_ != 0; }
    /// Flushes standard output and reports the first failed write.
    [[nodiscard]] Result<void> finish();

private:
    int error_ = 0;
};

/// The system's text for an error number, with the number.
[[nodiscard]] std::string os_error(int error);

/// Reads and verifies the package at `path`; the error is `PATH: problem`.
[[nodiscard]] Result<zel_package::Application> read_package(const std::filesystem::path& path);


/// Writes `bytes` to `path`, replacing any file there.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// Creates `directory` and its parents where missing.
[[nodiscard]] Result<void> make_directory(const std::filesystem::path& directory);

}  // namespace zelpkg
