#include "tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace zelpkg {

void Output::write(std::string_view text) {
    if (failed() || text.empty()) {
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        error_ = errno != 0 ? errno : EIO;
    }
}

Result<void> Output::finish() {
    if (!failed() && std::fflush(stdout) != 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    if (!failed() && std::ferror(stdout) != 0) {
        error_ = EIO;  // a write made outside this object, by the help printer
    }
    if (failed()) {
        return failure(fmt::format("cannot write to standard output: {}", os_error(error_)));
    }
    return {};
}

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

Result<zel_package::Application> read_package(const std::filesystem::path& path) {
    auto file = zel_package::FileStream::open(path);
    if (!file) {
        return failure(fmt::format("{}: cannot open: {}", path.string(), os_error(file.error().value())));
    }
    auto app = zel_package::Application::read(std::make_unique<zel_package::FileStream>(std::move(*file)));
    if (!app) {
        return failure(fmt::format("{}: {}", path.string(), app.error().diagnostic()));
    }
    return std::move(*app);
}

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return failure(fmt::format("cannot create {}: {}", path.string(), os_error(errno)));
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            const int error = errno;
            ::close(fd);
            return failure(fmt::format("cannot write {}: {}", path.string(), os_error(error)));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) {
        return failure(fmt::format("cannot write {}: {}", path.string(), os_error(errno)));
    }
    return {};
}

Result<void> make_directory(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return failure(fmt::format("cannot create directory {}: {}", directory.string(), os_error(error.value())));
    }
    return {};
}

}  // namespace zelpkg
