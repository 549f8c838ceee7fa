#pragma once
// Where a command's document goes: standard output for "-", otherwise a file
// written beside its final name and renamed over it once complete, so that a
// reader never sees half a document. An existing path that is not a regular
// file (a device, a FIFO, a symbolic link, a directory) is never replaced.

#include <filesystem>
#include <string_view>

#include "tool.hpp"

namespace zelpkg {

/// Writes `text` to `path`, or to `out` when `path` is "-".
[[nodiscard]] Result<void> write_output(Output& out, const std::filesystem::path& path, std::string_view text);

}  // namespace zelpkg
