// Decoding one payload; see payload.hpp.

#include "read/payload.hpp"

#include <algorithm>
#include <optional>

#include "support/sha256.hpp"

namespace zel_package::detail {
namespace {

// One decode into a reservation of `capacity` bytes, taken from the quota for
// as long as the buffer lives, and whether it failed for want of room,
// which is zstd's error code for a full output.
struct Attempt {
    std::expected<LeasedBytes, PackageError> bytes;
    bool out_of_room = false;
};

Attempt decode_into_reservation(LazyDecoder& zstd, std::span<const std::uint8_t> payload, std::uint64_t capacity,
                                const MemoryBudget& budget) {
    auto lease = budget.lease(capacity);
    if (!lease) {
        return {std::unexpected(std::move(lease.error()))};
    }
    auto bytes = reserve_output(capacity);
    if (!bytes) {
        return {std::unexpected(std::move(bytes.error()))};
    }
    auto decoder = zstd.get();
    if (!decoder) {
        return {std::unexpected(std::move(decoder.error()))};
    }
    if (auto decoded = (*decoder)->decode(payload, *bytes); !decoded) {
        return {std::unexpected(zstd_error(decoded.error())), decoded.error() == ZSTD_error_dstSize_tooSmall};
    }
    return {LeasedBytes{std::move(*bytes), std::move(*lease)}};
}

// Frames that cannot be sized fail to decode; the declared size, cut to the
// budget's room, lets the decoder name the fault, and running out of that
// room is the budget's fault.
std::expected<LeasedBytes, PackageError> decode_unsized(LazyDecoder& zstd, std::span<const std::uint8_t> payload,
                                                        std::uint64_t declared, const MemoryBudget& budget) {
    const std::uint64_t reservation = std::min(declared, budget.remaining());
    Attempt attempt = decode_into_reservation(zstd, payload, reservation, budget);
    if (attempt.out_of_room && reservation < declared) {
        return std::unexpected(budget.decoded_exceeded());
    }
    return std::move(attempt.bytes);
}

Attempt decode_reserving(LazyDecoder& zstd, std::span<const std::uint8_t> payload, std::uint64_t reservation,
                         const MemoryBudget& budget) {
    if (auto admitted = budget.admit_decoded(reservation); !admitted) {
        return {std::unexpected(std::move(admitted.error()))};
    }
    return decode_into_reservation(zstd, payload, reservation, budget);
}

// The frames' bound caps the reservation. A decoder stops only at its
// capacity, so a decode that fits the bound fits the declared size alike, and
// one that fails within it, for any reason but capacity, fails the same way
// with more. Frames whose blocks pass the format's size limit, which zstd
// 1.5.4 decodes all the same, outgrow their bound: they are decoded again
// with the declared size, as if there were no bound, and end as they would.
std::expected<LeasedBytes, PackageError> decode_zstd_within(LazyDecoder& zstd, std::span<const std::uint8_t> payload,
                                                            std::uint64_t declared, const MemoryBudget& budget) {
    const auto bound = decoded_size_bound(payload);
    if (!bound) {
        return decode_unsized(zstd, payload, declared, budget);
    }
    if (*bound >= declared) {
        return std::move(decode_reserving(zstd, payload, declared, budget).bytes);
    }
    Attempt attempt = decode_reserving(zstd, payload, *bound, budget);
    if (!attempt.out_of_room) {
        return std::move(attempt.bytes);
    }
    return std::move(decode_reserving(zstd, payload, declared, budget).bytes);
}

std::expected<LeasedBytes, PackageError> copy_raw(std::span<const std::uint8_t> stored, const MemoryBudget& budget) {
    if (auto admitted = budget.admit_decoded(stored.size()); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    auto lease = budget.lease(stored.size());
    if (!lease) {
        return std::unexpected(std::move(lease.error()));
    }
    return LeasedBytes{Bytes(stored, budget.allocator<std::uint8_t>()), std::move(*lease)};
}

// A frame without a content size is bounded by whole blocks of up to 128 KiB,
// and may hold far less: 100,000 such blobs of 8 bytes would each keep a
// 128 KiB reservation, gigabytes that the read never decoded. So every
// reservation gives back its unused space once its blob is decoded, and the
// budget is charged with the bytes kept. The copy this costs is at most what
// was decoded, and only frames without a content size leave room to give back.
void keep_only_decoded(LeasedBytes& decoded) {
    if (decoded.bytes.capacity() > decoded.bytes.size()) {
        decoded.bytes.shrink_to_fit();
        decoded.lease.shrink_to(decoded.bytes.size());
    }
}

// The full decode of a blob whose bytes are not kept: hashed, then dropped.
std::expected<DecodedBlob, PackageError> hash_whole(std::expected<LeasedBytes, PackageError> decoded) {
    if (!decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    return DecodedBlob{{}, decoded->bytes.size(), sha256(decoded->bytes)};
}

// A zstd payload hashed piece by piece, with the outcome of
// decode_zstd_within: the same admissions, in the same order, for the same
// sizes, and a decode that the stream decoder cannot decide (a failure other
// than a payload cut short, legacy frames, more than the first reservation)
// is made exactly as a read that keeps the bytes makes it, into a buffer that
// is then dropped. The stream holds what fits the first reservation (for
// frames that cannot be sized, decode_unsized's): a frame decodes to the same
// bytes in pieces as into one buffer that has room for them. So a payload
// that fails only at its end, cut short after frames of any size, is never
// held whole.
std::expected<DecodedBlob, PackageError> hash_zstd_within(LazyDecoder& zstd, std::span<const std::uint8_t> payload,
                                                          std::uint64_t declared, const MemoryBudget& budget,
                                                          DecodeProgress* progress) {
    const auto bound = decoded_size_bound(payload);
    std::uint64_t streamed = 0;
    const std::uint64_t reservation = bound ? std::min(*bound, declared) : std::min(declared, budget.remaining());
    std::optional<Bytes> reserved;
    if (bound) {
        if (auto admitted = budget.admit_decoded(reservation); !admitted) {
            return std::unexpected(std::move(admitted.error()));
        }
    } else {
        // A read that keeps the bytes reserves this much before it decodes
        // anything, and fails where it cannot: so does this one. It never
        // writes there, so the pages are never touched, and the quota, which
        // counts memory held, does not count them.
        auto reservation_made = reserve_output(reservation);
        if (!reservation_made) {
            return std::unexpected(std::move(reservation_made.error()));
        }
        reserved = std::move(*reservation_made);
    }
    auto decoder = zstd.get();
    if (!decoder) {
        return std::unexpected(std::move(decoder.error()));
    }
    Sha256 hash;
    auto size = (*decoder)->stream(payload, reservation, [&](std::span<const std::uint8_t> piece) {
        hash.update(piece.data(), piece.size());
        streamed += piece.size();
        if (progress != nullptr) {
            progress->add(piece.size());
        }
    });
    if (size) {
        return DecodedBlob{{}, *size, hash.finish()};
    }
    if (size.error() == ZstdDecoder::StreamEnd::CutShort) {
        return std::unexpected(zstd_error(ZSTD_error_srcSize_wrong));
    }
    reserved.reset();  // the whole decode makes its own
    auto whole = hash_whole(decode_zstd_within(zstd, payload, declared, budget));
    if (whole && progress != nullptr && whole->size > streamed) {
        progress->add(whole->size - streamed);  // what the stream had not counted
    }
    return whole;
}

std::expected<DecodedBlob, PackageError> hash_payload(wire::BlobCodec codec, std::span<const std::uint8_t> stored,
                                                      std::uint64_t declared, const MemoryBudget& budget,
                                                      LazyDecoder& zstd, DecodeProgress* progress) {
    if (codec == wire::BlobCodec::ZSTD) {
        return hash_zstd_within(zstd, stored, declared, budget, progress);
    }
    if (auto admitted = budget.admit_decoded(stored.size()); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    if (progress != nullptr) {
        progress->add(stored.size());
    }
    return DecodedBlob{{}, stored.size(), sha256(stored)};
}

std::expected<DecodedBlob, PackageError> keep_payload(wire::BlobCodec codec, std::span<const std::uint8_t> stored,
                                                      std::uint64_t declared, const MemoryBudget& budget,
                                                      LazyDecoder& zstd, DecodeProgress* progress) {
    auto decoded = codec == wire::BlobCodec::RAW ? copy_raw(stored, budget)
                                                 : decode_zstd_within(zstd, stored, declared, budget);
    if (!decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    keep_only_decoded(*decoded);
    if (progress != nullptr) {
        progress->add(decoded->bytes.size());
    }
    const Digest digest = sha256(decoded->bytes);
    const std::uint64_t size = decoded->bytes.size();
    return DecodedBlob{std::move(decoded->bytes), size, digest, std::move(decoded->lease)};
}

}  // namespace

std::expected<wire::BlobCodec, PackageError> read_codec(wire::Blob::Reader blob) {
    const wire::BlobCodec codec = blob.getCodec();
    const auto value = static_cast<std::uint16_t>(codec);
    if (codec != wire::BlobCodec::RAW && codec != wire::BlobCodec::ZSTD) {
        return std::unexpected(PackageError::SchemaEnum{value});
    }
    return codec;
}

std::expected<DecodedBlob, PackageError> decode_payload(wire::BlobCodec codec, std::span<const std::uint8_t> stored,
                                                        std::uint64_t declared, MemoryBudget& budget,
                                                        LazyDecoder& zstd, const BlobMode& mode) {
    auto blob = mode.keep_bytes ? keep_payload(codec, stored, declared, budget, zstd, mode.progress)
                                : hash_payload(codec, stored, declared, budget, zstd, mode.progress);
    if (blob) {
        budget.charge(blob->size);
    }
    return blob;
}

}  // namespace zel_package::detail
