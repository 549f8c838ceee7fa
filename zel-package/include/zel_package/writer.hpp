#pragma once
// Writing an Application as a package: one unpacked message in the standard
// stream framing, with the supported header values, every section and the
// build digest. With validation on (the default) the writer refuses anything
// that Application::read would reject, with the error the reader would give,
// and a message that the reader could not traverse (TRAVERSAL_LIMIT_WORDS or
// more words, about 64 MiB), as `Capnp`.

#include "zel_package/cxx23.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "zel_package/model.hpp"
#include "zel_package/stored_blob.hpp"
#include "zel_package/bytes.hpp"
#include "zel_package/error.hpp"

namespace zel_package {

/// How each blob's payload is stored.
enum class CodecPolicy : std::uint8_t {
    Raw,   ///< every blob as it is
    Zstd,  ///< every blob compressed
    Auto,  ///< compressed where that is smaller than the blob, raw elsewhere
};

/// The zstd levels the writer accepts.
inline constexpr int MIN_ZSTD_LEVEL = 1;
inline constexpr int MAX_ZSTD_LEVEL = 22;

/// Choices of one write.
struct WriteOptions {
    CodecPolicy codec = CodecPolicy::Raw;
    /// zstd level for `Zstd` and `Auto`, within MIN_ZSTD_LEVEL..MAX_ZSTD_LEVEL.
    int level = 3;
    /// When false, an application that the reader would reject is written as
    /// it is (blob digests included), so that tests can make faulty packages.
    bool validate = true;
    /// Where given, blob i is stored with blob_codecs[i] (zstd at `level`)
    /// rather than as `codec` says; `zelpkg pack` keeps a model's codecs so.
    std::vector<std::optional<BlobCodec>> blob_codecs;
    /// Called after each blob is encoded with the blob bytes done so far and
    /// in all, for a progress display.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

/// The package bytes of `app`.
[[nodiscard]] std::expected<std::vector<std::byte>, PackageError> write_package(const Application& app,
                                                                                const WriteOptions& options = {});

/// Writes `bytes` to `path` without destroying what is there: a new path or a
/// regular file is replaced atomically (a temporary file in the same directory,
/// synced, then renamed; an existing file's mode is kept), a symbolic link is
/// followed and its target replaced so, and a device, FIFO or socket is
/// written in place, never replaced. A failure leaves `path` as it was.
[[nodiscard]] std::expected<void, std::error_code> write_output_file(const std::filesystem::path& path,
                                                                     std::span<const std::byte> bytes);

/// Writes the package of `app` to `path` by the rules of write_output_file.
/// A failed file operation is `Io("cannot write PATH: " + the system's text)`.
[[nodiscard]] std::expected<void, PackageError> write_package_file(const Application& app,
                                                                   const std::filesystem::path& path,
                                                                   const WriteOptions& options = {});

}  // namespace zel_package
