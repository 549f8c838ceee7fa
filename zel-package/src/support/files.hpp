#pragma once
// Whole files read into memory, for inputs that are not packages (blob files
// named by a JSON model).

#include <expected>
#include <filesystem>
#include <string>

#include "zel_package/bytes.hpp"

namespace zel_package::detail {

/// The system's text for an error number, with the number.
[[nodiscard]] std::string os_error(int error);

/// The whole content of the file at `path`; the error says what failed, on which path.
[[nodiscard]] std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zel_package::detail
