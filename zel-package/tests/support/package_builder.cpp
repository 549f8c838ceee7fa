#include "package_builder.hpp"

#include <capnp/serialize.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>

namespace zel_package::testing {
namespace {

capnp::Data::Reader data_of(const ByteVector& bytes) { return {bytes.data(), bytes.size()}; }

ByteVector stored_payload(const WireBlob& blob) {
    if (blob.stored) {
        return *blob.stored;
    }
    if (blob.codec != 1) {
        return blob.content;
    }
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
        const Digest digest = digest_of(blob.content);
        out.setSha256(blob.sha256 ? data_of(*blob.sha256) : capnp::Data::Reader(digest.data(), digest.size()));
        out.setUncompressedSize(blob.uncompressed_size.value_or(blob.content.size()));
        out.setCodec(static_cast<wire::BlobCodec>(blob.codec));
        out.setData(data_of(stored_payload(blob)));
    }
}

void fill_tiles(capnp::List<wire::TileImage>::Builder list, const std::vector<TileImage>& tiles) {
    for (unsigned i = 0; i < tiles.size(); ++i) {
        const TileImage& tile = tiles[i];
        auto out = list[i];
        out.setPhysicalTile(tile.physical_tile);
        out.setEntryPoint(tile.entry_point);
        out.setCommandAddress(tile.command_address);
        out.setDiagnosticAddress(tile.diagnostic_address);
        auto segments = out.initSegments(static_cast<unsigned>(tile.segments.size()));
        for (unsigned j = 0; j < tile.segments.size(); ++j) {
            const Segment& segment = tile.segments[j];
            segments[j].setAddress(segment.address);
            segments[j].setMemorySize(segment.memory_size);
            segments[j].setBlobIndex(static_cast<std::uint32_t>(segment.blob));
            segments[j].setBlobOffset(segment.blob_offset);
            segments[j].setFileSize(segment.file_size);
            segments[j].setFlags(segment.flags);
        }
    }
}

kj::StringPtr text_of(const std::string& text) { return {text.c_str(), text.size()}; }

void fill_bindings(capnp::List<wire::Binding>::Builder list, const std::vector<Binding>& bindings) {
    for (unsigned i = 0; i < bindings.size(); ++i) {
        const Binding& binding = bindings[i];
        auto out = list[i];
        out.setName(text_of(binding.name));
        out.setDtype(text_of(binding.dtype));
        auto shape = out.initShape(static_cast<unsigned>(binding.shape.size()));
        for (unsigned j = 0; j < binding.shape.size(); ++j) {
            shape.set(j, binding.shape[j]);
        }
        auto slices = out.initSlices(static_cast<unsigned>(binding.slices.size()));
        for (unsigned j = 0; j < binding.slices.size(); ++j) {
            slices[j].setTile(binding.slices[j].tile);
            slices[j].setTileAddress(binding.slices[j].tile_address);
            slices[j].setFileOffset(binding.slices[j].file_offset);
            slices[j].setSize(binding.slices[j].size);
        }
    }
}

void fill_host_slices(capnp::List<wire::HostSlice>::Builder list, const std::vector<HostSlice>& slices) {
    for (unsigned i = 0; i < slices.size(); ++i) {
        list[i].setPage(slices[i].page);
        list[i].setPageOffset(slices[i].page_offset);
        list[i].setFileOffset(slices[i].file_offset);
        list[i].setSize(slices[i].size);
    }
}

void fill_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange) {
    out.setStartupMark(exchange.startup_mark);
    out.setCommandPage(exchange.command_page);
    out.setCommandOffset(exchange.command_offset);
    auto pages = out.initPages(static_cast<unsigned>(exchange.pages.size()));
    for (unsigned i = 0; i < exchange.pages.size(); ++i) {
        pages[i].setIndex(exchange.pages[i].index);
        pages[i].setSize(exchange.pages[i].size);
    }
    auto attach = out.initAttachOrder(static_cast<unsigned>(exchange.attach_order.size()));
    for (unsigned i = 0; i < exchange.attach_order.size(); ++i) {
        attach.set(i, exchange.attach_order[i]);
    }
    auto calls = out.initCalls(static_cast<unsigned>(exchange.calls.size()));
    for (unsigned i = 0; i < exchange.calls.size(); ++i) {
        const HostCall& call = exchange.calls[i];
        calls[i].setName(text_of(call.name));
        calls[i].setCommand(call.command);
        calls[i].setPhases(call.phases);
        fill_host_slices(calls[i].initInputs(static_cast<unsigned>(call.inputs.size())), call.inputs);
        fill_host_slices(calls[i].initOutputs(static_cast<unsigned>(call.outputs.size())), call.outputs);
    }
}

void fill_build_digest(wire::Application::Builder root, const PackageSpec& spec) {
    Digest digest = expected_application(spec).build_digest();
    switch (spec.digest) {
        case DigestMode::Absent: return;
        case DigestMode::Correct: break;
        case DigestMode::Wrong: digest[31] ^= 0x01; break;
        case DigestMode::Short: root.setBuildDigest({digest.data(), digest.size() - 1}); return;
    }
    root.setBuildDigest({digest.data(), digest.size()});
}

}  // namespace

WireBlob raw_blob(ByteVector content) { return WireBlob{.content = std::move(content)}; }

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
    app.compiler_version = spec.compiler_version.value_or("");
    app.blobs.clear();
    for (const WireBlob& blob : spec.blobs) {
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
    fill_blobs(root.initBlobs(static_cast<unsigned>(spec.blobs.size())), spec.blobs);
    fill_tiles(root.initTiles(static_cast<unsigned>(app.tiles.size())), app.tiles);
    fill_bindings(root.initInputs(static_cast<unsigned>(app.inputs.size())), app.inputs);
    fill_bindings(root.initOutputs(static_cast<unsigned>(app.outputs.size())), app.outputs);
    fill_bindings(root.initWeights(static_cast<unsigned>(app.weights.size())), app.weights);
    fill_host_exchange(root.initHostExchange(), app.host_exchange);
    auto entries = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
    for (unsigned i = 0; i < app.entry_points.size(); ++i) {
        entries[i].setName(text_of(app.entry_points[i].name));
        entries[i].setCommand(app.entry_points[i].command);
        entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
    }
    fill_build_digest(root, spec);
    auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(app.device_config_writes.size()));
    for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
        writes[i].setOffset(app.device_config_writes[i].offset);
        writes[i].setValue(app.device_config_writes[i].value);
    }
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
    return Application::read(std::make_unique<MemoryStream>(bytes));
}

std::expected<Application, PackageError> read_bytes(const std::vector<std::byte>& bytes, const ReadOptions& options) {
    return Application::read(std::make_unique<MemoryStream>(bytes), options);
}

PackageMessage::PackageMessage(const PackageSpec& spec) { fill_application(message_.initRoot<wire::Application>(), spec); }

// A struct's pointer section follows its data section directly; the message
// builder owns that memory, so a reader's view of it may be written through.
void PackageMessage::set_pointer_word(capnp::AnyStruct::Reader owner, unsigned slot, std::uint64_t value) {
    if (slot >= owner.getPointerSection().size()) {
        throw std::out_of_range("pointer slot beyond the struct");
    }
    auto* word = const_cast<kj::byte*>(owner.getDataSection().end()) + std::size_t{slot} * 8;
    std::memcpy(word, &value, sizeof(value));
}

std::uint64_t PackageMessage::pointer_word(capnp::AnyStruct::Reader owner, unsigned slot) {
    std::uint64_t value = 0;
    std::memcpy(&value, owner.getDataSection().end() + std::size_t{slot} * 8, sizeof(value));
    return value;
}

}  // namespace zel_package::testing
