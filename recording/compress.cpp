#include "recording/compress.h"

#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

// Level 6: some 8% smaller than zstd's default (3) on a g++ compile's
// history, at a cost lost in the recording's own.
static const int compression_level = 6;
// A frame's window: the whole buffer (256 KiB and the record that fills it),
// since each frame is one buffer.
static const unsigned window_log = 19;
// The match finder's tables, 2^16 entries each at the most, for frames of
// 256 KiB: level 6 would take 2^19 and 2^18, 3 MiB that zstd clears before
// the first frame, which a short process pays for whole (tar's recording
// into .zst took 2,126 page faults with them, 1,460 without; 1,302 into
// text). The g++ compile's and perl's histories come out the same size
// within 0.3%, and compress some 15% faster.
static const unsigned table_log = 16;

static ZSTD_CCtx *g_context;
static char *g_output;
static size_t g_output_capacity;
static size_t g_input_capacity;

// Level 6 as zstd tunes it for an input of `length` bytes, or for a whole
// buffer when the length is not known yet (blocks flushed as they come).
// A frame known to be short, as a short process's only frame or a last one
// at exit, gets the level's tables and search for its size: smaller tables
// to clear, and a frame some 1 to 3% smaller (tar's, sort's, python3's).
static ZSTD_compressionParameters parameters(unsigned long long length) {
    ZSTD_compressionParameters p = ZSTD_getCParams(compression_level, length, 0);
    if (p.windowLog > window_log)
        p.windowLog = window_log;
    if (p.hashLog > table_log)
        p.hashLog = table_log;
    if (p.chainLog > table_log)
        p.chainLog = table_log;
    return p;
}

// zstd tunes its levels in four classes of input size; the context has room
// for the largest of them.
static size_t context_bytes_needed(size_t input_capacity) {
    const unsigned long long lengths[] = {ZSTD_CONTENTSIZE_UNKNOWN, 16 * 1024, 128 * 1024,
                                          256 * 1024, input_capacity};
    size_t most = 0;
    for (unsigned long long length : lengths) {
        size_t bytes = ZSTD_estimateCStreamSize_usingCParams(parameters(length));
        if (bytes > most)
            most = bytes;
    }
    return most;
}

// The parameters for the next frame, set before it starts.
static bool use_parameters(const ZSTD_compressionParameters &p) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(g_context, ZSTD_c_windowLog, p.windowLog)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(g_context, ZSTD_c_hashLog, p.hashLog)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(g_context, ZSTD_c_chainLog, p.chainLog)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(g_context, ZSTD_c_searchLog, p.searchLog)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(g_context, ZSTD_c_minMatch, p.minMatch)) &&
           !ZSTD_isError(
               ZSTD_CCtx_setParameter(g_context, ZSTD_c_targetLength, p.targetLength)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(g_context, ZSTD_c_strategy, p.strategy));
}

bool compress_open(size_t input_capacity) {
    if (g_context) {
        compress_restart();
        return true;
    }
    size_t context_bytes = context_bytes_needed(input_capacity);
    size_t output_bytes = ZSTD_compressBound(input_capacity) + ZSTD_CStreamOutSize();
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

// Blocks of a frame went out flushed, and the frame has not ended: its
// parameters stay until it does.
static bool g_frame_open;

void compress_restart() {
    if (g_context)
        ZSTD_CCtx_reset(g_context, ZSTD_reset_session_only);
    g_frame_open = false;
}

size_t compress_bytes(const void *prefix, size_t prefix_length, const void *bytes,
                      size_t length, bool flush, const char **out) {
    size_t total = prefix_length + length;
    if (!g_context || total > g_input_capacity)
        return 0;
    if (!g_frame_open &&
        !use_parameters(parameters(flush ? ZSTD_CONTENTSIZE_UNKNOWN : total)))
        return 0;
    ZSTD_outBuffer o = {g_output, g_output_capacity, 0};
    ZSTD_inBuffer first = {prefix, prefix_length, 0};
    size_t left = prefix_length ? ZSTD_compressStream2(g_context, &o, &first, ZSTD_e_continue) : 0;
    ZSTD_inBuffer in = {bytes, length, 0};
    if (!ZSTD_isError(left) && first.pos == prefix_length)
        left = ZSTD_compressStream2(g_context, &o, &in, flush ? ZSTD_e_flush : ZSTD_e_end);
    // The output holds the bound of the whole input, so the calls finish.
    if (ZSTD_isError(left) || left != 0 || first.pos != prefix_length) {
        compress_restart();
        return 0;
    }
    g_frame_open = flush;
    *out = g_output;
    return o.pos;
}

size_t compress_whole(const void *bytes, size_t length, size_t room_after, const char **out) {
    if (!g_context || length > g_input_capacity || room_after > g_output_capacity)
        return 0;
    compress_restart();
    if (!use_parameters(parameters(length)))
        return 0;
    size_t n = ZSTD_compress2(g_context, g_output, g_output_capacity - room_after, bytes, length);
    if (ZSTD_isError(n))
        return 0;
    *out = g_output;
    return n;
}
