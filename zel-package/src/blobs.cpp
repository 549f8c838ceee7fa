// The blob step: each wire blob is decoded, hashed, checked against its
// stored digest and indexed, completely before the next. Decoding comes
// before the stored digest is read, so a broken payload is reported ahead of
// a malformed digest pointer.

#include <algorithm>
#include <cstring>

#include "capnp_guard.hpp"
#include "sections.hpp"
#include "sha256.hpp"
#include "zstd_decoder.hpp"

namespace zel_package {

std::size_t detail::DigestHash::operator()(const Digest& digest) const noexcept {
    // The digest is uniformly distributed already; eight of its bytes are a hash.
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof(hash));
    return hash;
}

namespace detail {
namespace {

std::span<const std::uint8_t> view_of(capnp::Data::Reader data) { return {data.begin(), data.size()}; }

// The codec accessor yields an enumerant for any stored value; a value
// outside the enum is the schema's range error.
std::expected<wire::BlobCodec, PackageError> read_codec(wire::Blob::Reader blob) {
    const wire::BlobCodec codec = blob.getCodec();
    const auto value = static_cast<std::uint16_t>(codec);
    if (codec != wire::BlobCodec::RAW && codec != wire::BlobCodec::ZSTD) {
        return std::unexpected(PackageError::SchemaEnum{value});
    }
    return codec;
}

std::expected<Bytes, PackageError> decode_payload(wire::Blob::Reader blob, wire::BlobCodec codec,
                                                  std::span<const std::uint8_t> stored) {
    if (codec == wire::BlobCodec::RAW) {
        // resize leaves the bytes uninitialised; one memcpy fills them. (The
        // range constructor would construct byte by byte through the allocator.)
        Bytes bytes;
        bytes.resize(stored.size());
        if (!stored.empty()) {
            std::memcpy(bytes.data(), stored.data(), stored.size());
        }
        return bytes;
    }
    return decode_zstd(stored, blob.getUncompressedSize());
}

bool digest_matches(capnp::Data::Reader stored, const Digest& digest) {
    return stored.size() == digest.size() && std::equal(digest.begin(), digest.end(), stored.begin());
}

}  // namespace

std::expected<void, PackageError> BlobStore::read_blobs(capnp::List<wire::Blob>::Reader blobs, Application& app) {
    return catching_capnp([&]() -> std::expected<void, PackageError> {
        app.blobs.reserve(blobs.size());
        app.blob_indices.reserve(blobs.size());
        for (wire::Blob::Reader blob : blobs) {
            const auto stored = view_of(blob.getData());
            const auto codec = read_codec(blob);
            if (!codec) {
                return std::unexpected(codec.error());
            }
            auto bytes = decode_payload(blob, *codec, stored);
            if (!bytes) {
                return std::unexpected(std::move(bytes.error()));
            }
            const Digest digest = sha256(*bytes);
            if (!digest_matches(blob.getSha256(), digest)) {
                return std::unexpected(invalid("blob digest mismatch"));
            }
            const std::size_t index = app.blobs.size();
            if (!app.blob_indices.try_emplace(digest, index).second) {
                return std::unexpected(invalid("duplicate package blob digest"));
            }
            app.blobs.push_back(Blob{digest, std::move(*bytes)});
        }
        return {};
    });
}

}  // namespace detail
}  // namespace zel_package
