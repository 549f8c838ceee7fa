/*
 * Puts a document under its final name only once all of it has been written. `write_output` passes
 * "-" to the given output; otherwise it creates a temporary file in the target's directory, fills
 * it and commits it by sync, close and rename. The temporary object owns both descriptor and path,
 * so an early return closes and unlinks it. Nothing can be written after the commit, which gives
 * up the descriptor.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace zelpkg {
namespace {

// A file created next to its final name, removed unless committed.
class TemporaryFile {
public:
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    static Result<TemporaryFile> create_beside(const std::filesystem::path& target) {
        static std::atomic<unsigned> counter{0};
        // Staying in the target's directory matters because a rename cannot cross file systems.
        const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
        int error = EEXIST;
        // Only a name that is already taken leads to another try, each with a fresh counter value;
        // any other error ends the loop.
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            std::filesystem::path path =
                directory / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                return TemporaryFile(fd, std::move(path));
            }
            error = errno;
        }
        return failure(fmt::format("cannot create a file beside {}: {}", target.string(), os_error(error)));
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
        // A moved-from path has no guaranteed value, so it is cleared to keep the old object from
        // unlinking the file.
        other.path_.clear();
    }

    Result<void> write_all(std::string_view text, const std::filesystem::path& target) {
        while (!text.empty()) {
            const ssize_t written = ::write(fd_, text.data(), text.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return failure(fmt::format("cannot write {}: {}", target.string(), os_error(errno)));
            }
            // A write may store fewer bytes than asked, so the loop goes on with the rest.
            text.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    Result<void> commit(const std::filesystem::path& target) {
        // Syncing first puts the data on disk before the name points to it. The descriptor is
        // given up even when close fails, so the destructor does not close it twice.
        if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0) {
            return failure(fmt::format("cannot write {}: {}", target.string(), os_error(errno)));
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return failure(fmt::format("cannot rename a file to {}: {}", target.string(), os_error(errno)));
        }
        path_.clear();
        return {};
    }

private:
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace

Result<void> write_output(Output& out, const std::filesystem::path& path, std::string_view text) {
    if (path == "-") {
        out.write(text);
        return {};
    }
    struct stat status {};
    // lstat looks at a symbolic link itself, so a link is refused even when it leads to a regular
    // file.
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        return failure(fmt::format("will not replace {}: not a regular file", path.string()));
    }
    auto file = TemporaryFile::create_beside(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write_all(text, path); !written) {
        return written;
    }
    return file->commit(path);
}

}  // namespace zelpkg
