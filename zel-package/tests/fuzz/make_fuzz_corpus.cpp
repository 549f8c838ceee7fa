// Writes the seed corpora of the fuzz harnesses, one folder each.
// OUTPUT_DIRECTORY/package (read and round-trip harnesses): small valid
// packages that reach every section and codec path, and the malformed ones of
// the unit tests (truncated, bad pointers, bad UTF-8, bad codec, wrong
// digests), so that mutation starts from both sides of every check.
//
//   make_fuzz_corpus OUTPUT_DIRECTORY

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "json_fuzz_blobs.hpp"
#include "legacy_frames.hpp"
#include "package_builder.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace {

using namespace zel_package;
using testing::ByteVector;
using testing::PackageMessage;
using testing::PackageSpec;
using testing::WireBlob;

using Package = std::vector<std::byte>;

// A frame without a content size, as a streaming compressor writes it: its
// size is known only by walking its blocks.
ByteVector compress_unsized(const ByteVector& content) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ByteVector out(ZSTD_compressBound(content.size()));
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size) != 0U) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    out.resize(size);
    return out;
}

ByteVector concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every section filled: raw, zstd (two frames and a skippable one, one frame
// without a content size) and empty blobs, two tiles, three binding lists, a
// host exchange with two calls, entry points and configuration writes.
PackageSpec all_sections_spec() {
    PackageSpec spec = testing::sample_spec();
    const ByteVector first = testing::pattern(96, 1);
    const ByteVector second = testing::pattern(160, 2);
    const ByteVector skippable = {0x51, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 'z', 'z'};
    spec.blobs.push_back(testing::zstd_blob(testing::pattern(300, 3)));
    spec.blobs.push_back(WireBlob{.content = concat(first, second),
                                  .codec = 1,
                                  .stored = concat(concat(*testing::zstd_blob(first).stored, skippable),
                                                   compress_unsized(second))});
    spec.blobs.push_back(testing::raw_blob({}));
    Application& app = spec.model;
    app.tiles[1].segments = {Segment{.address = 0x4C000, .memory_size = 512, .blob = 1, .blob_offset = 0, .file_size = 300},
                             Segment{.address = 0x50000, .memory_size = 256, .blob = 2, .blob_offset = 16, .file_size = 200, .flags = 5}};
    app.inputs = {Binding{"in", "u8", {4}, {RegionSlice{3, 0x60000, 0, 4}}}};
    app.weights = {Binding{"w", "bf16", {2, 2}, {RegionSlice{4, 0x60000, 8, 8}, RegionSlice{3, 0x61000, 16, 8}}}};
    app.host_exchange.pages = {HostPage{0, 4096}, HostPage{7, 256}};
    app.host_exchange.attach_order = {7, 0};
    app.host_exchange.startup_mark = 0x5A5A;
    app.host_exchange.command_offset = 16;
    app.host_exchange.calls.push_back(HostCall{.name = "read", .command = 2, .phases = 3,
                                               .inputs = {HostSlice{7, 0, 0, 64}},
                                               .outputs = {HostSlice{0, 128, 64, 32}}});
    app.entry_points.push_back(EntryPoint{"resume", 2, 3});
    app.device_config_writes.push_back(DeviceConfigWrite{0x20, 1});
    return spec;
}

Package with_spec(const std::function<void(PackageSpec&)>& change) {
    PackageSpec spec = testing::sample_spec();
    change(spec);
    return testing::build_package(spec);
}

Package with_message(const std::function<void(PackageMessage&)>& change) {
    PackageMessage message(all_sections_spec());
    change(message);
    return message.bytes();
}

capnp::AnyStruct::Reader any(auto builder) { return capnp::AnyStruct::Reader(builder.asReader()); }

Package in_many_segments(const PackageSpec& spec) {
    capnp::MallocMessageBuilder message(1, capnp::AllocationStrategy::FIXED_SIZE);
    testing::fill_application(message.initRoot<wire::Application>(), spec);
    return testing::frame(message);
}

Package truncated(Package bytes, std::size_t length) {
    bytes.resize(std::min(length, bytes.size()));
    return bytes;
}

void write(const std::filesystem::path& directory, const std::string& name, const Package& bytes) {
    std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + (directory / name).string());
    }
}

void write_valid(const std::filesystem::path& out) {
    write(out, "valid-sample", testing::build_package(testing::sample_spec()));
    write(out, "valid-all-sections", testing::build_package(all_sections_spec()));
    write(out, "valid-many-segments", in_many_segments(all_sections_spec()));
    write(out, "valid-zeros-zstd", with_spec([](PackageSpec& s) {
              s.blobs[0] = testing::zstd_blob(ByteVector(4096, 0));
          }));
    // One blob in each legacy frame format, which the reader sends to its own decoders.
    for (const test::LegacyFormat format : test::ALL_LEGACY_FORMATS) {
        const ByteVector content = testing::pattern(700, static_cast<std::uint8_t>(format));
        write(out, "valid-legacy-" + std::string(test::name_of(format)), with_spec([&](PackageSpec& s) {
                  s.blobs[0] = WireBlob{.content = content, .codec = 1, .stored = test::legacy_raw_frame(format, content, 300)};
              }));
    }
    // A corrupt 0.1 frame that counts bytes it never wrote, which read as zeros.
    write(out, "valid-legacy-v0.1-offset-zero", with_spec([](PackageSpec& s) {
              s.blobs[0] = WireBlob{.content = {'A', 0, 0, 0, 0, 0, 0, 0, 0}, .codec = 1,
                                    .stored = test::corrupt_v01_frame_with_offset_zero()};
              s.model.tiles[0].segments.resize(1);
              s.model.tiles[0].segments[0].file_size = 9;
          }));
    write(out, "valid-declared-huge", with_spec([](PackageSpec& s) {
              s.blobs[0] = testing::zstd_blob(testing::pattern(512));
              s.blobs[0].uncompressed_size = ~std::uint64_t{0};
          }));
}

void write_malformed(const std::filesystem::path& out) {
    const Package sample = testing::build_package(testing::sample_spec());
    for (const std::size_t length : {std::size_t{3}, std::size_t{8}, std::size_t{40}, sample.size() / 2, sample.size() - 1}) {
        write(out, "truncated-" + std::to_string(length), truncated(sample, length));
    }
    const struct {
        const char* name;
        unsigned slot;
        std::uint64_t word;
    } root_pointers[] = {
        {"bad-pointer-blobs", 2, testing::OUT_OF_BOUNDS_LIST_POINTER},
        {"bad-pointer-tiles", 3, testing::FAR_POINTER_TO_MISSING_SEGMENT},
        {"bad-pointer-host-exchange", 7, testing::OUT_OF_BOUNDS_STRUCT_POINTER},
        {"bad-pointer-build-digest", 9, testing::OUT_OF_BOUNDS_LIST_POINTER},
    };
    for (const auto& fault : root_pointers) {
        write(out, fault.name, with_message([&](PackageMessage& m) {
                  PackageMessage::set_pointer_word(any(m.root()), fault.slot, fault.word);
              }));
    }
    write(out, "bad-pointer-segments", with_message([](PackageMessage& m) {
              PackageMessage::set_pointer_word(any(m.root().getTiles()[0]), 0, testing::OUT_OF_BOUNDS_LIST_POINTER);
          }));
    write(out, "bad-utf8-target", with_spec([](PackageSpec& s) { s.target = "zel\xFF"; }));
    write(out, "bad-utf8-compiler", with_spec([](PackageSpec& s) { s.compiler_version = "0.1\xC3"; }));
    write(out, "bad-utf8-binding", with_spec([](PackageSpec& s) { s.model.outputs[0].name = "r\xED\xA0\x80"; }));
    write(out, "bad-utf8-host-call", with_spec([](PackageSpec& s) { s.model.host_exchange.calls[0].name = "\xF4\x90\x80\x80"; }));
    write(out, "bad-codec", with_spec([](PackageSpec& s) { s.blobs[0].codec = 2; }));
    write(out, "bad-zstd-payload", with_spec([](PackageSpec& s) {
              s.blobs[0].codec = 1;
              s.blobs[0].stored = ByteVector{0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x04, 0x01, 0x00};
          }));
    write(out, "wrong-blob-digest", with_spec([](PackageSpec& s) { s.blobs[0].sha256 = ByteVector(32, 0xEE); }));
    write(out, "wrong-build-digest", with_spec([](PackageSpec& s) { s.digest = testing::DigestMode::Wrong; }));
    write(out, "short-build-digest", with_spec([](PackageSpec& s) { s.digest = testing::DigestMode::Short; }));
    write(out, "absent-build-digest", with_spec([](PackageSpec& s) { s.digest = testing::DigestMode::Absent; }));
    write(out, "wrong-header", with_spec([](PackageSpec& s) { s.schema_version = 1; }));
    write(out, "invalid-overlap", with_spec([](PackageSpec& s) { s.model.tiles[0].segments[1].address = 0x4C080; }));
    write(out, "invalid-host-page", with_spec([](PackageSpec& s) { s.model.host_exchange.calls[0].inputs[0].page = 9; }));
}

void write_text(const std::filesystem::path& directory, const std::string& name, const std::string& text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    write(directory, name, Package(begin, begin + text.size()));
}

// `app` with the harness's blobs in place of its own, as many as it had.
Application with_offered_blobs(Application app, std::size_t count) {
    const ModelVector<Blob> offered = fuzz::json_fuzz_blobs();
    app.blobs.assign(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(std::min(count, offered.size())));
    return app;
}

// The same document with each blob named by its file rather than its digest.
std::string by_file_name(std::string json) {
    const ModelVector<Blob> offered = fuzz::json_fuzz_blobs();
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const std::string digest_key = "\"digest\": \"" + to_hex(offered[i].digest) + "\"";
        const std::string file_key = "\"file\": \"" + fuzz::json_fuzz_blob_file(i) + "\"";
        if (const std::size_t at = json.find(digest_key); at != std::string::npos) {
            json.replace(at, digest_key.size(), file_key);
        }
    }
    return json;
}

// OUTPUT_DIRECTORY/json (JSON harness): the models of the sample package and
// of the one with every section filled, as `zelpkg json` prints them, with
// blobs named by digest and by file, and documents that fail in the ways
// that the reader names: a wrong type, a missing and an unknown key, a
// repeated key, a number out of range, bad JSON, an unknown blob.
void write_json(const std::filesystem::path& out) {
    const std::string sample = model_to_json(with_offered_blobs(testing::sample_spec().model, 1));
    const PackageSpec all = all_sections_spec();
    const std::string all_sections = model_to_json(with_offered_blobs(all.model, all.blobs.size()));
    write_text(out, "sample.json", sample);
    write_text(out, "sample-by-file.json", by_file_name(sample));
    write_text(out, "all-sections.json", all_sections);
    write_text(out, "all-sections-by-file.json", by_file_name(all_sections));
    write_text(out, "wrong-type.json", R"({"compiler_version": 1})");
    write_text(out, "missing-keys.json", R"({"compiler_version": "0.1.0", "blobs": []})");
    write_text(out, "unknown-key.json", R"({"compiler_version": "0.1.0", "colour": "blue"})");
    write_text(out, "repeated-key.json", R"({"compiler_version": "0.1.0", "compiler_version": "0.2.0"})");
    write_text(out, "out-of-range.json", R"({"tiles": [{"physical_tile": 4294967296}]})");
    write_text(out, "truncated.json", sample.substr(0, sample.size() / 2));
    write_text(out, "unknown-blob.json", R"({"blobs": [{"digest": ")" + std::string(64, 'a') + R"("}]})");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus OUTPUT_DIRECTORY\n");
        return 2;
    }
    try {
        const std::filesystem::path packages = std::filesystem::path(argv[1]) / "package";
        std::filesystem::create_directories(packages);
        write_valid(packages);
        write_malformed(packages);
        const std::filesystem::path json = std::filesystem::path(argv[1]) / "json";
        std::filesystem::create_directories(json);
        write_json(json);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_fuzz_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
