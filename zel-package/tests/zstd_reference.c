/*
 * Wraps one-shot zstd decompression in plain functions whose size_t result carries either a
 * decoded size or an error code.
 */
#include "zstd_reference.h"

/* The fetched source's headers: they come first on the include path. */
#include <zstd.h>
#include <zstd_errors.h>

size_t zstd_reference_decompress(void* destination, size_t capacity, const void* source, size_t source_size)
{
    ZSTD_DCtx* const context = ZSTD_createDCtx();
    size_t result;
    if (context == NULL) {
        /* zstd returns an error as its negated code cast to size_t, so the two functions below
           recognise this value too. */
        return (size_t)-(ptrdiff_t)ZSTD_error_memory_allocation;
    }
    result = ZSTD_decompressDCtx(context, destination, capacity, source, source_size);
    ZSTD_freeDCtx(context);
    return result;
}

unsigned zstd_reference_is_error(size_t result)
{
    return ZSTD_isError(result);
}

const char* zstd_reference_error_name(size_t result)
{
    return ZSTD_getErrorName(result);
}
