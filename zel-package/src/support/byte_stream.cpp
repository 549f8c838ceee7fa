// File and memory byte streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/files.hpp"
#include "zel_package/byte_stream.hpp"

namespace zel_package {

std::expected<FileStream, std::error_code> FileStream::open(const std::filesystem::path& path) {
    // The system call takes a C string: a path of "a", NUL, "b" would open "a" instead.
    if (detail::holds_nul(path)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // O_CLOEXEC keeps the descriptor from leaking into a program that the process later executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // The stream owns the descriptor from here on, so the error returns below close it through the
    // destructor.
    FileStream stream(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // A directory opens fine for reading on Linux and fails only at the first
    // read; refusing it here names the real fault.
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(std::error_code(EISDIR, std::generic_category()));
    }
    return stream;
}

FileStream::FileStream(FileStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Without the self check, a self-move would close the descriptor and then store its stale number
// again.
FileStream& FileStream::operator=(FileStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileStream::~FileStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// One successful read may fill less than the buffer, so callers loop; 0 means the end of the file,
// or an empty buffer. A call interrupted by a signal before it read anything is repeated.
std::expected<std::size_t, std::error_code> FileStream::read_some(std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
    }
}

// With 10 bytes left and a buffer of 4, successive calls return 4, 4, 2 and then 0, the same end
// mark as a file's.
std::expected<std::size_t, std::error_code> MemoryStream::read_some(std::span<std::byte> buffer) {
    const std::size_t count = std::min(buffer.size(), rest_.size());
    std::copy_n(rest_.begin(), count, buffer.begin());
    rest_ = rest_.subspan(count);
    return count;
}

}  // namespace zel_package
