// Reading the blobs' fields ahead and decoding their payloads on several
// threads; see decode_ahead.hpp.

#include "read/decode_ahead.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include "support/capnp_guard.hpp"

namespace zel_package::detail {

// A failure ends the loop but keeps the fields already read, so the blob step can still report an
// earlier blob's failure first.
BlobLookahead read_blob_fields(capnp::List<wire::Blob>::Reader blobs) {
    BlobLookahead ahead;
    ahead.blobs.reserve(blobs.size());
    for (wire::Blob::Reader blob : blobs) {
        auto data = catching_capnp([&]() -> std::expected<capnp::Data::Reader, PackageError> { return blob.getData(); });
        if (!data) {
            ahead.error = std::move(data.error());
            // This blob is never appended, so the error falls due only once each listed blob has
            // passed its turn.
            ahead.error_before_decoding = true;
            break;
        }
        auto codec = read_codec(blob);
        const bool readable = codec.has_value();
        const std::uint64_t declared = readable && *codec == wire::BlobCodec::ZSTD ? blob.getUncompressedSize() : 0;
        ahead.blobs.push_back(BlobFields{view_of(*data), std::move(codec), declared, {}});
        if (!readable) {
            break;  // its turn ends the read before anything else is read
        }
        auto sha256 =
            catching_capnp([&]() -> std::expected<capnp::Data::Reader, PackageError> { return blob.getSha256(); });
        if (!sha256) {
            // The blob is already in the list, so its payload is decoded first and this error then
            // takes the place of its digest check.
            ahead.error = std::move(sha256.error());
            break;
        }
        ahead.blobs.back().sha256 = *sha256;
    }
    return ahead;
}

bool budget_cannot_refuse(const std::vector<BlobFields>& blobs, std::uint64_t limit) {
    std::uint64_t most = 0;
    for (const BlobFields& blob : blobs) {
        if (blob.codec) {
            const std::uint64_t reservation = *blob.codec == wire::BlobCodec::RAW ? blob.stored.size() : blob.declared;
            // `most` never exceeds `limit`, so the subtraction cannot wrap as a sum could: with
            // limit 100 and 70 taken, a reservation of 40 exceeds the remaining 30.
            if (reservation > limit - most) {
                return false;
            }
            most += reservation;
        }
    }
    return true;
}

std::vector<DecodedAhead> decode_ahead(const std::vector<BlobFields>& blobs, const MemoryBudget& budget,
                                       unsigned threads, const BlobMode& mode) {
    std::vector<DecodedAhead> decoded(blobs.size());
    std::atomic<std::size_t> next{0};
    // Lowest index known to have failed; `blobs.size()` stands for none.
    std::atomic<std::size_t> first_failure{blobs.size()};
    const auto work = [&] {
        LazyDecoder zstd;  // one context per thread
        // The shared counter gives each index to one thread, so the slots of `decoded` need no
        // lock.
        for (std::size_t i = next++; i < blobs.size(); i = next++) {
            if (!blobs[i].codec || i > first_failure.load()) {
                continue;
            }
            try {
                MemoryBudget ahead = budget.ahead_of_turn();
                DecodedAhead& out = decoded[i];
                out.blob = decode_payload(*blobs[i].codec, blobs[i].stored, blobs[i].declared, ahead, zstd, mode);
                if (!out.blob) {
                    // Lowers the minimum to `i`. A failed exchange reloads `seen`, and the loop
                    // stops once another thread has stored an index no higher: if 5 is stored, 2
                    // replaces it, but 7 does not.
                    for (std::size_t seen = first_failure.load(); i < seen && !first_failure.compare_exchange_weak(seen, i);) {
                    }
                    continue;  // decided in its turn
                }
                out.done = true;
            } catch (const std::exception&) {
                decoded[i] = DecodedAhead{};  // out of memory: decoded again in its turn
            }
        }
    };
    std::vector<std::jthread> helpers;
    // Counting starts at 1 because the calling thread works too: 8 threads and 3 blobs start 2
    // helpers.
    for (unsigned t = 1; t < threads && t < blobs.size(); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break;  // no thread to be had: fewer do the same work
        }
    }
    work();
    // The helpers use this frame's locals by reference, so they must end before `decoded` is
    // returned.
    helpers.clear();  // joins
    return decoded;
}

std::uint64_t declared_total(const std::vector<BlobFields>& blobs) {
    std::uint64_t total = 0;
    for (const BlobFields& blob : blobs) {
        const std::uint64_t size = blob.codec && *blob.codec == wire::BlobCodec::ZSTD ? blob.declared : blob.stored.size();
        // Saturates instead of wrapping, since declared sizes come from the message.
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
}

}  // namespace zel_package::detail
