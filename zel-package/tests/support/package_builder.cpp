/*
 * Turns a PackageSpec into the bytes of a Cap'n Proto message and reads such bytes back under
 * several sets of options. fill_application writes the sections from the spec and takes the build
 * digest from expected_application, which also gives the model a test can compare a read with.
 * frame then flattens the message; build_package does both steps at once, while PackageMessage
 * keeps the message open between them. Blobs come from the spec's own list, not from the model's.
 * read_bytes throws std::logic_error when its reads disagree, so a mismatch can't pass for an
 * ordinary PackageError.
 */
#include "package_builder.hpp"

#include <capnp/serialize.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>

#include "wire/wire_records.hpp"

namespace zel_package::testing {
namespace {

using detail::list_size;
using detail::text_of;

// Gives a view, not a copy: `bytes` must live until the setter that takes the view has copied it
// into the message.
capnp::Data::Reader data_of(const ByteVector& bytes) { return {bytes.data(), bytes.size()}; }

// A given payload goes out as it stands, whatever the codec. Without one, codec 1 is compressed
// here at level 3, and any other codec, unknown ones included, stores the content unchanged.
ByteVector stored_payload(const WireBlob& blob) {
    if (blob.stored) {
        return *blob.stored;
    }
    if (blob.codec != 1) {
        return blob.content;
    }
    // ZSTD_compressBound is the worst-case size, so even incompressible content fits; the resize
    // below cuts the buffer to the bytes written.
    ByteVector out(ZSTD_compressBound(blob.content.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), blob.content.data(), blob.content.size(), 3);
    if (ZSTD_isError(size) != 0U) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    out.resize(size);
    return out;
}

void fill_blobs(capnp::List<wire::Blob>::Builder list, const std::vector<WireBlob>& blobs) {
    for (unsigned i = 0; i < blobs.size(); ++i) {
        const WireBlob& blob = blobs[i];
        auto out = list[i];
        // The default hash and size describe the decoded content even when `stored` overrides the
        // payload, so a test can break one of the three and leave the others as they were.
        const Digest digest = digest_of(blob.content);
        out.setSha256(blob.sha256 ? data_of(*blob.sha256) : capnp::Data::Reader(digest.data(), digest.size()));
        out.setUncompressedSize(blob.uncompressed_size.value_or(blob.content.size()));
        out.setCodec(static_cast<wire::BlobCodec>(blob.codec));
        out.setData(data_of(stored_payload(blob)));
    }
}

void fill_build_digest(wire::Application::Builder root, const PackageSpec& spec) {
    // The digest comes from the expected model, not from `root`, so it doesn't depend on which
    // fields are set already, and overridden payloads, sizes or hashes leave it unchanged.
    Digest digest = expected_application(spec).build_digest();
    switch (spec.digest) {
        case DigestMode::Absent: return;
        case DigestMode::Correct: break;
        // Flipping one bit of the last byte keeps the length right, so only a comparison of the
        // values can tell.
        case DigestMode::Wrong: digest[31] ^= 0x01; break;
        case DigestMode::Short: root.setBuildDigest({digest.data(), digest.size() - 1}); return;
    }
    root.setBuildDigest({digest.data(), digest.size()});
}

}  // namespace

WireBlob raw_blob(ByteVector content) { return WireBlob{.content = std::move(content)}; }

// Compresses at once and keeps the result in `stored`, which is how the chosen level survives
// until the blob is written. Changing `content` afterwards would leave the old payload in place.
WireBlob zstd_blob(ByteVector content, int level) {
    WireBlob blob{.content = std::move(content), .codec = 1};
    ByteVector out(ZSTD_compressBound(blob.content.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), blob.content.data(), blob.content.size(), level);
    if (ZSTD_isError(size) != 0U) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    out.resize(size);
    blob.stored = std::move(out);
    return blob;
}

ByteVector pattern(std::size_t count, std::uint8_t seed) {
    ByteVector bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Without the i >> 8 term the bytes would repeat every 256. With seed 0 they begin 0, 131,
        // 6, and byte 256 is 1 where byte 0 is 0, so data taken from the wrong block of 256 shows.
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

Digest digest_of(const ByteVector& bytes) {
    Digest digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

PackageSpec sample_spec() {
    PackageSpec spec;
    // Both segments below draw on this one blob: the first uses bytes 0 to 199, the second bytes
    // 256 to 511, which is its very end.
    spec.blobs.push_back(raw_blob(pattern(512)));
    Application& app = spec.model;
    app.compiler_version = "0.1.0";
    app.tiles.push_back(TileImage{
        .physical_tile = 3,
        .entry_point = 0x4C000,
        .command_address = 0x4C100,
        .diagnostic_address = 0x4C200,
        .segments = {Segment{.address = 0x4C000, .memory_size = 256, .blob = 0, .blob_offset = 0, .file_size = 200},
                     Segment{.address = 0x4D000, .memory_size = 0x1000, .blob = 0, .blob_offset = 256, .file_size = 256}},
    });
    app.tiles.push_back(TileImage{.physical_tile = 4});
    // Six f32 values of 4 bytes make 24, which the single slice on tile 4 covers from offset 0; a
    // new shape needs a new slice size.
    app.outputs.push_back(Binding{
        .name = "result", .dtype = "f32", .shape = {2, 3}, .slices = {RegionSlice{4, 0x50000, 0, 24}}});
    app.host_exchange.pages = {HostPage{0, 4096}};
    app.host_exchange.attach_order = {0};
    app.host_exchange.calls = {HostCall{.name = "print", .command = 1, .phases = 1,
                                        .inputs = {HostSlice{0, 8, 0, 16}}, .outputs = {}}};
    app.entry_points = {EntryPoint{"main", 1, 0}};
    app.device_config_writes = {DeviceConfigWrite{0x10, 0xFF}};
    return spec;
}

Application expected_application(const PackageSpec& spec) {
    Application app = spec.model;
    // The spec's version wins over the model's. An absent one becomes an empty string, which is
    // what a Cap'n Proto reader gives for a text that was not set.
    app.compiler_version = spec.compiler_version.value_or("");
    app.blobs.clear();
    for (const WireBlob& blob : spec.blobs) {
        // Hash and bytes come from the content, so the overrides in `stored`, `sha256` and
        // `uncompressed_size` don't show in the expected model.
        app.blobs.push_back(Blob{digest_of(blob.content), Bytes(blob.content.begin(), blob.content.end())});
    }
    return app;
}

void fill_application(wire::Application::Builder root, const PackageSpec& spec) {
    root.setSchemaVersion(spec.schema_version);
    if (spec.compiler_version) {
        root.setCompilerVersion(text_of(*spec.compiler_version));
    }
    if (spec.target) {
        root.setTarget(text_of(*spec.target));
    }
    root.setTileMemoryBase(spec.tile_memory_base);
    root.setTileMemorySize(spec.tile_memory_size);
    const Application& app = spec.model;
    fill_blobs(root.initBlobs(list_size(spec.blobs.size())), spec.blobs);
    detail::fill_tiles(root.initTiles(list_size(app.tiles.size())), app.tiles);
    detail::fill_bindings(root.initInputs(list_size(app.inputs.size())), app.inputs);
    detail::fill_bindings(root.initOutputs(list_size(app.outputs.size())), app.outputs);
    detail::fill_bindings(root.initWeights(list_size(app.weights.size())), app.weights);
    detail::fill_host_exchange(root.initHostExchange(), app.host_exchange);
    detail::fill_entry_points(root.initEntryPoints(list_size(app.entry_points.size())), app.entry_points);
    fill_build_digest(root, spec);
    detail::fill_config_writes(root.initDeviceConfigWrites(list_size(app.device_config_writes.size())),
                               app.device_config_writes);
}

std::vector<std::byte> frame(capnp::MessageBuilder& message) {
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.begin(), bytes.size());
    return out;
}

std::vector<std::byte> build_package(const PackageSpec& spec) {
    capnp::MallocMessageBuilder message;
    fill_application(message.initRoot<wire::Application>(), spec);
    return frame(message);
}

std::expected<Application, PackageError> read_bytes(const std::vector<std::byte>& bytes) {
    return read_bytes(bytes, ReadOptions{});
}

namespace {

[[noreturn]] void disagree(const std::string& what) {
    throw std::logic_error("a read " + what + " came to another outcome");
}

// Progress calls must only grow, never pass their total, and end at it.
class ProgressCheck {
public:
    ReadProgress callback() {
        // Captures `this`, so the checker must outlive the read. The first call fixes the total;
        // repeating the same `done` is accepted, going back is not.
        return [this](std::uint64_t done, std::uint64_t total) {
            if (done < done_ || done > total || (calls_ > 0 && total != total_)) {
                throw std::logic_error("progress went back or past its total");
            }
            done_ = done;
            total_ = total;
            ++calls_;
        };
    }
    void check_finished() const {
        // No call at all counts as a failure, so even a read with nothing to decode has to report
        // once.
        if (calls_ == 0 || done_ != total_) {
            throw std::logic_error("a successful read did not report its decoding to the end");
        }
    }

private:
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    unsigned calls_ = 0;
};

// Compares the read of `variant` with `result`, the read of the test's own
// options, which kept bytes when `kept` is true.
void check_variant(const std::vector<std::byte>& bytes, const std::expected<Application, PackageError>& result,
                   ReadOptions variant, const std::string& what) {
    std::vector<StoredBlob> stored;
    variant.stored_blobs = &stored;
    ProgressCheck progress;
    if (variant.threads != 1) {
        variant.progress = progress.callback();
    }
    const auto other = Application::read(std::make_unique<MemoryStream>(bytes), variant);
    if (!result || !other) {
        // At least one read failed here. The first test settles the case where only one did, so
        // error() is reached only when both hold an error.
        if (result.has_value() != other.has_value() || result.error() != other.error()) {
            disagree(what);
        }
        return;
    }
    if (variant.progress) {
        progress.check_finished();
    }
    if (stored.size() != other->blobs.size()) {
        disagree(what + " (stored blobs)");
    }
    // This copy of the reference loses its bytes where the variant keeps none, so the last
    // comparison can still cover the rest of the model.
    Application without = *result;
    for (std::size_t i = 0; i < without.blobs.size(); ++i) {
        const std::uint64_t size = result->blobs[i].bytes.size();
        if (!variant.keep_blob_bytes) {
            if (!other->blobs[i].bytes.empty() || (!result->blobs[i].bytes.empty() && stored[i].decoded_size != size)) {
                disagree(what + " (decoded sizes, or bytes kept)");
            }
            without.blobs[i].bytes.clear();
        } else if (stored[i].decoded_size != other->blobs[i].bytes.size()) {
            disagree(what + " (decoded sizes)");
        }
    }
    if (variant.keep_blob_bytes ? *other != *result : *other != without) {
        disagree(what);
    }
}

}  // namespace

// Every read of the tests runs three more times: the tables of every test
// are run on one thread and on four, keeping the blobs' bytes and not.
std::expected<Application, PackageError> read_bytes(const std::vector<std::byte>& bytes, const ReadOptions& options) {
    auto result = Application::read(std::make_unique<MemoryStream>(bytes), options);
    ReadOptions threaded = options;
    threaded.threads = options.threads == 1 ? 4 : 1;
    ReadOptions other_keeping = options;
    other_keeping.keep_blob_bytes = !options.keep_blob_bytes;
    ReadOptions both = threaded;
    both.keep_blob_bytes = other_keeping.keep_blob_bytes;
    if (options.keep_blob_bytes) {
        check_variant(bytes, result, threaded, "on " + std::to_string(threaded.threads) + " threads");
        check_variant(bytes, result, other_keeping, "keeping no bytes");
        check_variant(bytes, result, both, "keeping no bytes on " + std::to_string(both.threads) + " threads");
    } else {
        // The test reads without bytes: the reference is the read that keeps them.
        auto kept = Application::read(std::make_unique<MemoryStream>(bytes), other_keeping);
        // The test's own options are read again as a variant, since decoded sizes can be checked
        // only against a read that kept the bytes.
        check_variant(bytes, kept, options, "keeping no bytes");
        check_variant(bytes, kept, both, "keeping no bytes on " + std::to_string(both.threads) + " threads");
        check_variant(bytes, kept, threaded, "on " + std::to_string(threaded.threads) + " threads");
    }
    return result;
}

// The build digest is computed here from the spec; later edits through root() don't update it.
PackageMessage::PackageMessage(const PackageSpec& spec) { fill_application(message_.initRoot<wire::Application>(), spec); }

// A struct's pointer section follows its data section directly; the message
// builder owns that memory, so a reader's view of it may be written through.
void PackageMessage::set_pointer_word(capnp::AnyStruct::Reader owner, unsigned slot, std::uint64_t value) {
    if (slot >= owner.getPointerSection().size()) {
        throw std::out_of_range("pointer slot beyond the struct");
    }
    // Each pointer takes 8 bytes, so slot 2 starts 16 bytes past the end of the data section.
    auto* word = const_cast<kj::byte*>(owner.getDataSection().end()) + std::size_t{slot} * 8;
    std::memcpy(word, &value, sizeof(value));
}

std::uint64_t PackageMessage::pointer_word(capnp::AnyStruct::Reader owner, unsigned slot) {
    std::uint64_t value = 0;
    std::memcpy(&value, owner.getDataSection().end() + std::size_t{slot} * 8, sizeof(value));
    return value;
}

}  // namespace zel_package::testing
