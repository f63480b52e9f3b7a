// N live blocks of random sizes from 8 to 4,096 bytes, both ends of each
// written, then M random replacements: one block released and a new one of
// a new random size put in its place. Only the replacements are timed. The
// pointer table is mapped directly, so it is not one of the allocator's
// blocks.
//
//     live-blocks N M [seed]
//
// prints: live-blocks n=N replacements=M ns_per_replacement=X
#include "bench.h"

#include <sys/mman.h>

static char *allocate_block(uint64_t *random) {
    size_t size = random_size(random, 8, 4096);
    char *block = (char *)malloc(size);
    if (!block) {
        fprintf(stderr, "live-blocks: cannot allocate %zu bytes\n", size);
        exit(1);
    }
    block[0] = 1;
    block[size - 1] = 2;
    return block;
}

int main(int argc, char **argv) {
    long n = argument(argc, argv, 1, 1000);
    long m = argument(argc, argv, 2, 100000);
    uint64_t random = (uint64_t)argument(argc, argv, 3, 1);
    char **table = (char **)mmap(NULL, (size_t)n * sizeof(char *),
                                 PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) {
        perror("live-blocks: mmap");
        return 1;
    }
    for (long i = 0; i < n; i++)
        table[i] = allocate_block(&random);
    double start = now_ns();
    for (long j = 0; j < m; j++) {
        long i = (long)(next_random(&random) % (uint64_t)n);
        free(table[i]);
        table[i] = allocate_block(&random);
    }
    double end = now_ns();
    printf("live-blocks n=%ld replacements=%ld ns_per_replacement=%.1f\n", n,
           m, (end - start) / (double)m);
    return 0;
}
