#pragma once
// Whole files read into memory, for inputs that are not packages (blob files
// named by a JSON model), and the check that a path can reach the system.

#include <expected>
#include <filesystem>
#include <string>

#include "zel_package/bytes.hpp"

namespace zel_package::detail {

/// True when `path` holds a NUL character, which every system call would
/// take for its end: such a path names another file than it says.
[[nodiscard]] bool holds_nul(const std::filesystem::path& path);

/// The system's text for an error number, as the tools print it.
[[nodiscard]] std::string os_error(int error);

/// The whole content of the file at `path`; the error says what failed, on which path.
[[nodiscard]] std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zel_package::detail
