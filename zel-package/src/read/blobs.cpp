// The blob step: each wire blob is decoded, hashed, checked against its
// stored digest and indexed, completely before the next. Decoding comes
// before the stored digest is read, so a broken payload is reported ahead of
// a malformed digest pointer.
//
// Every decoded byte is kept, and neither the declared sizes nor the frames'
// own sizes are trusted: run-length blocks let a 64 MiB message describe
// terabytes. So each reservation is checked against the read's memory budget
// before it is made, and a zstd payload is given the smaller of
// its declared size and what its frames can decode to at most.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "read/sections.hpp"
#include "support/payload_storage.hpp"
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

// Frames that cannot be sized fail to decode; the declared size, cut to the
// budget's room, lets the decoder name the fault, and running out of that
// room is the budget's fault.
std::expected<Bytes, PackageError> decode_unsized(std::span<const std::uint8_t> payload, std::uint64_t declared,
                                                  const MemoryBudget& budget) {
    const std::uint64_t reservation = std::min(declared, budget.remaining());
    auto bytes = decode_zstd(payload, reservation);
    if (!bytes && reservation < declared && is_output_too_small(bytes.error())) {
        return std::unexpected(budget.decoded_exceeded());
    }
    return bytes;
}

std::expected<Bytes, PackageError> decode_reserving(std::span<const std::uint8_t> payload, std::uint64_t reservation,
                                                    const MemoryBudget& budget) {
    if (auto admitted = budget.admit_decoded(reservation); !admitted) {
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
                                                      std::uint64_t declared, const MemoryBudget& budget) {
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

std::expected<Bytes, PackageError> copy_raw(std::span<const std::uint8_t> stored, const MemoryBudget& budget) {
    if (auto admitted = budget.admit_decoded(stored.size()); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    // An unfilled buffer: one memcpy writes every byte. (The
    // range constructor would construct byte by byte through the allocator.)
    Bytes bytes = PayloadStorage::unfilled();
    bytes.resize(stored.size());
    if (!stored.empty()) {
        std::memcpy(bytes.data(), stored.data(), stored.size());
    }
    return PayloadStorage::settled(std::move(bytes));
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
                                                  std::span<const std::uint8_t> stored, MemoryBudget& budget) {
    auto bytes = codec == wire::BlobCodec::RAW ? copy_raw(stored, budget)
                                               : decode_zstd_within(stored, blob.getUncompressedSize(), budget);
    if (bytes) {
        keep_only_decoded(*bytes);
        budget.charge(bytes->size());
    }
    return bytes;
}

bool digest_matches(capnp::Data::Reader stored, const Digest& digest) {
    return stored.size() == digest.size() && std::equal(digest.begin(), digest.end(), stored.begin());
}

}  // namespace

std::expected<void, PackageError> BlobStore::read_blobs(capnp::List<wire::Blob>::Reader blobs, Application& app,
                                                       MemoryBudget& budget) {
        if (auto charged = budget.charge_list<Blob>(blobs.size()); !charged) {
            return charged;
        }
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
}

}  // namespace detail
}  // namespace zel_package
