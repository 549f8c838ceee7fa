#pragma once
// The blob files that the JSON harness offers a model, and that the seed
// corpus's models name: four blobs of different sizes (one empty), each in a
// file named "blob-N.bin" (for a "file" entry) and in one named by its
// digest (for a "digest" entry), in one folder that serves as both the
// model's folder and the blob folder.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "zel_package/application.hpp"
#include "zel_package/writer.hpp"

namespace zel_package::fuzz {

inline constexpr std::size_t JSON_FUZZ_BLOB_SIZES[] = {512, 320, 256, 0};

/// The offered blobs, in the order of JSON_FUZZ_BLOB_SIZES.
inline ModelVector<Blob> json_fuzz_blobs() {
    ModelVector<Blob> blobs;
    std::uint8_t seed = 1;
    for (const std::size_t size : JSON_FUZZ_BLOB_SIZES) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) & 0xFF);
        }
        auto blob = make_blob(std::move(bytes));
        if (!blob) {
            throw std::bad_alloc();
        }
        blobs.push_back(std::move(*blob));
        ++seed;
    }
    return blobs;
}

/// The name of the offered blob `index` for a "file" entry.
inline std::string json_fuzz_blob_file(std::size_t index) {
    return "blob-" + std::to_string(index) + ".bin";
}

}  // namespace zel_package::fuzz
