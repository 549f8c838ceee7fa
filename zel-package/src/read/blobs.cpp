// The blob step: each wire blob is decoded, hashed, checked against its
// stored digest and indexed, completely before the next. Decoding comes
// before the stored digest is read, so a broken payload is reported ahead of
// a malformed digest pointer.
//
// Every decoded byte is kept, and neither the declared sizes nor the frames'
// own sizes are trusted: run-length blocks let a 64 MiB message describe
// terabytes. So each reservation is checked against the read's budget of
// decoded bytes before it is made, and a zstd payload is given the smaller of
// its declared size and what its frames can decode to at most.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "wire/capnp_guard.hpp"
#include "read/sections.hpp"
#include "support/sha256.hpp"
#include "codec/zstd_decoder.hpp"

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

// The decoded bytes of one read so far, against its budget.
class DecodedBudget {
public:
    explicit DecodedBudget(std::uint64_t limit) noexcept : limit_(limit) {}

    /// Refuses a reservation of `size` more bytes that would pass the budget.
    [[nodiscard]] std::expected<void, PackageError> admit(std::uint64_t size) const {
        if (size > remaining()) {
            return std::unexpected(exceeded());
        }
        return {};
    }
    [[nodiscard]] std::uint64_t remaining() const noexcept { return limit_ - used_; }
    /// Counts bytes that a reservation admitted before has kept (no more than it).
    void charge(std::uint64_t size) noexcept { used_ += size; }
    [[nodiscard]] PackageError exceeded() const {
        return PackageError::Io{fmt::format("decoded blobs exceed the budget of {} bytes", limit_)};
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// Frames that cannot be sized fail to decode; the declared size, cut to the
// budget's room, lets the decoder name the fault, and running out of that
// room is the budget's fault.
std::expected<Bytes, PackageError> decode_unsized(std::span<const std::uint8_t> payload, std::uint64_t declared,
                                                  const DecodedBudget& budget) {
    const std::uint64_t reservation = std::min(declared, budget.remaining());
    auto bytes = decode_zstd(payload, reservation);
    if (!bytes && reservation < declared && is_output_too_small(bytes.error())) {
        return std::unexpected(budget.exceeded());
    }
    return bytes;
}

std::expected<Bytes, PackageError> decode_reserving(std::span<const std::uint8_t> payload, std::uint64_t reservation,
                                                    const DecodedBudget& budget) {
    if (auto admitted = budget.admit(reservation); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    return decode_zstd(payload, reservation);
}

// The frames' bound caps the reservation. A decoder stops only at its
// capacity, so a decode that fits the bound fits the declared size alike, and
// one that fails within it, for any reason but capacity, fails the same way
// with more. Frames whose blocks pass the format's size limit, which zstd
// 1.5.4 decodes all the same, outgrow their bound: they are decoded again
// with the declared size, as if there were no bound, and end as they would.
std::expected<Bytes, PackageError> decode_zstd_within(std::span<const std::uint8_t> payload,
                                                      std::uint64_t declared, const DecodedBudget& budget) {
    const auto bound = decoded_size_bound(payload);
    if (!bound) {
        return decode_unsized(payload, declared, budget);
    }
    if (*bound >= declared) {
        return decode_reserving(payload, declared, budget);
    }
    auto bytes = decode_reserving(payload, *bound, budget);
    if (bytes || !is_output_too_small(bytes.error())) {
        return bytes;
    }
    return decode_reserving(payload, declared, budget);
}

std::expected<Bytes, PackageError> copy_raw(std::span<const std::uint8_t> stored, const DecodedBudget& budget) {
    if (auto admitted = budget.admit(stored.size()); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    // resize leaves the bytes uninitialised; one memcpy fills them. (The
    // range constructor would construct byte by byte through the allocator.)
    Bytes bytes;
    bytes.resize(stored.size());
    if (!stored.empty()) {
        std::memcpy(bytes.data(), stored.data(), stored.size());
    }
    return bytes;
}

// A frame's bound counts whole blocks, and frames can hold far less than it:
// many blobs, each reserving megabytes and keeping a few bytes, would hold
// memory that the budget never saw (a huge page is touched whole). So slack of
// more than a block is given back, and what a blob keeps is what it is charged.
void keep_only_decoded(Bytes& bytes) {
    constexpr std::size_t BLOCK_SIZE = std::size_t{128} << 10;
    if (bytes.capacity() - bytes.size() > BLOCK_SIZE) {
        bytes.shrink_to_fit();
    }
}

std::expected<Bytes, PackageError> decode_payload(wire::Blob::Reader blob, wire::BlobCodec codec,
                                                  std::span<const std::uint8_t> stored, DecodedBudget& budget) {
    auto bytes = codec == wire::BlobCodec::RAW ? copy_raw(stored, budget)
                                               : decode_zstd_within(stored, blob.getUncompressedSize(), budget);
    if (bytes) {
        keep_only_decoded(*bytes);
        budget.charge(bytes->capacity());
    }
    return bytes;
}

bool digest_matches(capnp::Data::Reader stored, const Digest& digest) {
    return stored.size() == digest.size() && std::equal(digest.begin(), digest.end(), stored.begin());
}

}  // namespace

std::expected<void, PackageError> BlobStore::read_blobs(capnp::List<wire::Blob>::Reader blobs, Application& app,
                                                       std::uint64_t decoded_byte_budget) {
    return catching_capnp([&]() -> std::expected<void, PackageError> {
        DecodedBudget budget(decoded_byte_budget);
        app.blobs.reserve(blobs.size());
        app.blob_indices.reserve(blobs.size());
        for (wire::Blob::Reader blob : blobs) {
            const auto stored = view_of(blob.getData());
            const auto codec = read_codec(blob);
            if (!codec) {
                return std::unexpected(codec.error());
            }
            auto bytes = decode_payload(blob, *codec, stored, budget);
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
