#include "recording/compress.h"

#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

// zstd's default level: the g++ history compresses to about a seventh of its
// text at a cost well under the recording's own.
static const int compression_level = 3;

static ZSTD_CCtx *g_context;
static char *g_output;
static size_t g_output_capacity;
static size_t g_input_capacity;

bool compress_open(size_t input_capacity) {
    if (g_context)
        return true;
    ZSTD_compressionParameters parameters =
        ZSTD_getCParams(compression_level, input_capacity, 0);
    size_t context_bytes = ZSTD_estimateCCtxSize_usingCParams(parameters);
    size_t output_bytes = ZSTD_compressBound(input_capacity);
    void *memory = mmap(nullptr, context_bytes + output_bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    g_context = ZSTD_initStaticCCtx(memory, context_bytes);
    if (!g_context) {
        munmap(memory, context_bytes + output_bytes);
        return false;
    }
    g_output = static_cast<char *>(memory) + context_bytes;
    g_output_capacity = output_bytes;
    g_input_capacity = input_capacity;
    return true;
}

size_t compress_frame(const char *text, size_t length, const char **frame) {
    if (!g_context || length > g_input_capacity)
        return 0;
    size_t written = ZSTD_compressCCtx(g_context, g_output, g_output_capacity, text, length,
                                       compression_level);
    if (ZSTD_isError(written))
        return 0;
    *frame = g_output;
    return written;
}
