// Application::read: the one entry of the library. The steps run in a fixed
// order and the first failure ends the read, so the order decides which error
// a faulty package reports:
//   framing, header, compiler version, blobs, tiles, inputs, outputs, weights,
//   host exchange, entry points, configuration writes, validation, build digest.
// The message lives only inside this function; everything kept is copied. It
// is released as soon as the last field has been read, the stored build
// digest included, so that validation and the digest run beside the model
// alone. The steps from the header on run in the read's session
// (read_session.hpp), which owns what the read needs while it runs. A read
// that gives way to reads beside it (support/memory_quota.hpp) converts the
// message again from the start, with the same outcome.

#include <unistd.h>

#include <array>
#include <limits>
#include <utility>

#include "read/framing.hpp"
#include "read/read_session.hpp"
#include "support/capnp_guard.hpp"
#include "support/logging.hpp"
#include "zel_package/application.hpp"
#include "zel_package/log.hpp"

namespace zel_package {
namespace {

constexpr std::string_view LOG_TARGET = "zel_package";

void log_start() {
    const std::array fields{LogField{"message", std::string_view("reading application package")}};
    detail::emit(LogLevel::Info, LOG_TARGET, fields);
}

void log_end(const Application& app) {
    if (!log_enabled()) {
        return;
    }
    const std::array fields{
        LogField{"message", std::string_view("application package read")},
        LogField{"tiles", std::uint64_t{app.tiles.size()}},
        LogField{"blobs", std::uint64_t{app.blobs.size()}},
        LogField{"compiler", std::string_view(app.compiler_version)},
    };
    detail::emit(LogLevel::Info, LOG_TARGET, fields);
}

}  // namespace

std::uint64_t default_memory_budget() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<std::uint64_t>::max();  // unknown: only the allocator limits the read
    }
    const auto page_count = static_cast<std::uint64_t>(pages);
    const auto page_bytes = static_cast<std::uint64_t>(page_size);
    if (page_count > std::numeric_limits<std::uint64_t>::max() / page_bytes) {
        return std::numeric_limits<std::uint64_t>::max() / 2;
    }
    return page_count * page_bytes / 2;
}

std::expected<Application, PackageError> Application::read(std::unique_ptr<ByteStream> input) {
    return read(std::move(input), ReadOptions{});
}

std::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path) {
    return read_file(path, ReadOptions{});
}

std::expected<Application, PackageError> Application::read(std::span<const std::byte> bytes) {
    return read(bytes, ReadOptions{});
}

std::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path,
                                                                const ReadOptions& options) {
    auto file = FileStream::open(path);
    if (!file) {
        return std::unexpected(PackageError::Io{file.error().message(), file.error().value()});
    }
    return read(std::make_unique<FileStream>(std::move(*file)), options);
}

std::expected<Application, PackageError> Application::read(std::span<const std::byte> bytes,
                                                           const ReadOptions& options) {
    return read(std::make_unique<MemoryStream>(bytes), options);
}

std::expected<Application, PackageError> Application::read(std::unique_ptr<ByteStream> input,
                                                           const ReadOptions& options) {
    log_start();
    auto result = detail::catching_capnp([&]() -> std::expected<Application, PackageError> {
        auto message = detail::frame_message(*input);
        input.reset();  // everything the message needs has been read
        if (!message) {
            return std::unexpected(std::move(message.error()));
        }
        detail::ReadSession session(options);
        for (;;) {
            if (auto outcome = session.read(*message)) {
                if (*outcome) {
                    (*outcome)->index_blobs();
                    (*outcome)->read_without_blob_bytes_ = !options.keep_blob_bytes;
                }
                return std::move(*outcome);
            }
            session.start_again();
        }
    });
    input.reset();
    if (result) {
        log_end(*result);
    }
    return result;
}

}  // namespace zel_package
