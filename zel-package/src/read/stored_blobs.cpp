// read_stored_blobs: the blob list of a package as stored, for tools that
// compare storage. It frames the message as a full read does and then looks
// only at each blob's digest, codec and payload size.

#include <algorithm>

#include "read/framing.hpp"
#include "support/capnp_guard.hpp"
#include "application.capnp.h"
#include "zel_package/stored_blob.hpp"

namespace zel_package {

std::expected<std::vector<StoredBlob>, PackageError> read_stored_blobs(const std::filesystem::path& path) {
    auto file = FileStream::open(path);
    if (!file) {
        return std::unexpected(PackageError::Io{file.error().message(), file.error().value()});
    }
    return detail::catching_capnp([&]() -> std::expected<std::vector<StoredBlob>, PackageError> {
        auto message = detail::frame_message(*file);
        if (!message) {
            return std::unexpected(std::move(message.error()));
        }
        const auto blobs = (*message)->reader().getRoot<wire::Application>().getBlobs();
        std::vector<StoredBlob> stored;
        stored.reserve(blobs.size());
        for (wire::Blob::Reader blob : blobs) {
            StoredBlob one;
            const wire::BlobCodec codec = blob.getCodec();
            if (codec != wire::BlobCodec::RAW && codec != wire::BlobCodec::ZSTD) {
                return std::unexpected(PackageError::SchemaEnum{static_cast<std::uint16_t>(codec)});
            }
            one.codec = codec == wire::BlobCodec::RAW ? BlobCodec::Raw : BlobCodec::Zstd;
            one.stored_size = blob.getData().size();
            const capnp::Data::Reader digest = blob.getSha256();
            if (digest.size() != one.digest.size()) {
                return std::unexpected(invalid("blob digest mismatch"));
            }
            std::copy(digest.begin(), digest.end(), one.digest.begin());
            stored.push_back(one);
        }
        return stored;
    });
}

}  // namespace zel_package
