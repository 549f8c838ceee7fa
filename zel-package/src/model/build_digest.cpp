// The build digest: SHA-256 over a canonical byte sequence of the model.
// Items, written back to back with no alignment:
//   u32, u64      little-endian, 4 and 8 bytes;
//   length        a list's element count or a text's byte length, as a u64;
//   text          its length, then its bytes, no terminator;
//   raw bytes     as they are: a blob's 32-byte digest, the "external-syncs" tag.
// Records are fed in their declared order; a blob contributes only its digest,
// and an entry point's external_syncs only when it is not 0. The sequence is
// staged through a small fixed buffer and never assembled whole.

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "support/sha256.hpp"
#include "zel_package/application.hpp"

namespace zel_package {
namespace {

constexpr std::string_view EXTERNAL_SYNCS_TAG = "external-syncs";

// Collects items in a buffer and feeds the digest in large pieces rather than
// a few bytes per call.
class CanonicalHasher {
public:
    void u32(std::uint32_t value) { put(value); }
    void u64(std::uint64_t value) { put(value); }
    void raw(const void* data, std::size_t size) {
        if (size > buffer_.size() - used_) {
            flush();
            if (size > buffer_.size()) {
                hash_.update(data, size);
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
    }
    [[nodiscard]] Digest finish() {
        flush();
        return hash_.finish();
    }

private:
    // One bounds test and one store per item: the canonical form is
    // little-endian, so on a little-endian machine the value's own bytes are it.
    template <class T>
    void put(T value) {
        if constexpr (std::endian::native != std::endian::little) {
            value = std::byteswap(value);
        }
        if (sizeof(T) > buffer_.size() - used_) {
            flush();
        }
        std::memcpy(buffer_.data() + used_, &value, sizeof(T));
        used_ += sizeof(T);
    }
    void flush() {
        hash_.update(buffer_.data(), used_);
        used_ = 0;
    }

    detail::Sha256 hash_;
    std::array<std::uint8_t, 4096> buffer_{};
    std::size_t used_ = 0;
};

/// Writes a list's element count or a text's byte length as a length item.
void hash_len(CanonicalHasher& hash, std::size_t length) { hash.u64(length); }

/// Writes a text item: its length, then its bytes.
void hash_string(CanonicalHasher& hash, std::string_view value) {
    hash_len(hash, value.size());
    hash.raw(value.data(), value.size());
}

void hash_tiles(CanonicalHasher& hash, const std::vector<TileImage>& tiles) {
    hash_len(hash, tiles.size());
    for (const TileImage& tile : tiles) {
        hash.u32(tile.physical_tile);
        hash.u32(tile.entry_point);
        hash.u32(tile.command_address);
        hash.u32(tile.diagnostic_address);
        hash_len(hash, tile.segments.size());
        for (const Segment& segment : tile.segments) {
            hash.u32(segment.address);
            hash.u32(segment.memory_size);
            hash.u64(segment.blob);
            hash.u64(segment.blob_offset);
            hash.u32(segment.file_size);
            hash.u32(segment.flags);
        }
    }
}

void hash_bindings(CanonicalHasher& hash, const std::vector<Binding>& bindings) {
    hash_len(hash, bindings.size());
    for (const Binding& binding : bindings) {
        hash_string(hash, binding.name);
        hash_string(hash, binding.dtype);
        hash_len(hash, binding.shape.size());
        for (std::uint32_t dimension : binding.shape) {
            hash.u32(dimension);
        }
        hash_len(hash, binding.slices.size());
        for (const RegionSlice& slice : binding.slices) {
            hash.u32(slice.tile);
            hash.u32(slice.tile_address);
            hash.u64(slice.file_offset);
            hash.u64(slice.size);
        }
    }
}

void hash_host_slices(CanonicalHasher& hash, const std::vector<HostSlice>& slices) {
    hash_len(hash, slices.size());
    for (const HostSlice& slice : slices) {
        hash.u32(slice.page);
        hash.u64(slice.page_offset);
        hash.u64(slice.file_offset);
        hash.u64(slice.size);
    }
}

void hash_host_exchange(CanonicalHasher& hash, const HostExchange& exchange) {
    hash.u32(exchange.startup_mark);
    hash.u32(exchange.command_page);
    hash.u64(exchange.command_offset);
    hash_len(hash, exchange.pages.size());
    for (const HostPage& page : exchange.pages) {
        hash.u32(page.index);
        hash.u64(page.size);
    }
    hash_len(hash, exchange.attach_order.size());
    for (std::uint32_t index : exchange.attach_order) {
        hash.u32(index);
    }
    hash_len(hash, exchange.calls.size());
    for (const HostCall& call : exchange.calls) {
        hash_string(hash, call.name);
        hash.u32(call.command);
        hash.u32(call.phases);
        hash_host_slices(hash, call.inputs);
        hash_host_slices(hash, call.outputs);
    }
}

void hash_entry_points(CanonicalHasher& hash, const std::vector<EntryPoint>& entry_points) {
    hash_len(hash, entry_points.size());
    for (const EntryPoint& entry : entry_points) {
        hash_string(hash, entry.name);
        hash.u32(entry.command);
        if (entry.external_syncs != 0) {
            hash.raw(EXTERNAL_SYNCS_TAG.data(), EXTERNAL_SYNCS_TAG.size());
            hash.u32(entry.external_syncs);
        }
    }
}

}  // namespace

Digest Application::build_digest() const {
    CanonicalHasher hash;
    hash.u32(SCHEMA_VERSION);
    hash_string(hash, TARGET);
    hash.u32(TILE_MEMORY_BASE);
    hash.u32(TILE_MEMORY_SIZE);
    hash_string(hash, compiler_version);
    hash_len(hash, blobs.size());
    for (const Blob& blob : blobs) {
        hash.raw(blob.digest.data(), blob.digest.size());
    }
    hash_tiles(hash, tiles);
    hash_bindings(hash, inputs);
    hash_bindings(hash, outputs);
    hash_bindings(hash, weights);
    hash_host_exchange(hash, host_exchange);
    hash_entry_points(hash, entry_points);
    hash_len(hash, device_config_writes.size());
    for (const DeviceConfigWrite& write : device_config_writes) {
        hash.u32(write.offset);
        hash.u32(write.value);
    }
    return hash.finish();
}

}  // namespace zel_package
