/*
 * Reads whole files through FileStream into a growing buffer and turns system error numbers into
 * messages, with the path escaped before it is printed.
 */
#include "support/files.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "zel_package/byte_stream.hpp"
#include "zel_package/text.hpp"

namespace zel_package::detail {

bool holds_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::filesystem::path::string_type::npos;
}

std::string os_error(int error) { return std::strerror(error); }

std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path) {
    auto file = FileStream::open(path);
    if (!file) {
        return std::unexpected(fmt::format("cannot open {}: {}", escaped(path.string()), os_error(file.error().value())));
    }
    Bytes bytes;
    std::size_t filled = 0;
    for (;;) {
        // Keeps at least 64 KiB free, so the buffer passed on is never empty and a count of 0 can
        // only mean the end. A full buffer grows from 65536 to 196608 to 458752 bytes.
        if (bytes.size() - filled < 65536) {
            bytes.resize(bytes.size() * 2 + 65536);
        }
        auto got = file->read_some(std::as_writable_bytes(std::span(bytes).subspan(filled)));
        if (!got) {
            return std::unexpected(fmt::format("cannot read {}: {}", escaped(path.string()), os_error(got.error().value())));
        }
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    // Drops the zero-filled tail that no read reached.
    bytes.resize(filled);
    return bytes;
}

}  // namespace zel_package::detail
