// Each zstd frame of a recorded .zst history compressed again with the
// parameters given, the way the recorder compresses a frame (one call, the
// whole frame, a context fresh from its own mapping, as a process's first
// frame finds it): the bytes it comes to and the time it takes, beside the
// file as recorded. Shows what a choice of level, tables or strategy would
// cost or save on real histories before the recorder is changed.
//
//     recompress-frames [--rounds N] [--each] [--level L] [--sized] [--hash-log H]
//                       [--table-cap T] [--chain-log C] [--search-log S] [--min-match M]
//                       [--strategy S] HISTORY.zst...
//
// --each prints every frame's figures. --sized takes the level's parameters for each frame's own length (zstd's
// table for inputs of that size) instead of those for 256 KiB frames.
#include <sys/mman.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

struct choice {
    int level = 6;
    bool sized = false;
    int hash_log = 0, chain_log = 0, search_log = 0, min_match = 0, strategy = 0;
    int table_cap = 0;
    int rounds = 5;
    bool each = false;
};

std::vector<std::string> frames_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> frames;
    size_t at = 0;
    while (at < file.size()) {
        size_t length = ZSTD_findFrameCompressedSize(file.data() + at, file.size() - at);
        if (ZSTD_isError(length))
            break;
        if (!ZSTD_isSkippableFrame(file.data() + at, length)) {
            ZSTD_DCtx *d = ZSTD_createDCtx();
            std::string out;
            std::vector<char> piece(ZSTD_DStreamOutSize());
            ZSTD_inBuffer i = {file.data() + at, length, 0};
            while (i.pos < i.size) {
                ZSTD_outBuffer o = {piece.data(), piece.size(), 0};
                if (ZSTD_isError(ZSTD_decompressStream(d, &o, &i)))
                    break;
                out.append(piece.data(), o.pos);
            }
            ZSTD_freeDCtx(d);
            frames.push_back(out);
        }
        at += length;
    }
    return frames;
}

ZSTD_compressionParameters parameters(const choice &c, size_t length) {
    ZSTD_compressionParameters p =
        ZSTD_getCParams(c.level, c.sized ? length : ZSTD_CONTENTSIZE_UNKNOWN, 0);
    if (!c.sized)
        p.windowLog = 19;
    if (c.hash_log)
        p.hashLog = c.hash_log;
    if (c.chain_log)
        p.chainLog = c.chain_log;
    if (c.table_cap && static_cast<int>(p.hashLog) > c.table_cap)
        p.hashLog = c.table_cap;
    if (c.table_cap && static_cast<int>(p.chainLog) > c.table_cap)
        p.chainLog = c.table_cap;
    if (c.search_log)
        p.searchLog = c.search_log;
    if (c.min_match)
        p.minMatch = c.min_match;
    if (c.strategy)
        p.strategy = static_cast<ZSTD_strategy>(c.strategy);
    return ZSTD_adjustCParams(p, length, 0);
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// One frame compressed in a fresh mapping: its length, and the seconds.
size_t compress_fresh(const choice &c, const std::string &frame, double *seconds) {
    ZSTD_compressionParameters p = parameters(c, frame.size());
    size_t context = ZSTD_estimateCCtxSize_usingCParams(p);
    size_t bound = ZSTD_compressBound(frame.size());
    double start = now();
    void *memory = mmap(nullptr, context + bound, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ZSTD_CCtx *cctx = ZSTD_initStaticCCtx(memory, context);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, p.windowLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, p.hashLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, p.chainLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_searchLog, p.searchLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_minMatch, p.minMatch);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_targetLength, p.targetLength);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_strategy, p.strategy);
    size_t n = ZSTD_compress2(cctx, static_cast<char *>(memory) + context, bound, frame.data(),
                              frame.size());
    munmap(memory, context + bound);
    *seconds = now() - start;
    if (ZSTD_isError(n)) {
        std::fprintf(stderr, "recompress-frames: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
    }
    return n;
}

int option(int argc, char **argv, int *i) {
    if (*i + 1 >= argc) {
        std::fprintf(stderr, "recompress-frames: %s needs a value\n", argv[*i]);
        std::exit(2);
    }
    return std::atoi(argv[++*i]);
}

} // namespace

int main(int argc, char **argv) {
    choice c;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds") c.rounds = option(argc, argv, &i);
        else if (a == "--level") c.level = option(argc, argv, &i);
        else if (a == "--sized") c.sized = true;
        else if (a == "--each") c.each = true;
        else if (a == "--hash-log") c.hash_log = option(argc, argv, &i);
        else if (a == "--chain-log") c.chain_log = option(argc, argv, &i);
        else if (a == "--table-cap") c.table_cap = option(argc, argv, &i);
        else if (a == "--search-log") c.search_log = option(argc, argv, &i);
        else if (a == "--min-match") c.min_match = option(argc, argv, &i);
        else if (a == "--strategy") c.strategy = option(argc, argv, &i);
        else paths.push_back(a);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: recompress-frames [options] HISTORY.zst...\n");
        return 2;
    }
    std::printf("%-40s %7s %10s %10s %10s\n", "history", "frames", "items", "bytes", "us");
    for (const std::string &path : paths) {
        std::vector<std::string> frames = frames_of(path);
        size_t items = 0, bytes = 0;
        double total = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            // The quickest of the rounds: the least disturbed by the machine's load.
            double best = 1e9;
            size_t n = 0;
            for (int r = 0; r < c.rounds; ++r) {
                double s;
                n = compress_fresh(c, frames[i], &s);
                best = s < best ? s : best;
            }
            if (c.each)
                std::printf("  frame %-32zu %7s %10zu %10zu %10.1f\n", i + 1, "",
                            frames[i].size(), n, best * 1e6);
            items += frames[i].size();
            bytes += n;
            total += best;
        }
        std::printf("%-40s %7zu %10zu %10zu %10.1f\n", path.c_str(), frames.size(), items,
                    bytes, total * 1e6);
    }
    return 0;
}
