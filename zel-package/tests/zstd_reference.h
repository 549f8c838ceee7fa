#ifndef ZEL_PACKAGE_TESTS_ZSTD_REFERENCE_H
#define ZEL_PACKAGE_TESTS_ZSTD_REFERENCE_H
/* The reference decoder of the zstd tests: the whole zstd decompressor, every
 * legacy format included, built from the same source as the legacy decoders
 * into the shared library zstd_full_legacy1. Only these functions leave it;
 * see zstd.cmake for why. */

#include <stddef.h>

/* The library is compiled with hidden visibility; these are its interface. */
#define ZSTD_REFERENCE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* One ZSTD_decompressDCtx call over `source` with a fresh context. Returns
 * the decoded size or an error code. */
ZSTD_REFERENCE_API size_t zstd_reference_decompress(void* destination, size_t capacity, const void* source, size_t source_size);

/* Non-zero when `result` is an error code. */
ZSTD_REFERENCE_API unsigned zstd_reference_is_error(size_t result);

/* The reference build's name for the error code `result`. */
ZSTD_REFERENCE_API const char* zstd_reference_error_name(size_t result);

#ifdef __cplusplus
}
#endif

#endif
