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
#include <atomic>
#include <exception>
#include <thread>
#include <vector>
#include <cstring>
#include <optional>

#include "read/blob_rules.hpp"
#include "read/sections.hpp"
#include "wire/capnp_guard.hpp"
#include "support/sha256.hpp"
#include "codec/zstd_decoder.hpp"

namespace zel_package {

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

// The zstd decoder of a read, made at its first zstd blob and kept for the
// rest: setting one up costs more than decoding a small frame.
class LazyDecoder {
public:
    [[nodiscard]] std::expected<ZstdDecoder*, PackageError> get() {
        if (!decoder_) {
            auto created = ZstdDecoder::create();
            if (!created) {
                return std::unexpected(zstd_error(created.error()));
            }
            decoder_.emplace(std::move(*created));
        }
        return &*decoder_;
    }

private:
    std::optional<ZstdDecoder> decoder_;
};

// One decode into a reservation of `capacity` bytes, and whether it failed
// for want of room, which is zstd's error code for a full output.
struct Attempt {
    std::expected<Bytes, PackageError> bytes;
    bool out_of_room = false;
};

Attempt decode_into_reservation(LazyDecoder& zstd, std::span<const std::uint8_t> payload, std::uint64_t capacity) {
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
    return {std::move(*bytes)};
}

// Frames that cannot be sized fail to decode; the declared size, cut to the
// budget's room, lets the decoder name the fault, and running out of that
// room is the budget's fault.
std::expected<Bytes, PackageError> decode_unsized(LazyDecoder& zstd, std::span<const std::uint8_t> payload,
                                                  std::uint64_t declared, const MemoryBudget& budget) {
    const std::uint64_t reservation = std::min(declared, budget.remaining());
    Attempt attempt = decode_into_reservation(zstd, payload, reservation);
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
    return decode_into_reservation(zstd, payload, reservation);
}

// The frames' bound caps the reservation. A decoder stops only at its
// capacity, so a decode that fits the bound fits the declared size alike, and
// one that fails within it, for any reason but capacity, fails the same way
// with more. Frames whose blocks pass the format's size limit, which zstd
// 1.5.4 decodes all the same, outgrow their bound: they are decoded again
// with the declared size, as if there were no bound, and end as they would.
std::expected<Bytes, PackageError> decode_zstd_within(LazyDecoder& zstd, std::span<const std::uint8_t> payload,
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

std::expected<Bytes, PackageError> copy_raw(std::span<const std::uint8_t> stored, const MemoryBudget& budget) {
    if (auto admitted = budget.admit_decoded(stored.size()); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    return Bytes(stored);
}

// A frame without a content size is bounded by whole blocks of up to 128 KiB,
// and may hold far less: 100,000 such blobs of 8 bytes would each keep a
// 128 KiB reservation, gigabytes that the read never decoded. So every
// reservation gives back its unused space once its blob is decoded, and the
// budget is charged with the bytes kept. The copy this costs is at most what
// was decoded, and only frames without a content size leave room to give back.
void keep_only_decoded(Bytes& bytes) {
    if (bytes.capacity() > bytes.size()) {
        bytes.shrink_to_fit();
    }
}

// What decoding blobs feeds: how many bytes have come out, on every thread.
// The read's callback is called from the thread that made it only, and only
// when its figure has moved by a 1/1024th of the total, or at the end.
class DecodeProgress {
public:
    DecodeProgress(const ReadProgress& callback, std::uint64_t total)
        : callback_(callback ? &callback : nullptr), total_(total), owner_(std::this_thread::get_id()) {}

    [[nodiscard]] bool wanted() const noexcept { return callback_ != nullptr; }

    void add(std::uint64_t bytes) {
        if (callback_ == nullptr) {
            return;
        }
        done_.fetch_add(bytes, std::memory_order_relaxed);
        if (std::this_thread::get_id() == owner_) {
            report(false);
        }
    }

    /// Reports the figure now, at the end: all of the total when `finished`.
    void report(bool finished) {
        if (callback_ == nullptr) {
            return;
        }
        const std::uint64_t done = finished ? total_ : std::min(done_.load(std::memory_order_relaxed), total_);
        if (finished || done - reported_ >= std::max<std::uint64_t>(total_ / 1024, 1)) {
            reported_ = done;
            (*callback_)(done, total_);
        }
    }

private:
    const ReadProgress* callback_;
    std::uint64_t total_;
    std::thread::id owner_;
    std::atomic<std::uint64_t> done_{0};
    std::uint64_t reported_ = 0;
};

// How one read takes its blobs: whether it keeps their bytes, and where
// decoding is reported.
struct BlobMode {
    bool keep_bytes = true;
    DecodeProgress* progress = nullptr;
};

// The full decode of a blob whose bytes are not kept: hashed, then dropped.
std::expected<DecodedBlob, PackageError> hash_whole(std::expected<Bytes, PackageError> bytes) {
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return DecodedBlob{{}, bytes->size(), sha256(*bytes)};
}

// A zstd payload hashed piece by piece, with the outcome of
// decode_zstd_within: the same admissions, in the same order, for the same
// sizes, and a decode that the stream decoder cannot decide (a failure,
// legacy frames, more than the first reservation) is made exactly as a read
// that keeps the bytes makes it, into a buffer that is then dropped. The
// stream holds what fits the first reservation: a frame decodes to the same
// bytes in pieces as into one buffer that has room for them.
std::expected<DecodedBlob, PackageError> hash_zstd_within(LazyDecoder& zstd, std::span<const std::uint8_t> payload,
                                                          std::uint64_t declared, const MemoryBudget& budget,
                                                          DecodeProgress* progress) {
    const auto bound = decoded_size_bound(payload);
    std::uint64_t streamed = 0;
    if (bound) {
        const std::uint64_t reservation = std::min(*bound, declared);
        if (auto admitted = budget.admit_decoded(reservation); !admitted) {
            return std::unexpected(std::move(admitted.error()));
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
    }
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
    auto bytes = codec == wire::BlobCodec::RAW ? copy_raw(stored, budget)
                                               : decode_zstd_within(zstd, stored, declared, budget);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    keep_only_decoded(*bytes);
    if (progress != nullptr) {
        progress->add(bytes->size());
    }
    const Digest digest = sha256(*bytes);
    const std::uint64_t size = bytes->size();
    return DecodedBlob{std::move(*bytes), size, digest};
}

// Decodes and hashes one payload; the budget is charged with the decoded
// size, which is what a read that keeps the bytes keeps.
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

// Reading with more than one thread. Only the calling thread reads the
// message: first the fields of every blob, in the order and as far as a
// one-thread read takes them (a malformed pointer ends the look-ahead and is
// kept for its turn); then the payloads are decoded and hashed on all
// threads; then each blob is taken in package order exactly as one thread
// takes it, so the first failing blob, duplicates in package order and the
// budget's refusals come out the same.
//
// A payload decoded ahead of its turn reserves what it would have reserved in
// its turn only while the budget cannot refuse anything: that is when the
// most that all blobs may reserve (a raw blob its stored size, a zstd blob
// its declared size) fits in it. Otherwise, or where decoding ahead ran out
// of memory, blobs are decoded in their turn.

// One blob's fields, as its turn reads them.
struct BlobFields {
    std::span<const std::uint8_t> stored;
    std::expected<wire::BlobCodec, PackageError> codec;
    std::uint64_t declared = 0;
    capnp::Data::Reader sha256;
};

// The look-ahead: the fields read, and the error that ended it, if any, with
// whether it comes before or after decoding the last blob read.
struct BlobLookahead {
    std::vector<BlobFields> blobs;
    std::optional<PackageError> error;
    bool error_before_decoding = false;
};

BlobLookahead read_blob_fields(capnp::List<wire::Blob>::Reader blobs) {
    BlobLookahead ahead;
    ahead.blobs.reserve(blobs.size());
    for (wire::Blob::Reader blob : blobs) {
        auto data = catching_capnp([&]() -> std::expected<capnp::Data::Reader, PackageError> { return blob.getData(); });
        if (!data) {
            ahead.error = std::move(data.error());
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
            if (reservation > limit - most) {
                return false;
            }
            most += reservation;
        }
    }
    return true;
}

// A payload decoded and hashed ahead of its turn; `done` is false where it was
// not decoded (an earlier blob failed) or ran out of memory.
struct DecodedAhead {
    bool done = false;
    std::expected<DecodedBlob, PackageError> blob = std::unexpected(PackageError::Io{""});
};

std::vector<DecodedAhead> decode_ahead(const std::vector<BlobFields>& blobs, std::uint64_t limit, unsigned threads,
                                       const BlobMode& mode) {
    std::vector<DecodedAhead> decoded(blobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{blobs.size()};
    const auto work = [&] {
        LazyDecoder zstd;  // one context per thread
        for (std::size_t i = next++; i < blobs.size(); i = next++) {
            if (!blobs[i].codec || i > first_failure.load()) {
                continue;
            }
            try {
                MemoryBudget budget(limit);
                DecodedAhead& out = decoded[i];
                out.blob = decode_payload(*blobs[i].codec, blobs[i].stored, blobs[i].declared, budget, zstd, mode);
                if (!out.blob) {
                    for (std::size_t seen = first_failure.load(); i < seen && !first_failure.compare_exchange_weak(seen, i);) {
                    }
                }
                out.done = true;
            } catch (const std::exception&) {
                decoded[i] = DecodedAhead{};  // out of memory: decoded again in its turn
            }
        }
    };
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads && t < blobs.size(); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break;  // no thread to be had: fewer do the same work
        }
    }
    work();
    helpers.clear();  // joins
    return decoded;
}

// What the blobs declare they decode to, for the progress of decoding.
std::uint64_t declared_total(const std::vector<BlobFields>& blobs) {
    std::uint64_t total = 0;
    for (const BlobFields& blob : blobs) {
        const std::uint64_t size = blob.codec && *blob.codec == wire::BlobCodec::ZSTD ? blob.declared : blob.stored.size();
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
}

}  // namespace

// Blobs whose bytes are not kept are recorded with empty bytes, and their
// decoded sizes apart.
void BlobStore::keep_blob(Application& app, DecodedBlob&& blob, const StoredBlob& storage,
                          const BlobSettings& settings) {
    if (settings.decoded_sizes != nullptr) {
        settings.decoded_sizes->push_back(blob.size);
    }
    if (settings.stored != nullptr) {
        settings.stored->push_back(storage);
        settings.stored->back().digest = blob.digest;
        settings.stored->back().decoded_size = blob.size;
    }
    app.blobs.push_back(Blob{blob.digest, std::move(blob.bytes)});
}

namespace {

StoredBlob storage_of(wire::BlobCodec codec, std::span<const std::uint8_t> stored) {
    return StoredBlob{.codec = codec == wire::BlobCodec::ZSTD ? BlobCodec::Zstd : BlobCodec::Raw,
                      .stored_size = stored.size()};
}

}  // namespace

std::expected<void, PackageError> BlobStore::read_blobs_ahead(capnp::List<wire::Blob>::Reader wire_blobs,
                                                             Application& app, MemoryBudget& budget,
                                                             const BlobSettings& settings) {
    BlobLookahead ahead = read_blob_fields(wire_blobs);
    DecodeProgress progress(settings.progress, settings.progress ? declared_total(ahead.blobs) : 0);
    const BlobMode mode{settings.keep_bytes, progress.wanted() ? &progress : nullptr};
    std::vector<DecodedAhead> decoded;
    if (settings.threads > 1 && budget_cannot_refuse(ahead.blobs, budget.remaining())) {
        decoded = decode_ahead(ahead.blobs, budget.remaining(), settings.threads, mode);
    }
    app.blobs.reserve(wire_blobs.size());
    BlobIndex index;
    index.reserve(wire_blobs.size());
    LazyDecoder zstd;
    for (std::size_t i = 0; i < ahead.blobs.size(); ++i) {
        const BlobFields& blob = ahead.blobs[i];
        if (!blob.codec) {
            return std::unexpected(blob.codec.error());
        }
        std::expected<DecodedBlob, PackageError> one = std::unexpected(PackageError::Io{""});
        if (i < decoded.size() && decoded[i].done) {
            one = std::move(decoded[i].blob);
            if (one) {
                budget.charge(one->size);
            }
        } else {
            decoded.clear();  // from here on, each blob in its turn
            one = decode_payload(*blob.codec, blob.stored, blob.declared, budget, zstd, mode);
        }
        progress.report(false);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        const bool digest_unread = i + 1 == ahead.blobs.size() && ahead.error && !ahead.error_before_decoding;
        if (digest_unread) {
            return std::unexpected(std::move(*ahead.error));
        }
        if (auto checked = check_blob_digest(view_of(blob.sha256), one->digest); !checked) {
            return checked;
        }
        if (auto indexed = index_blob(index, one->digest); !indexed) {
            return indexed;
        }
        keep_blob(app, std::move(*one), storage_of(*blob.codec, blob.stored), settings);
    }
    if (ahead.error) {
        return std::unexpected(std::move(*ahead.error));  // the data pointer of the blob after the last one read
    }
    progress.report(true);
    return {};
}

// One thread without progress reads each blob's fields in its turn; the
// look-ahead, which reads them all first, gives the same outcome and tells
// the total that progress needs.
std::expected<void, PackageError> BlobStore::read_blobs(capnp::List<wire::Blob>::Reader blobs, Application& app,
                                                       MemoryBudget& budget, const BlobSettings& settings) {
    if (auto charged = budget.charge_list<Blob>(blobs.size()); !charged) {
        return charged;
    }
    if (settings.decoded_sizes != nullptr) {
        settings.decoded_sizes->clear();
        settings.decoded_sizes->reserve(blobs.size());
    }
    if (settings.stored != nullptr) {
        settings.stored->clear();
        settings.stored->reserve(blobs.size());
    }
    if ((settings.threads > 1 && blobs.size() > 1) || settings.progress) {
        return read_blobs_ahead(blobs, app, budget, settings);
    }
    app.blobs.reserve(blobs.size());
    BlobIndex index;
    index.reserve(blobs.size());
    LazyDecoder zstd;
    const BlobMode mode{settings.keep_bytes, nullptr};
    for (wire::Blob::Reader blob : blobs) {
        const auto stored = view_of(blob.getData());
        const auto codec = read_codec(blob);
        if (!codec) {
            return std::unexpected(codec.error());
        }
        const std::uint64_t declared = *codec == wire::BlobCodec::ZSTD ? blob.getUncompressedSize() : 0;
        auto one = decode_payload(*codec, stored, declared, budget, zstd, mode);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        if (auto checked = check_blob_digest(view_of(blob.getSha256()), one->digest); !checked) {
            return checked;
        }
        if (auto indexed = index_blob(index, one->digest); !indexed) {
            return indexed;
        }
        keep_blob(app, std::move(*one), storage_of(*codec, stored), settings);
    }
    return {};
}

}  // namespace detail
}  // namespace zel_package
