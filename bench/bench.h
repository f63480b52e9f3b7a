// What the workloads share: a seeded generator, so that every allocator is
// given the same sequence of requests, a monotonic clock, and argument
// parsing. Plain C, so that no language runtime allocates behind the
// allocator under test.
#ifndef BENCH_H
#define BENCH_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

// splitmix64: cheap, no state but one word, and good enough to pick sizes.
static inline uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// A request size drawn uniformly from [low, high].
static inline size_t random_size(uint64_t *state, size_t low, size_t high) {
    return low + (size_t)(next_random(state) % (high - low + 1));
}

static inline double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// The numeric argument at `index`, or `fallback` when there are fewer
// arguments. A malformed or non-positive one ends the program.
static inline long argument(int argc, char **argv, int index, long fallback) {
    if (index >= argc)
        return fallback;
    char *end;
    long value = strtol(argv[index], &end, 10);
    if (*argv[index] == '\0' || *end != '\0' || value <= 0) {
        fprintf(stderr, "%s: argument %d must be a positive number: %s\n",
                argv[0], index, argv[index]);
        exit(2);
    }
    return value;
}

#endif
