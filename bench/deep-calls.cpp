// M allocations and releases of one small block, made DEPTH calls down from
// main, beside a block that keeps the region mapped: what a record's stack
// costs with the stack as deep as a real program's.
//
//     deep-calls DEPTH M
//
// prints: deep-calls depth=DEPTH pairs=M ns_per_pair=X
#include "bench.h"

static double g_elapsed;

// Not a tail call, so that every level keeps its frame.
__attribute__((noinline)) static long descend(long level, long depth, long pairs) {
    if (level < depth)
        return descend(level + 1, depth, pairs) + 1;
    double start = now_ns();
    for (long i = 0; i < pairs; i++) {
        void *block = malloc(16);
        __asm__ volatile("" : : "r"(block) : "memory");
        free(block);
    }
    g_elapsed = now_ns() - start;
    return 1;
}

int main(int argc, char **argv) {
    long depth = argument(argc, argv, 1, 40);
    long pairs = argument(argc, argv, 2, 100000);
    void *keeper = malloc(16);
    long levels = descend(1, depth, pairs);
    free(keeper);
    printf("deep-calls depth=%ld pairs=%ld ns_per_pair=%.1f\n", levels, pairs,
           g_elapsed / (double)pairs);
    return 0;
}
