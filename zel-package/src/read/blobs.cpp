// The blob step: each blob is decoded and hashed, its stored digest checked
// against the computed one, and its content indexed so that no two blobs are
// alike; the blobs are taken in package order and the first failure ends the
// step. Decoding comes before the stored digest is read, so a broken payload
// is reported ahead of a malformed digest pointer. One thread without
// progress reads each blob's fields in its turn; otherwise the fields are
// read ahead and, on several threads, the payloads decoded ahead
// (decode_ahead.hpp), with the same outcome.

#include "read/blobs.hpp"

#include "model/blob_rules.hpp"
#include "read/decode_ahead.hpp"
#include "read/payload.hpp"

namespace zel_package::detail {
namespace {

// Blobs whose bytes are not kept are recorded with empty bytes, and their
// decoded sizes apart.
void keep_blob(ModelVector<Blob>& blobs, DecodedBlob&& blob, const StoredBlob& storage, const BlobSettings& settings) {
    if (settings.decoded_sizes != nullptr) {
        settings.decoded_sizes->push_back(blob.size);
    }
    if (settings.stored != nullptr) {
        settings.stored->push_back(storage);
        settings.stored->back().digest = blob.digest;
        settings.stored->back().decoded_size = blob.size;
    }
    blob.held.keep();  // the model holds the bytes until the read ends
    blobs.push_back(Blob{blob.digest, std::move(blob.bytes)});
}

StoredBlob storage_of(wire::BlobCodec codec, std::span<const std::uint8_t> stored) {
    return StoredBlob{.codec = codec == wire::BlobCodec::ZSTD ? BlobCodec::Zstd : BlobCodec::Raw,
                      .stored_size = stored.size()};
}

// The blob step with the blobs' fields read first, and on several threads
// their payloads decoded ahead: see decode_ahead.hpp.
std::expected<void, PackageError> read_blobs_ahead(capnp::List<wire::Blob>::Reader wire_blobs,
                                                   ModelVector<Blob>& blobs, MemoryBudget& budget,
                                                   const BlobSettings& settings) {
    BlobLookahead ahead = read_blob_fields(wire_blobs);
    DecodeProgress progress(settings.progress, settings.progress ? declared_total(ahead.blobs) : 0);
    const BlobMode mode{settings.keep_bytes, progress.wanted() ? &progress : nullptr};
    std::vector<DecodedAhead> decoded;
    if (settings.threads > 1 && budget_cannot_refuse(ahead.blobs, budget.remaining())) {
        decoded = decode_ahead(ahead.blobs, budget, settings.threads, mode);
    }
    blobs.reserve(wire_blobs.size());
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
        keep_blob(blobs, std::move(*one), storage_of(*blob.codec, blob.stored), settings);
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
}  // namespace

std::expected<void, PackageError> read_blobs(capnp::List<wire::Blob>::Reader wire_blobs, ModelVector<Blob>& blobs,
                                             MemoryBudget& budget, const BlobSettings& settings) {
    if (auto charged = budget.charge_list<Blob>(wire_blobs.size()); !charged) {
        return charged;
    }
    if (settings.decoded_sizes != nullptr) {
        settings.decoded_sizes->clear();
        settings.decoded_sizes->reserve(wire_blobs.size());
    }
    if (settings.stored != nullptr) {
        settings.stored->clear();
        settings.stored->reserve(wire_blobs.size());
    }
    if ((settings.threads > 1 && wire_blobs.size() > 1) || settings.progress) {
        return read_blobs_ahead(wire_blobs, blobs, budget, settings);
    }
    blobs.reserve(wire_blobs.size());
    BlobIndex index;
    index.reserve(wire_blobs.size());
    LazyDecoder zstd;
    const BlobMode mode{settings.keep_bytes, nullptr};
    for (wire::Blob::Reader blob : wire_blobs) {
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
        keep_blob(blobs, std::move(*one), storage_of(*codec, stored), settings);
    }
    return {};
}

}  // namespace zel_package::detail
