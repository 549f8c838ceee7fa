// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc, which
// calls this function at the start of every basic block. The block is named
// by its return address taken relative to the start of the executable, so
// that the names survive address-space randomisation from one campaign run to
// the next, hashed into the 64 KiB map of AFL++'s runtime; an edge is the
// pair of this block and the one before, as afl-cc's instrumentation counts
// it. Built without coverage and without sanitizers (CMakeLists.txt): it
// runs billions of times and must not call itself.

#include <stdint.h>

extern unsigned char* __afl_area_ptr;
extern char __executable_start[];

enum { AFL_MAP_BITS = 16 };

static __thread uint32_t previous_block;

void __sanitizer_cov_trace_pc(void) {
    const uint64_t offset = (uint64_t)((uintptr_t)__builtin_return_address(0) - (uintptr_t)__executable_start);
    const uint32_t block = (uint32_t)((offset * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - AFL_MAP_BITS));
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}
