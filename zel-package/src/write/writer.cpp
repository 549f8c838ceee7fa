// The package writer. Steps, in order:
//   1. with validation on, the checks the reader makes, in the reader's order
//      (write/readable);
//   2. each blob's payload is encoded under the codec policy (write/encode_blobs);
//   3. the message is built in one segment and framed (write/message);
//   4. for a file, the bytes go to a temporary file renamed over the target.
// With validation off, blobs are written with the digests the model gives, so
// that a test can make a package whose digests are wrong. Each public function
// is one guard: a failed allocation is `Io`, never an exception.

#include "zel_package/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "support/outcome.hpp"
#include "support/sha256.hpp"
#include "wire/capnp_guard.hpp"
#include "write/message.hpp"
#include "write/readable.hpp"

namespace zel_package {
namespace {

using detail::Outcome;

PackageError file_error(std::string_view what, const std::filesystem::path& path, int error) {
    return PackageError::Io{fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error))};
}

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

    /// Creates a new file next to `target`, under a name no other writer uses.
    [[nodiscard]] static std::expected<std::unique_ptr<TemporaryFile>, PackageError> create_beside(
        const std::filesystem::path& target) {
        static std::atomic<unsigned> counter{0};
        const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto name = fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++);
            std::filesystem::path path = directory / name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                return std::unique_ptr<TemporaryFile>(new TemporaryFile(fd, std::move(path)));
            }
            if (errno != EEXIST) {
                return std::unexpected(file_error("create a file beside", target, errno));
            }
        }
        return std::unexpected(file_error("create a file beside", target, EEXIST));
    }

    [[nodiscard]] Outcome write_all(std::span<const std::byte> bytes, const std::filesystem::path& target) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return std::unexpected(file_error("write", target, errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    /// Makes the content durable and gives the file the name `target`.
    [[nodiscard]] Outcome commit(const std::filesystem::path& target) {
        if (::fsync(fd_) != 0) {
            return std::unexpected(file_error("write", target, errno));
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return std::unexpected(file_error("write", target, errno));
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return std::unexpected(file_error("rename a file to", target, errno));
        }
        path_.clear();
        return {};
    }

private:
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

std::expected<std::vector<std::byte>, PackageError> package_bytes(const Application& app,
                                                                  const WriteOptions& options) {
    if (auto representable = detail::check_blob_indices(app); !representable) {
        return std::unexpected(std::move(representable.error()));
    }
    if (options.validate) {
        if (auto readable = detail::check_readable(app); !readable) {
            return std::unexpected(std::move(readable.error()));
        }
    }
    auto encoded = detail::encode_blobs(app.blobs, options);
    if (!encoded) {
        return std::unexpected(std::move(encoded.error()));
    }
    return detail::build_message(app, *encoded, options.validate);
}

Outcome write_to_file(const Application& app, const std::filesystem::path& path, const WriteOptions& options) {
    auto bytes = package_bytes(app, options);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto file = TemporaryFile::create_beside(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = (*file)->write_all(*bytes, path); !written) {
        return written;
    }
    return (*file)->commit(path);
}

}  // namespace

std::expected<Blob, PackageError> make_blob(Bytes bytes) {
    return detail::catching_capnp([&]() -> std::expected<Blob, PackageError> {
        const Digest digest = detail::sha256(bytes);
        return Blob{digest, std::move(bytes)};
    });
}

std::expected<std::vector<std::byte>, PackageError> write_package(const Application& app,
                                                                  const WriteOptions& options) {
    return detail::catching_capnp([&] { return package_bytes(app, options); });
}

std::expected<void, PackageError> write_package_file(const Application& app, const std::filesystem::path& path,
                                                     const WriteOptions& options) {
    return detail::catching_capnp([&] { return write_to_file(app, path, options); });
}

}  // namespace zel_package
