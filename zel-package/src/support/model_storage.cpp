// The storage of a read's model lists and small payloads (model_allocator.hpp):
// a bump allocator over chunks that double from the first, up to 32 MiB, so
// that a small package maps little and a large one maps a few chunks. The
// first chunk is as large as the bytes expected, at least 4 KiB: a read
// expects its message's size, about that of the model on a package of
// records, so its first blocks already sit on huge pages (on the 64 MiB
// records package, 390 fewer page faults than chunks growing from 256 KiB),
// and the model of a small package holds memory in proportion to it (5,000
// models of a 1.4 KB package keep a few KiB each, not a 256 KiB chunk each).
// Chunks of 2 MiB and more come mapped and advised for transparent huge pages
// (allocate_bytes).
//
// Blocks are never freed one by one from the chunks: the chunks go with the
// storage. A read seals its storage before it returns, and every block asked
// for after that comes from `operator new` and is freed to it, so a model
// whose lists are edited at length holds what the same edits hold on the heap,
// beside the blocks that the read made.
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

#include "support/payload_blocks.hpp"
#include "zel_package/model_allocator.hpp"

namespace zel_package {
namespace {

class Storage final : public ModelStorage {
public:
    explicit Storage(std::size_t expected)
        : chunk_size_(std::clamp(expected == 0 ? UNKNOWN_FIRST_CHUNK : expected, SMALLEST_CHUNK, LARGEST_CHUNK)) {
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
        if (sealed_.load(std::memory_order_acquire)) {
            return heap_allocate(size, alignment);
        }
        const std::lock_guard lock(mutex_);
        if (sealed_.load(std::memory_order_relaxed)) {
            return heap_allocate(size, alignment);
        }
        auto at = (next_ + alignment - 1) & ~(alignment - 1);
        if (at < next_ || at > end_ || size > end_ - at) {
            add_chunk(size, alignment);
            at = next_;
        }
        next_ = at + size;
        return reinterpret_cast<void*>(at);
    }

    void deallocate(void* block, std::size_t size, std::size_t alignment) noexcept {
        // Before the seal every block comes from a chunk; after it the chunks
        // no longer change, so they are looked through without the lock.
        if (!sealed_.load(std::memory_order_acquire)) {
            return;
        }
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        for (const Chunk& chunk : chunks_) {
            const auto start = reinterpret_cast<std::uintptr_t>(chunk.start);
            if (at >= start && at - start < chunk.size) {
                return;  // freed with the storage
            }
        }
        size = std::max<std::size_t>(size, 1);
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(block, size, std::align_val_t{alignment});
        } else {
            ::operator delete(block, size);
        }
    }

    void seal() noexcept {
        const std::lock_guard lock(mutex_);
        sealed_.store(true, std::memory_order_release);
    }

    std::atomic<std::size_t> references{1};

private:
    static constexpr std::size_t SMALLEST_CHUNK = std::size_t{4} << 10;
    static constexpr std::size_t UNKNOWN_FIRST_CHUNK = std::size_t{256} << 10;
    static constexpr std::size_t LARGEST_CHUNK = std::size_t{32} << 20;

    static void* heap_allocate(std::size_t size, std::size_t alignment) {
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            return ::operator new(size, std::align_val_t{alignment});
        }
        return ::operator new(size);
    }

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
    std::atomic<bool> sealed_{false};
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

void ModelStorage::deallocate(ModelStorage* storage, void* block, std::size_t size, std::size_t alignment) noexcept {
    of(storage)->deallocate(block, size, alignment);
}

void ModelStorage::seal(ModelStorage* storage) noexcept { of(storage)->seal(); }

}  // namespace zel_package
