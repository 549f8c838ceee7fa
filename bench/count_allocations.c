/* Counts the blocks a process takes from malloc (malloc, calloc, realloc,
 * and the aligned forms; operator new comes through malloc), for bench/consumers:
 *   ZEL_ALLOCATIONS=FILE LD_PRELOAD=libcount_allocations.so COMMAND...
 * The count lives in FILE itself, mapped shared, so that it is there however
 * the process ends (a tool may leave with _exit, past every destructor); a
 * process that the command starts adds its own blocks to the same count. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static uint64_t ignored;
static uint64_t* counter = &ignored;

__attribute__((constructor)) static void map_counter(void) {
    const char* path = getenv("ZEL_ALLOCATIONS");
    if (path == NULL) return;
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
        void* page = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (page != MAP_FAILED) counter = page;
    }
    close(fd);
}

static void count(void) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

void* malloc(size_t size) { count(); return __libc_malloc(size); }
void* calloc(size_t n, size_t size) { count(); return __libc_calloc(n, size); }
void* realloc(void* block, size_t size) { count(); return __libc_realloc(block, size); }
void* memalign(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    void* block = __libc_memalign(alignment, size);
    if (block == NULL) return 12; /* ENOMEM */
    *out = block;
    return 0;
}
