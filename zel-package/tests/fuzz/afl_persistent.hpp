#pragma once
// AFL++'s persistent-mode and shared-memory macros, as afl-cc defines them on
// its command line, for a harness built by plain g++ with
// -fsanitize-coverage=trace-pc and linked with AFL++'s runtime object
// (afl-compiler-rt.o), where no afl-cc is there to define them.
//
// afl-fuzz recognises a persistent harness by the signature string that
// __AFL_LOOP leaves in the binary; __AFL_FUZZ_INIT's __afl_sharedmem_fuzzing
// overrides the runtime's weak default so that the fork server offers test
// cases in shared memory rather than in a file.

#include <unistd.h>

// clang-format off
#define __AFL_FUZZ_INIT() int __afl_sharedmem_fuzzing = 1;extern unsigned int *__afl_fuzz_len;extern unsigned char *__afl_fuzz_ptr;unsigned char __afl_fuzz_alt[1048576];unsigned char *__afl_fuzz_alt_ptr = __afl_fuzz_alt;
#define __AFL_FUZZ_TESTCASE_BUF (__afl_fuzz_ptr ? __afl_fuzz_ptr : __afl_fuzz_alt_ptr)
#define __AFL_FUZZ_TESTCASE_LEN (__afl_fuzz_ptr ? *__afl_fuzz_len : (*__afl_fuzz_len = read(0, __afl_fuzz_alt_ptr, 1048576)) == 0xffffffff ? 0 : *__afl_fuzz_len)
#define __AFL_LOOP(_A) ({ static volatile char *_B __attribute__((used,unused)); _B = (char*)"##SIG_AFL_PERSISTENT##"; __attribute__((visibility("default"))) int _L(unsigned int) __asm__("__afl_persistent_loop"); _L(_A); })
// clang-format on
