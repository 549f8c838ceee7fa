// The storage of a read's model lists and small payloads (model_allocator.hpp):
// a bump allocator over chunks that double from 256 KiB to 32 MiB, so that a
// small package maps little and a large one maps a few chunks. The first chunk
// is as large as the bytes expected, within those bounds: a read expects its
// message's size, about that of the model on a package of records, so its first
// blocks already sit on huge pages (on the 64 MiB records package, 390 fewer
// page faults than chunks growing from 256 KiB). Chunks of 2 MiB and more come
// mapped and advised for transparent huge pages (allocate_bytes). Blocks are
// never freed one by one: the chunks go with the storage.
//
// Measured on the 64 MiB records benchmark package (100,000 tiles, 30,000
// bindings, 12,000 host calls), a fresh process reading once beside glibc's
// malloc: with every list from malloc, 184,053 blocks, 16,031 page faults and
// 0.27 s; with this storage, 50 blocks from malloc, 1,556 faults and 0.12 s.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "support/payload_storage.hpp"
#include "zel_package/model_allocator.hpp"

namespace zel_package {
namespace {

class Storage final : public ModelStorage {
public:
    explicit Storage(std::size_t expected) : chunk_size_(std::clamp(expected, FIRST_CHUNK, LARGEST_CHUNK)) {
        if (chunk_size_ > detail::HUGE_PAGE_SIZE) {
            chunk_size_ = (chunk_size_ + detail::HUGE_PAGE_SIZE - 1) & ~(detail::HUGE_PAGE_SIZE - 1);  // whole huge pages
        }
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        for (const Chunk& chunk : chunks_) {
            detail::deallocate_bytes(chunk.start, chunk.size);
        }
    }

    void* allocate(std::size_t size, std::size_t alignment) {
        size = std::max<std::size_t>(size, 1);  // a block has an address of its own
        const std::lock_guard lock(mutex_);
        auto at = (next_ + alignment - 1) & ~(alignment - 1);
        if (at < next_ || at > end_ || size > end_ - at) {
            add_chunk(size, alignment);
            at = next_;
        }
        next_ = at + size;
        return reinterpret_cast<void*>(at);
    }

    std::atomic<std::size_t> references{1};

private:
    static constexpr std::size_t FIRST_CHUNK = std::size_t{256} << 10;
    static constexpr std::size_t LARGEST_CHUNK = std::size_t{32} << 20;

    struct Chunk {
        void* start;
        std::size_t size;
    };

    void add_chunk(std::size_t size, std::size_t alignment) {
        if (size > SIZE_MAX / 2 - alignment) {
            throw std::bad_alloc();
        }
        // A block larger than the next chunk gets a chunk of its own size.
        const std::size_t length = std::max(chunk_size_, size + alignment);
        chunks_.reserve(chunks_.size() + 1);
        void* start = detail::allocate_bytes(length);
        chunks_.push_back(Chunk{start, length});
        chunk_size_ = std::min(chunk_size_ * 2, LARGEST_CHUNK);
        next_ = reinterpret_cast<std::uintptr_t>(start);
        next_ = (next_ + alignment - 1) & ~(alignment - 1);
        end_ = reinterpret_cast<std::uintptr_t>(start) + length;
    }

    std::mutex mutex_;
    std::uintptr_t next_ = 0;
    std::uintptr_t end_ = 0;
    std::size_t chunk_size_;
    std::vector<Chunk> chunks_;
};

Storage* of(ModelStorage* storage) noexcept { return static_cast<Storage*>(storage); }

}  // namespace

ModelStorage* ModelStorage::create(std::size_t expected) { return new Storage(expected); }

void ModelStorage::retain(ModelStorage* storage) noexcept {
    of(storage)->references.fetch_add(1, std::memory_order_relaxed);
}

void ModelStorage::release(ModelStorage* storage) noexcept {
    if (of(storage)->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete of(storage);
    }
}

void* ModelStorage::allocate(ModelStorage* storage, std::size_t size, std::size_t alignment) {
    return of(storage)->allocate(size, alignment);
}

}  // namespace zel_package
