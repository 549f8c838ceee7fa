#pragma once
// What every zelpkg command shares: its error type, exit statuses, standard
// output with its failure kept, and the small file and digest helpers.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel_package/application.hpp"

namespace zelpkg {

/// Exit statuses: success, a package or model that failed, a wrong command line.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
/// Standard output was a pipe that closed: the status of a tool that SIGPIPE
/// ended (128 + 13), reached without a message, as `cat` and `head` leave it.
inline constexpr int EXIT_CLOSED_PIPE = 141;

/// The one error of a command: a line for standard error, without the tool's
/// name; an empty message prints nothing.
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
    /// Writes `text` before the next output, if any comes.
    void write_before_next(std::string_view text) { pending_ = text; }
    /// True once a write has failed: later output would be lost anyway.
    [[nodiscard]] bool failed() const noexcept { return error_ != 0; }
    /// Flushes standard output, keeping a failure for finish().
    void flush();
    /// Flushes standard output and reports the first failed write; a closed
    /// pipe is EXIT_CLOSED_PIPE without a message.
    [[nodiscard]] Result<void> finish();

private:
    int error_ = 0;
    std::string pending_;
};

/// The system's text for an error number.
[[nodiscard]] std::string os_error(int error);

/// A file name as it reaches a person, in an output line, a diagnostic or a
/// progress line: through the project's one escaper, so that a name can
/// neither break a line nor drive a terminal.
[[nodiscard]] std::string shown(const std::filesystem::path& path);

/// Runs `work` on `file`, a failed allocation in it becoming the error
/// `FILE: out of memory` with status `exit_code`. By the time the error is
/// made, what the work held has been released.
template <class Work>
[[nodiscard]] auto out_of_memory_as_failure(const std::filesystem::path& file, int exit_code, const Work& work)
    -> decltype(work()) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return std::unexpected(ToolError{fmt::format("{}: out of memory", shown(file)), exit_code});
    }
}

/// A package as read from its input.
struct PackageFile {
    zel_package::Application app;
    /// How each blob is stored, in the order of `app.blobs`.
    std::vector<zel_package::StoredBlob> stored_blobs;
    /// Bytes of the whole input.
    std::uint64_t size = 0;
    /// Bytes of the input after the message, which the reader ignores.
    std::uint64_t trailing_bytes = 0;
};

/// Why an input could not be read as a package.
struct ReadFailure {
    std::string reason;    ///< the system's text or the reader's diagnostic, without the path
    bool opening = false;  ///< the input could not be opened at all
};

/// How read_package_or_reason treats the input itself.
struct InputOptions {
    /// A progress line for the reading and the decoding, on a terminal.
    bool progress = true;
    /// Sees every byte of the input once, in order, to its end (the bytes
    /// after the package too).
    std::function<void(std::span<const std::byte>)> observe;
};

/// As read_package, with the reason for a failure alone.
[[nodiscard]] std::expected<PackageFile, ReadFailure> read_package_or_reason(
    const std::filesystem::path& path, const zel_package::ReadOptions& options = {},
    const InputOptions& input = {});

/// Reads and verifies the package at `path` (`-`: standard input). The error
/// is `PATH: problem`, with "not a package file: " before the reader's own
/// diagnostic where the first word cannot start a package (text, JSON).
[[nodiscard]] Result<PackageFile> read_package(const std::filesystem::path& path,
                                               const zel_package::ReadOptions& options = {});

/// Reports `error` on standard error now, after what standard output holds.
void report_now(Output& out, const ToolError& error);

/// Runs `command` on each package in turn, `separator` between reports. A
/// failure is reported and the rest still run; the result then fails (with
/// status 1 and no message of its own). A closed standard output stops it.
[[nodiscard]] Result<void> for_each_package(Output& out, const std::vector<std::filesystem::path>& packages,
                                            std::string_view separator,
                                            const std::function<Result<void>(const std::filesystem::path&)>& command);

/// The whole content of the file at `path` (`-`: standard input).
[[nodiscard]] Result<zel_package::Bytes> read_file(const std::filesystem::path& path);

/// Writes `bytes` to `path`: a regular file atomically, a symbolic link's
/// target, a device or FIFO in place (zel_package::write_output_file).
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// Writes `text` to `out` when `path` is "-", else to `path` as write_file does.
[[nodiscard]] Result<void> write_output(Output& out, const std::filesystem::path& path, std::string_view text);

/// Writes the decoded bytes of `blob` to `directory`, in a file named by its digest.
[[nodiscard]] Result<void> write_blob(const zel_package::Blob& blob, const std::filesystem::path& directory);

/// Creates `directory` and its parents where missing.
[[nodiscard]] Result<void> make_directory(const std::filesystem::path& directory);

}  // namespace zelpkg
