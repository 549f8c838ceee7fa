// Payload encoding: raw as it is, or one zstd frame per blob; the auto policy
// keeps the frame only where it is smaller than the blob.

#include "write/encode_blobs.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

namespace zel_package::detail {
namespace {

// Ties the context's release to scope exit, so the error return in the middle of the loop in
// `encode_blobs` frees it as well.
struct CContextDeleter {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CContextDeleter>;

std::expected<std::vector<std::uint8_t>, PackageError> compress(ZSTD_CCtx* context, const Bytes& bytes, int level) {
    // The bound is zstd's worst case for one frame of this input, so the single pass below has
    // room even for bytes that do not compress.
    std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
    const std::size_t size = ZSTD_compressCCtx(context, out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(size) != 0U) {
        return std::unexpected(PackageError::Io{ZSTD_getErrorName(size)});
    }
    out.resize(size);
    // The encoded payloads are held together until the message is built, so the slack of each
    // bound would add up across blobs.
    out.shrink_to_fit();
    return out;
}

// The policy for blob `index`: its own codec where the options give one.
CodecPolicy codec_of(std::size_t index, const WriteOptions& options) {
    // An index past the end of `blob_codecs`, or an entry without a value, falls back to the
    // common policy, so the list may be shorter than the blobs. An entry gives Zstd or Raw, not
    // Auto: a blob with its own Zstd keeps its frame even where that is larger.
    if (index < options.blob_codecs.size() && options.blob_codecs[index]) {
        return *options.blob_codecs[index] == BlobCodec::Zstd ? CodecPolicy::Zstd : CodecPolicy::Raw;
    }
    return options.codec;
}

// `context` may be null for Raw, which returns before using it; the other policies need a live
// one.
std::expected<EncodedBlob, PackageError> encode_blob(ZSTD_CCtx* context, const Blob& blob, CodecPolicy codec,
                                                     const WriteOptions& options) {
    if (codec == CodecPolicy::Raw) {
        // The default value means RAW with no bytes: the message fill then takes the payload from
        // the blob itself, without a copy here.
        return EncodedBlob{};
    }
    auto compressed = compress(context, blob.bytes, options.level);
    if (!compressed) {
        return std::unexpected(std::move(compressed.error()));
    }
    // A tie goes to raw: 100 bytes that compress to 100 are stored as they are, while 99 keeps the
    // frame. An empty blob is therefore raw under Auto.
    if (codec == CodecPolicy::Auto && compressed->size() >= blob.bytes.size()) {
        return EncodedBlob{};
    }
    return EncodedBlob{wire::BlobCodec::ZSTD, std::move(*compressed)};
}

}  // namespace

std::expected<std::vector<EncodedBlob>, PackageError> encode_blobs(std::span<const Blob> blobs,
                                                                   const WriteOptions& options) {
    if (options.level < MIN_ZSTD_LEVEL || options.level > std::min(MAX_ZSTD_LEVEL, ZSTD_maxCLevel())) {
        return std::unexpected(invalid(fmt::format("zstd level {} is outside {}..{}", options.level, MIN_ZSTD_LEVEL,
                                                   MAX_ZSTD_LEVEL)));
    }
    CompressionContext context;
    std::vector<EncodedBlob> encoded;
    encoded.reserve(blobs.size());
    std::uint64_t total = 0;
    // Progress is measured in uncompressed bytes, so the total is known before the first blob is
    // encoded and the last call reports `done == total`.
    for (const Blob& blob : blobs) {
        total += blob.bytes.size();
    }
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const Blob& blob = blobs[i];
        const CodecPolicy codec = codec_of(i, options);
        // Made at the first blob that needs it and reused for the later ones; a package of raw
        // blobs never allocates one.
        if (codec != CodecPolicy::Raw && !context) {
            context.reset(ZSTD_createCCtx());
            if (!context) {
                throw std::bad_alloc();
            }
        }
        auto one = encode_blob(context.get(), blob, codec, options);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        encoded.push_back(std::move(*one));
        done += blob.bytes.size();
        if (options.progress) {
            options.progress(done, total);
        }
    }
    return encoded;
}

}  // namespace zel_package::detail
