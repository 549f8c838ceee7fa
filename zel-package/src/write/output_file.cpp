// Writing bytes to a path that a user named for output, without ever
// destroying what is there:
//   - a new path, or an existing regular file, is written to a temporary file
//     in the same directory and renamed over the path only once complete and
//     synced; an existing file's mode (and, where allowed, owner) is kept;
//   - a symbolic link is followed, and its final target is written by the rule
//     above, in the target's own directory, so the link stays a link;
//   - anything else that exists (a device, a FIFO, a socket) is opened and
//     written directly, never renamed over: `/dev/full` fails with ENOSPC and
//     stays a device.

#include "zel_package/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "support/files.hpp"

namespace zel_package {
namespace {

using Outcome = std::expected<void, std::error_code>;

std::unexpected<std::error_code> system_error(int error) {
    return std::unexpected(std::error_code(error, std::system_category()));
}

Outcome write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return system_error(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

/// The path a chain of symbolic links ends at (which need not exist yet, as
/// for a shell's `>`); ELOOP after as many links as the kernel follows.
std::expected<std::filesystem::path, std::error_code> final_target(std::filesystem::path path) {
    constexpr int MAX_LINKS = 40;
    for (int followed = 0; followed <= MAX_LINKS; ++followed) {
        struct stat status{};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return system_error(errno);
        }
        target.resize(static_cast<std::size_t>(length));
        path = path.parent_path() / std::filesystem::path(target);  // an absolute target replaces the parent
    }
    return system_error(ELOOP);
}

/// A file written in place: the path names a device, a FIFO or a socket.
Outcome write_in_place(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return system_error(errno);
    }
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) {
        return system_error(errno);
    }
    return written;
}

/// A new file beside `path`, filled, synced and renamed over it. `existing`
/// is the status of the regular file at `path`, if there is one.
Outcome write_and_rename(const std::filesystem::path& path, const struct stat* existing,
                         std::span<const std::byte> bytes) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = directory / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return system_error(errno);
        }
    }
    if (fd < 0) {
        return system_error(EEXIST);
    }
    Outcome outcome = write_all(fd, bytes);
    if (outcome && existing != nullptr) {
        // The owner is kept where the system allows it (as root); the mode always.
        (void)::fchown(fd, existing->st_uid, existing->st_gid);
        if (::fchmod(fd, existing->st_mode & 07777) != 0) {
            outcome = system_error(errno);
        }
    }
    if (outcome && ::fsync(fd) != 0) {
        outcome = system_error(errno);
    }
    if (::close(fd) != 0 && outcome) {
        outcome = system_error(errno);
    }
    if (outcome && ::rename(temporary.c_str(), path.c_str()) != 0) {
        outcome = system_error(errno);
    }
    if (!outcome) {
        ::unlink(temporary.c_str());
    }
    return outcome;
}

}  // namespace

std::expected<void, std::error_code> write_output_file(const std::filesystem::path& path,
                                                       std::span<const std::byte> bytes) {
    if (detail::holds_nul(path)) {
        return system_error(EINVAL);
    }
    auto target = final_target(path);
    if (!target) {
        return std::unexpected(target.error());
    }
    struct stat status{};
    if (::stat(target->c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return system_error(errno);
        }
        return write_and_rename(*target, nullptr, bytes);
    }
    if (S_ISREG(status.st_mode)) {
        return write_and_rename(*target, &status, bytes);
    }
    if (S_ISDIR(status.st_mode)) {
        return system_error(EISDIR);
    }
    return write_in_place(*target, bytes);
}

}  // namespace zel_package
