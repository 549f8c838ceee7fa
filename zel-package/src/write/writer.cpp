// The package writer. Steps, in order:
//   1. with validation on, the checks the reader makes, in the reader's order
//      (write/readable);
//   2. each blob's payload is encoded under the codec policy (write/encode_blobs);
//   3. the message is built in one segment and framed (write/message);
//   4. for a file, the bytes go out by the rules of write_output_file
//      (write/output_file).
// With validation off, blobs are written with the digests the model gives, so
// that a test can make a package whose digests are wrong. Each public function
// is one guard: a failed allocation is `Io`, never an exception.

#include "zel_package/writer.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "support/outcome.hpp"
#include "support/sha256.hpp"
#include "support/capnp_guard.hpp"
#include "write/message.hpp"
#include "write/readable.hpp"

namespace zel_package {
namespace {

using detail::Outcome;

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
    if (auto written = write_output_file(path, *bytes); !written) {
        return std::unexpected(
            PackageError::Io{fmt::format("cannot write {}: {}", path.string(), written.error().message()),
                             written.error().value()});
    }
    return {};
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
