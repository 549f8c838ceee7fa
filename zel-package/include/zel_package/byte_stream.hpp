#pragma once
// Byte sources that Application::read takes over. A stream is read from its
// current position, only as far as the message reaches, and released by the
// reader before it returns.

#include "zel_package/cxx23.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace zel_package {

/// A readable source of bytes.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    /// Reads at most `buffer.size()` bytes; 0 means the end of the stream.
    [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) = 0;
};

/// An open file, closed when the stream is destroyed.
class FileStream final : public ByteStream {
public:
    /// Opens `path` for reading; a directory is refused with `EISDIR`.
    [[nodiscard]] static std::expected<FileStream, std::error_code> open(const std::filesystem::path& path);
    /// Takes over an open descriptor (standard input, a pipe).
    explicit FileStream(int fd) noexcept : fd_(fd) {}
    FileStream(FileStream&& other) noexcept;
    FileStream& operator=(FileStream&& other) noexcept;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    ~FileStream() override;

    [[nodiscard]] std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;

private:
    int fd_ = -1;
};

/// A view of bytes in memory; the bytes must outlive the stream.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::span<const std::byte> bytes) noexcept : rest_(bytes) {}
    [[nodiscard]] std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;

private:
    std::span<const std::byte> rest_;
};

}  // namespace zel_package
