// The heap of segment_map, on transparent huge pages. A read builds a model
// about as large as the package out of many small blocks, and raw payloads
// below 2 MiB come from malloc; backed by 4 KiB pages, the first touch of
// each page costs more than the conversion itself.
//
// - operator new takes its blocks back to back from 2 MiB-aligned chunks
//   advised for huge pages, and never gives them back. The tool makes one
//   read and exits, so what is freed before the end is little (validation's
//   working sets), and records packed this tight hold the model in hardly
//   more than its own size. Each thread carves from a chunk of its own, so
//   that a read on several threads needs no lock (a thread that allocates
//   maps at least one chunk; only the pages it touches take memory).
// - malloc's heap is extended once with a large pad that is advised for huge
//   pages, and serves every block below 32 MiB (larger payloads are mapped by
//   the library itself). Where the pad cannot be had (an address-space
//   limit), malloc goes on as it would.

#include "huge_page_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
constexpr std::size_t CHUNK = std::size_t{32} << 20;
constexpr int HEAP_PAD = 512 << 20;
constexpr int USUAL_TOP_PAD = 128 << 10;
constexpr int MMAP_THRESHOLD = 32 << 20;

std::uintptr_t round_up(std::uintptr_t value) { return (value + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
std::uintptr_t round_down(std::uintptr_t value) { return value & ~(HUGE_PAGE - 1); }

// The chunk that operator new carves from on this thread: [next, end).
thread_local std::uint8_t* next = nullptr;
thread_local std::uint8_t* end = nullptr;

void* take(std::size_t size) {
    constexpr std::size_t ALIGNMENT = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    if (size > SIZE_MAX - CHUNK) {
        throw std::bad_alloc();
    }
    size = size == 0 ? ALIGNMENT : (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (size > static_cast<std::size_t>(end - next)) {
        const std::size_t length = size > CHUNK ? round_up(size) : CHUNK;
        void* mapped = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                              -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        auto* start = reinterpret_cast<std::uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(mapped)));
        // Advice only: a kernel without huge pages leaves the mapping as it is.
        (void)::madvise(start, length, MADV_HUGEPAGE);
        next = start;
        end = start + length;
    }
    void* block = next;
    next += size;
    return block;
}

}  // namespace

void use_huge_page_heap() {
    (void)::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    (void)::mallopt(M_TRIM_THRESHOLD, 2 * HEAP_PAD);  // the pad is never given back
    (void)::mallopt(M_TOP_PAD, HEAP_PAD);
    const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // A block larger than the heap's free top makes malloc extend the heap,
    // by the block and the pad; freed, it stays there for the next blocks.
    // (Through a volatile pointer, which the compiler may not elide.)
    void* volatile block = std::malloc(std::size_t{2} << 20);
    std::free(block);
    // Later extensions, and those that fail over to mappings, as usual.
    (void)::mallopt(M_TOP_PAD, USUAL_TOP_PAD);
    const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t start = round_up(before);
    if (after > start + HUGE_PAGE) {
        (void)::madvise(reinterpret_cast<void*>(start), round_down(after) - start, MADV_HUGEPAGE);
    }
}

void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void operator delete(void* /*block*/) noexcept {}
void operator delete[](void* /*block*/) noexcept {}
void operator delete(void* /*block*/, std::size_t /*size*/) noexcept {}
void operator delete[](void* /*block*/, std::size_t /*size*/) noexcept {}
