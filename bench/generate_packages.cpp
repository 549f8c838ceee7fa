// Writes the benchmark packages, each valid with a correct build digest. At
// full size (64):
//   raw      about 60 MiB of random payload in 64 raw blobs, 1,472 tiles of two segments;
//   zstd     about 400 MiB of compressible payload in 64 zstd blobs, the message under 64 MiB;
//   records  a message near 55 MiB of small records: 100,000 tiles of eight segments,
//            bindings with many slices, host calls with many slices, tiny blobs.
// A size S from 1 to 64 scales every count that grows with a package (blobs of
// raw and zstd, tiles, bindings, host calls) to S/64 of it, so the file grows
// linearly with S and stays under the 64 MiB message limit.
//
//   small-zstd about 9 MB: 100,000 zstd blobs of 8 bytes, each a frame without a content
//            size whose blob declares 1 MiB (not timed by bench/run: it checks that
//            such a read keeps only what it decodes; see the README's limits); no SIZE.
//
//   cut-short  about 36 KB: one zstd payload of four frames of 256 MiB of zeros,
//            then 7 bytes of a frame cut short, declared as 1 GiB and 1,000 bytes: a
//            read fails at its end ("Src size is incorrect"); not timed by bench/run,
//            it measures what a read that fails late holds; no SIZE.
//
//   generate_packages raw|zstd|records|small-zstd|cut-short OUTPUT [SIZE]

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <random>
#include <string>
#include <string_view>

#include "package_builder.hpp"

namespace {

using zel_package::testing::ByteVector;
using zel_package::testing::PackageSpec;
namespace zp = zel_package;

constexpr std::uint32_t TILES_PER_CHIP = 1472;
constexpr std::uint32_t FULL_SIZE = 64;

// `full` scaled to `size`/64 of it, never below one.
std::uint32_t scaled(std::uint32_t full, std::uint32_t size) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{full} * size / FULL_SIZE));
}

ByteVector random_bytes(std::size_t count, std::mt19937_64& random) {
    ByteVector bytes(count);
    for (std::size_t i = 0; i < count; i += 8) {
        const std::uint64_t value = random();
        for (std::size_t j = 0; j < 8 && i + j < count; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
        }
    }
    return bytes;
}

// Text-like bytes: words from a small vocabulary, which zstd shrinks about tenfold.
ByteVector compressible_bytes(std::size_t count, std::mt19937_64& random) {
    static constexpr std::string_view WORDS[] = {"tile ", "segment ", "weight ", "0x4c000 ", "memory ", "\n"};
    ByteVector bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        const std::string_view word = WORDS[random() % std::size(WORDS)];
        for (char c : word) {
            bytes.push_back(static_cast<std::uint8_t>(c));
        }
    }
    bytes.resize(count);
    return bytes;
}

// Tiles that load their segments from the blobs in turn.
void add_loading_tiles(PackageSpec& spec, std::uint32_t tiles, std::uint32_t segments_per_tile) {
    const std::size_t blob_count = spec.blobs.size();
    std::size_t next_blob = 0;
    for (std::uint32_t id = 0; id < tiles; ++id) {
        zp::TileImage tile{.physical_tile = id, .entry_point = 0x4C000, .command_address = 0x4C040,
                           .diagnostic_address = 0x4C080};
        for (std::uint32_t s = 0; s < segments_per_tile; ++s) {
            const std::size_t blob = next_blob++ % blob_count;
            const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(spec.blobs[blob].content.size(), 0x4000));
            tile.segments.push_back(zp::Segment{.address = 0x4C000 + s * 0x8000, .memory_size = 0x8000,
                                                .blob = blob, .blob_offset = 0, .file_size = length, .flags = s});
        }
        spec.model.tiles.push_back(std::move(tile));
    }
}

PackageSpec raw_shape(std::uint32_t size) {
    std::mt19937_64 random(1);
    PackageSpec spec;
    for (std::uint32_t i = 0; i < scaled(64, size); ++i) {
        spec.blobs.push_back(zp::testing::raw_blob(random_bytes(940 * 1024, random)));
    }
    add_loading_tiles(spec, scaled(TILES_PER_CHIP, size), 2);
    return spec;
}

PackageSpec zstd_shape(std::uint32_t size) {
    std::mt19937_64 random(2);
    PackageSpec spec;
    for (std::uint32_t i = 0; i < scaled(64, size); ++i) {
        spec.blobs.push_back(zp::testing::zstd_blob(compressible_bytes(6400 * 1024, random), 3));
    }
    add_loading_tiles(spec, scaled(TILES_PER_CHIP, size), 2);
    return spec;
}

PackageSpec records_shape(std::uint32_t size) {
    std::mt19937_64 random(3);
    PackageSpec spec;
    for (int i = 0; i < 4; ++i) {
        spec.blobs.push_back(zp::testing::raw_blob(random_bytes(4096, random)));
    }
    const std::uint32_t tiles = scaled(100'000, size);
    add_loading_tiles(spec, tiles, 8);
    zp::Application& app = spec.model;
    for (std::uint32_t b = 0; b < scaled(30'000, size); ++b) {
        zp::Binding binding{.name = "tensor_" + std::to_string(b), .dtype = "f32", .shape = {4, 16, 16}};
        for (std::uint32_t s = 0; s < 20; ++s) {
            binding.slices.push_back(zp::RegionSlice{.tile = (b * 20 + s) % tiles, .tile_address = 0x80000 + s * 0x100,
                                                     .file_offset = std::uint64_t{s} * 0x100, .size = 0x100});
        }
        (b % 3 == 0 ? app.inputs : b % 3 == 1 ? app.outputs : app.weights).push_back(std::move(binding));
    }
    for (std::uint32_t page = 0; page < 64; ++page) {
        app.host_exchange.pages.push_back(zp::HostPage{page, 1 << 20});
        app.host_exchange.attach_order.push_back(page);
    }
    app.host_exchange.command_page = 0;
    for (std::uint32_t c = 0; c < scaled(12'000, size); ++c) {
        zp::HostCall call{.name = "call_" + std::to_string(c), .command = c, .phases = 1};
        for (std::uint32_t s = 0; s < 24; ++s) {
            const zp::HostSlice slice{c % 64, std::uint64_t{s} * 0x400, std::uint64_t{s} * 0x400, 0x400};
            (s % 2 == 0 ? call.inputs : call.outputs).push_back(slice);
        }
        app.host_exchange.calls.push_back(std::move(call));
    }
    for (std::uint32_t e = 0; e < 64; ++e) {
        app.entry_points.push_back(zp::EntryPoint{"entry_" + std::to_string(e), e, e % 2});
    }
    for (std::uint32_t w = 0; w < 1024; ++w) {
        app.device_config_writes.push_back(zp::DeviceConfigWrite{w * 4, w});
    }
    return spec;
}

// A frame as a streaming compressor writes it when it is not told the size:
// no content size, and the level's full window, so that its one block may
// hold up to 128 KiB as far as its header tells.
ByteVector compress_streaming(const ByteVector& content) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ByteVector out(ZSTD_compressBound(content.size()) + 64);
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    std::size_t status = ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    if (ZSTD_isError(status) == 0U) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        status = ZSTD_compressStream2(context, &output, &none, ZSTD_e_end);
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(status) != 0U || status != 0) {
        throw std::runtime_error("streaming compression did not finish");
    }
    out.resize(output.pos);
    return out;
}

PackageSpec small_zstd_shape() {
    PackageSpec spec = zp::testing::sample_spec();
    for (std::uint64_t i = 0; i < 100'000; ++i) {
        ByteVector content(8);
        for (std::size_t j = 0; j < 8; ++j) {
            content[j] = static_cast<std::uint8_t>(i >> (8 * j));
        }
        zp::testing::WireBlob blob{.content = content, .codec = 1, .stored = compress_streaming(content)};
        blob.uncompressed_size = std::uint64_t{1} << 20;
        spec.blobs.push_back(std::move(blob));
    }
    return spec;
}

ByteVector compress_frame(const ByteVector& content) {
    ByteVector frame(ZSTD_compressBound(content.size()));
    const std::size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1);
    if (ZSTD_isError(size) != 0U) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    frame.resize(size);
    return frame;
}

PackageSpec cut_short_shape() {
    const ByteVector frame = compress_frame(ByteVector(std::size_t{256} << 20));
    const ByteVector last = compress_frame(ByteVector(1000, 7));
    ByteVector payload;
    for (int i = 0; i < 4; ++i) {
        payload.insert(payload.end(), frame.begin(), frame.end());
    }
    payload.insert(payload.end(), last.begin(), last.begin() + 7);
    PackageSpec spec = zp::testing::sample_spec();
    spec.blobs.push_back(
        {.content = {}, .codec = 1, .stored = payload, .uncompressed_size = (std::uint64_t{1} << 30) + 1000});
    return spec;
}

bool write_file(const std::string& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const long size = argc == 4 ? std::strtol(argv[3], nullptr, 10) : long{FULL_SIZE};
    if ((argc != 3 && argc != 4) || size < 1 || size > long{FULL_SIZE}) {
        std::fprintf(stderr,
                     "usage: generate_packages raw|zstd|records|small-zstd|cut-short OUTPUT [SIZE from 1 to 64]\n");
        return 2;
    }
    const std::string_view shape = argv[1];
    const auto scale = static_cast<std::uint32_t>(size);
    PackageSpec spec;
    if (shape == "raw") {
        spec = raw_shape(scale);
    } else if (shape == "zstd") {
        spec = zstd_shape(scale);
    } else if (shape == "records") {
        spec = records_shape(scale);
    } else if (shape == "small-zstd") {
        spec = small_zstd_shape();
    } else if (shape == "cut-short") {
        spec = cut_short_shape();
    } else {
        std::fprintf(stderr, "generate_packages: unknown shape %s\n", argv[1]);
        return 2;
    }
    const auto bytes = zp::testing::build_package(spec);
    if (!write_file(argv[2], bytes)) {
        std::fprintf(stderr, "generate_packages: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s: %zu bytes\n", argv[2], bytes.size());
    return 0;
}
