// The package writer. Steps, in order:
//   1. with validation on, the checks the reader makes, in the reader's order:
//      texts are UTF-8, blob digests match their bytes and are unique, then
//      Application::validate;
//   2. each blob's payload is encoded under the codec policy;
//   3. the message is built in one segment, sized from an upper bound of the
//      words it needs, and framed.
// With validation off, blobs are written with the digests the model gives, so
// that a test can make a package whose digests are wrong.

#include "zel_package/writer.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kj/io.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "application.capnp.h"
#include "wire/capnp_guard.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "wire/wire_records.hpp"

namespace zel_package {
namespace {

using detail::fill_bindings;
using detail::fill_config_writes;
using detail::fill_entry_points;
using detail::fill_host_exchange;
using detail::fill_tiles;
using detail::list_size;
using detail::text_of;

using Outcome = std::expected<void, PackageError>;

Outcome fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

// ---------------------------------------------------------------------------
// Step 1: what the reader would refuse.

Outcome check_bindings_text(const std::vector<Binding>& bindings) {
    for (const Binding& binding : bindings) {
        if (auto name = detail::check_utf8(binding.name); !name) {
            return name;
        }
        if (auto dtype = detail::check_utf8(binding.dtype); !dtype) {
            return dtype;
        }
    }
    return {};
}

Outcome check_blobs(const std::vector<Blob>& blobs) {
    std::unordered_set<Digest, detail::DigestHash> seen;
    seen.reserve(blobs.size());
    for (const Blob& blob : blobs) {
        if (detail::sha256(blob.bytes) != blob.digest) {
            return fail("blob digest mismatch");
        }
        if (!seen.insert(blob.digest).second) {
            return fail("duplicate package blob digest");
        }
    }
    return {};
}

Outcome check_named_texts(const Application& app) {
    for (const auto* bindings : {&app.inputs, &app.outputs, &app.weights}) {
        if (auto checked = check_bindings_text(*bindings); !checked) {
            return checked;
        }
    }
    for (const HostCall& call : app.host_exchange.calls) {
        if (auto checked = detail::check_utf8(call.name); !checked) {
            return checked;
        }
    }
    for (const EntryPoint& entry : app.entry_points) {
        if (auto checked = detail::check_utf8(entry.name); !checked) {
            return checked;
        }
    }
    return {};
}

Outcome check_readable(const Application& app) {
    if (auto checked = detail::check_utf8(app.compiler_version); !checked) {
        return checked;
    }
    if (auto checked = check_blobs(app.blobs); !checked) {
        return checked;
    }
    if (auto checked = check_named_texts(app); !checked) {
        return checked;
    }
    return app.validate();
}

// A segment's blob index is 32 bits on the wire; a larger one cannot be
// written at all, validation or not.
Outcome check_blob_indices(const Application& app) {
    for (const TileImage& tile : app.tiles) {
        for (const Segment& segment : tile.segments) {
            if (segment.blob > std::numeric_limits<std::uint32_t>::max()) {
                return fail(fmt::format("segment blob index {} on tile {} does not fit in 32 bits", segment.blob,
                                        tile.physical_tile));
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Step 2: payload encoding.

/// A blob's payload as it will be stored: compressed bytes, or none for raw.
struct EncodedBlob {
    wire::BlobCodec codec = wire::BlobCodec::RAW;
    std::vector<std::uint8_t> compressed;
};

struct CContextDeleter {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CContextDeleter>;

std::expected<std::vector<std::uint8_t>, PackageError> compress(ZSTD_CCtx* context, const Bytes& bytes, int level) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
    const std::size_t size = ZSTD_compressCCtx(context, out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(size) != 0U) {
        return std::unexpected(PackageError::Io{ZSTD_getErrorName(size)});
    }
    out.resize(size);
    out.shrink_to_fit();
    return out;
}

std::expected<EncodedBlob, PackageError> encode_blob(ZSTD_CCtx* context, const Blob& blob,
                                                     const WriteOptions& options) {
    if (options.codec == CodecPolicy::Raw) {
        return EncodedBlob{};
    }
    auto compressed = compress(context, blob.bytes, options.level);
    if (!compressed) {
        return std::unexpected(std::move(compressed.error()));
    }
    if (options.codec == CodecPolicy::Auto && compressed->size() >= blob.bytes.size()) {
        return EncodedBlob{};
    }
    return EncodedBlob{wire::BlobCodec::ZSTD, std::move(*compressed)};
}

std::expected<std::vector<EncodedBlob>, PackageError> encode_blobs(const std::vector<Blob>& blobs,
                                                                   const WriteOptions& options) {
    if (options.level < MIN_ZSTD_LEVEL || options.level > std::min(MAX_ZSTD_LEVEL, ZSTD_maxCLevel())) {
        return std::unexpected(invalid(fmt::format("zstd level {} is outside {}..{}", options.level, MIN_ZSTD_LEVEL,
                                                   MAX_ZSTD_LEVEL)));
    }
    CompressionContext context;
    if (options.codec != CodecPolicy::Raw) {
        context.reset(ZSTD_createCCtx());
        if (!context) {
            throw std::bad_alloc();
        }
    }
    std::vector<EncodedBlob> encoded;
    encoded.reserve(blobs.size());
    for (const Blob& blob : blobs) {
        auto one = encode_blob(context.get(), blob, options);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        encoded.push_back(std::move(*one));
    }
    return encoded;
}

// ---------------------------------------------------------------------------
// Step 3: the message.

// Upper bounds, in words, of what each part of the message takes. A struct
// list always carries a tag word; texts and data are rounded up generously.
template <class Struct>
constexpr std::uint64_t struct_words() {
    return std::uint64_t{Struct::_capnpPrivate::dataWordSize} + Struct::_capnpPrivate::pointerCount;
}
template <class Struct>
constexpr std::uint64_t struct_list_words(std::size_t count) {
    return 1 + count * struct_words<Struct>();
}
constexpr std::uint64_t byte_words(std::size_t bytes) { return bytes / 8 + 1; }

std::uint64_t binding_words(const std::vector<Binding>& bindings) {
    std::uint64_t words = struct_list_words<wire::Binding>(bindings.size());
    for (const Binding& binding : bindings) {
        words += byte_words(binding.name.size()) + byte_words(binding.dtype.size()) +
                 byte_words(binding.shape.size() * 4) + struct_list_words<wire::RegionSlice>(binding.slices.size());
    }
    return words;
}

std::uint64_t host_exchange_words(const HostExchange& exchange) {
    std::uint64_t words = struct_words<wire::HostExchange>() + struct_list_words<wire::HostPage>(exchange.pages.size()) +
                          byte_words(exchange.attach_order.size() * 4) +
                          struct_list_words<wire::HostCall>(exchange.calls.size());
    for (const HostCall& call : exchange.calls) {
        words += byte_words(call.name.size()) + struct_list_words<wire::HostSlice>(call.inputs.size()) +
                 struct_list_words<wire::HostSlice>(call.outputs.size());
    }
    return words;
}

std::uint64_t message_words(const Application& app, const std::vector<EncodedBlob>& encoded) {
    std::uint64_t words = 1 + struct_words<wire::Application>() + byte_words(app.compiler_version.size()) +
                          byte_words(TARGET.size()) + byte_words(sizeof(Digest));
    words += struct_list_words<wire::Blob>(app.blobs.size());
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
        const std::size_t stored =
            encoded[i].codec == wire::BlobCodec::RAW ? app.blobs[i].bytes.size() : encoded[i].compressed.size();
        words += byte_words(sizeof(Digest)) + byte_words(stored);
    }
    words += struct_list_words<wire::TileImage>(app.tiles.size());
    for (const TileImage& tile : app.tiles) {
        words += struct_list_words<wire::Segment>(tile.segments.size());
    }
    words += binding_words(app.inputs) + binding_words(app.outputs) + binding_words(app.weights);
    words += host_exchange_words(app.host_exchange);
    words += struct_list_words<wire::EntryPoint>(app.entry_points.size());
    for (const EntryPoint& entry : app.entry_points) {
        words += byte_words(entry.name.size());
    }
    return words + struct_list_words<wire::DeviceConfigWrite>(app.device_config_writes.size());
}

void fill_blobs(capnp::List<wire::Blob>::Builder out, const std::vector<Blob>& blobs,
                const std::vector<EncodedBlob>& encoded) {
    for (unsigned i = 0; i < out.size(); ++i) {
        const Blob& blob = blobs[i];
        out[i].setSha256({blob.digest.data(), blob.digest.size()});
        out[i].setUncompressedSize(blob.bytes.size());
        out[i].setCodec(encoded[i].codec);
        if (encoded[i].codec == wire::BlobCodec::RAW) {
            out[i].setData({blob.bytes.data(), blob.bytes.size()});
        } else {
            out[i].setData({encoded[i].compressed.data(), encoded[i].compressed.size()});
        }
    }
}

void fill_application(wire::Application::Builder root, const Application& app,
                      const std::vector<EncodedBlob>& encoded) {
    root.setSchemaVersion(SCHEMA_VERSION);
    root.setCompilerVersion(text_of(app.compiler_version));
    root.setTarget(text_of(TARGET));
    root.setTileMemoryBase(TILE_MEMORY_BASE);
    root.setTileMemorySize(TILE_MEMORY_SIZE);
    fill_blobs(root.initBlobs(list_size(app.blobs.size())), app.blobs, encoded);
    fill_tiles(root.initTiles(list_size(app.tiles.size())), app.tiles);
    fill_bindings(root.initInputs(list_size(app.inputs.size())), app.inputs);
    fill_bindings(root.initOutputs(list_size(app.outputs.size())), app.outputs);
    fill_bindings(root.initWeights(list_size(app.weights.size())), app.weights);
    fill_host_exchange(root.initHostExchange(), app.host_exchange);
    fill_entry_points(root.initEntryPoints(list_size(app.entry_points.size())), app.entry_points);
    const Digest digest = app.build_digest();
    root.setBuildDigest({digest.data(), digest.size()});
    fill_config_writes(root.initDeviceConfigWrites(list_size(app.device_config_writes.size())),
                       app.device_config_writes);
}

// Reading a message charges the traversal limit with every word of it, and
// a read that would leave nothing of the limit fails: the largest message
// that reads is one word below the limit.
constexpr std::uint64_t MAX_MESSAGE_WORDS = TRAVERSAL_LIMIT_WORDS - 1;

Outcome check_message_size(capnp::MessageBuilder& message) {
    std::uint64_t words = 0;
    for (const auto segment : message.getSegmentsForOutput()) {
        words += segment.size();
    }
    if (words > MAX_MESSAGE_WORDS) {
        return std::unexpected(PackageError::Capnp{
            PackageError::Capnp::Kind::Failed,
            fmt::format("message is too large: {} words, the largest that can be read is {} words", words,
                        MAX_MESSAGE_WORDS)});
    }
    return {};
}

std::vector<std::byte> frame(capnp::MessageBuilder& message) {
    std::vector<std::byte> out(capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word));
    kj::ArrayOutputStream stream(kj::arrayPtr(reinterpret_cast<kj::byte*>(out.data()), out.size()));
    capnp::writeMessage(stream, message);
    return out;
}

// The first segment is what the message will need, so it stays one segment;
// capnp cannot make a single segment larger than 2^29 words anyway.
capnp::uint first_segment_words(const Application& app, const std::vector<EncodedBlob>& encoded) {
    constexpr std::uint64_t MAX_SEGMENT_WORDS = (std::uint64_t{1} << 29) - 1;
    return static_cast<capnp::uint>(std::min(message_words(app, encoded), MAX_SEGMENT_WORDS));
}

std::expected<std::vector<std::byte>, PackageError> build_message(const Application& app,
                                                                  const std::vector<EncodedBlob>& encoded,
                                                                  bool validate) {
    return detail::catching_capnp([&]() -> std::expected<std::vector<std::byte>, PackageError> {
        capnp::MallocMessageBuilder message(first_segment_words(app, encoded));
        fill_application(message.initRoot<wire::Application>(), app, encoded);
        if (validate) {
            if (auto checked = check_message_size(message); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
        }
        return frame(message);
    });
}

// ---------------------------------------------------------------------------
// Files.

PackageError file_error(std::string_view what, const std::filesystem::path& path, int error) {
    return PackageError::Io{fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error))};
}

class TemporaryFile {
public:
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    /// Creates a new file next to `target`, under a name no other writer uses.
    [[nodiscard]] static std::expected<std::unique_ptr<TemporaryFile>, PackageError> create_beside(
        const std::filesystem::path& target) {
        static std::atomic<unsigned> counter{0};
        const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto name = fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++);
            std::filesystem::path path = directory / name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                return std::unique_ptr<TemporaryFile>(new TemporaryFile(fd, std::move(path)));
            }
            if (errno != EEXIST) {
                return std::unexpected(file_error("create a file beside", target, errno));
            }
        }
        return std::unexpected(file_error("create a file beside", target, EEXIST));
    }

    [[nodiscard]] Outcome write_all(std::span<const std::byte> bytes, const std::filesystem::path& target) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return std::unexpected(file_error("write", target, errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    /// Makes the content durable and gives the file the name `target`.
    [[nodiscard]] Outcome commit(const std::filesystem::path& target) {
        if (::fsync(fd_) != 0) {
            return std::unexpected(file_error("write", target, errno));
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return std::unexpected(file_error("write", target, errno));
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return std::unexpected(file_error("rename a file to", target, errno));
        }
        path_.clear();
        return {};
    }

private:
    TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace

Blob make_blob(Bytes bytes) {
    const Digest digest = detail::sha256(bytes);
    return Blob{digest, std::move(bytes)};
}

std::expected<std::vector<std::byte>, PackageError> write_package(const Application& app,
                                                                  const WriteOptions& options) {
    if (auto representable = check_blob_indices(app); !representable) {
        return std::unexpected(std::move(representable.error()));
    }
    if (options.validate) {
        if (auto readable = check_readable(app); !readable) {
            return std::unexpected(std::move(readable.error()));
        }
    }
    auto encoded = encode_blobs(app.blobs, options);
    if (!encoded) {
        return std::unexpected(std::move(encoded.error()));
    }
    return build_message(app, *encoded, options.validate);
}

std::expected<void, PackageError> write_package_file(const Application& app, const std::filesystem::path& path,
                                                     const WriteOptions& options) {
    auto bytes = write_package(app, options);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto file = TemporaryFile::create_beside(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = (*file)->write_all(*bytes, path); !written) {
        return written;
    }
    return (*file)->commit(path);
}

}  // namespace zel_package
