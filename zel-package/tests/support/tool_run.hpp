#pragma once
// Runs a command-line tool of the project as a child process, with its
// standard streams and limits arranged by the test, and collects what it did.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel_package::testing {

/// Where the tool's standard output goes.
enum class Stdout {
    Captured,     ///< a pipe that the test reads
    Closed,       ///< no descriptor 1 at all
    Full,         ///< /dev/full: every write fails with ENOSPC
    BrokenPipe,   ///< a pipe whose reading end is already closed: EPIPE
};

struct ToolOptions {
    Stdout stdout_mode = Stdout::Captured;
    /// A file for standard input; ignored when `stdin_bytes` is set.
    std::string stdin_path = "/dev/null";
    /// Bytes fed to standard input through a pipe.
    std::optional<std::vector<std::byte>> stdin_bytes;
    /// RLIMIT_AS of the child, in bytes.
    std::optional<std::uint64_t> address_space_limit;
};

struct ToolRun {
    int status = -1;  ///< exit status, or -signal
    std::string out;
    std::string err;
};

/// Runs `program` with `args` and waits for it.
[[nodiscard]] ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                               const ToolOptions& options = {});

}  // namespace zel_package::testing
