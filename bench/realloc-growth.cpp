// B buffers grown a few bytes at a time (1 to 16, at random) from nothing to
// 64 KB, interleaved: each round grows every buffer once, so that their
// blocks are neighbours in whatever the allocator keeps. The new last byte is
// written after each growth, and every buffer's first and last bytes are
// checked at the end. The whole growth is timed. The buffer table is static,
// so it is not one of the allocator's blocks.
//
//     realloc-growth [B] [seed]
//
// prints: realloc-growth buffers=B final=65536 reallocs=R ns_per_realloc=X
#include "bench.h"

enum { final_size = 65536, max_buffers = 4096 };

static unsigned char *buffers[max_buffers];
static size_t sizes[max_buffers];

int main(int argc, char **argv) {
    long b = argument(argc, argv, 1, 64);
    uint64_t random = (uint64_t)argument(argc, argv, 2, 1);
    if (b > max_buffers) {
        fprintf(stderr, "realloc-growth: at most %d buffers\n", max_buffers);
        return 2;
    }
    long reallocs = 0;
    long growing = b;
    double start = now_ns();
    while (growing > 0) {
        growing = 0;
        for (long i = 0; i < b; i++) {
            if (sizes[i] == final_size)
                continue;
            size_t size = sizes[i] + random_size(&random, 1, 16);
            if (size > final_size)
                size = final_size;
            unsigned char *grown = (unsigned char *)realloc(buffers[i], size);
            if (!grown) {
                fprintf(stderr, "realloc-growth: cannot grow to %zu bytes\n", size);
                return 1;
            }
            grown[size - 1] = (unsigned char)size;
            if (sizes[i] == 0)
                grown[0] = (unsigned char)i;
            buffers[i] = grown;
            sizes[i] = size;
            reallocs++;
            if (size < final_size)
                growing++;
        }
    }
    double end = now_ns();
    for (long i = 0; i < b; i++) {
        if (buffers[i][0] != (unsigned char)i ||
            buffers[i][final_size - 1] != (unsigned char)final_size) {
            fprintf(stderr, "realloc-growth: buffer %ld lost its contents\n", i);
            return 1;
        }
        free(buffers[i]);
    }
    printf("realloc-growth buffers=%ld final=%d reallocs=%ld ns_per_realloc=%.1f\n",
           b, final_size, reallocs, (end - start) / (double)reallocs);
    return 0;
}
