// The floor of the design: what a release and a list walk cost with no
// allocator code around them, for the tables to set the allocator beside.
//
//     floor trace K       K releases' worth of trace lines: the two lines the
//                         release path writes, each after its own terminal
//                         check, to whatever standard error is
//     floor walk N LAYOUT passes (about 4,000,000 headers in all) of a first-fit search that finds nothing,
//                         over N headers laid out as LAYOUT says:
//                           page: one block per region, each header at the
//                           start of its own page, the list in mapping order
//                           (down through memory, as fresh mappings land);
//                           scattered: the same pages, the list in no order
//                           of address, as when the holes of unmapped
//                           regions are mapped again;
//                           packed: blocks sharing one region, the list up
//                           through it, headers 88 bytes apart (the blocks
//                           of 8-byte requests)
//     floor region K      K one-page regions mapped, written at both ends and
//                         unmapped, as a block alone in its region costs
//
// prints: floor trace=K ns_per_release=X
//         floor walk=N layout=L passes=K ns_per_header=X ns_per_walk=Y
//         floor region=K ns_per_region=X
#include "bench.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "allocator.h"

// The release path's lines carry the allocator's source path as its build
// names it; the line numbers have the same number of digits as the real ones.
#ifndef ALLOCATOR_SOURCE
#error "ALLOCATOR_SOURCE must name the allocator's source file"
#endif

// Any address will do for the first line; this one looks like a block's.
static char some_block[16];

static void trace(long k) {
    char name[33] = "";
    for (long i = 0; i < k; i++) {
        int saved_errno = errno;
        const void *ptr = some_block;
        if (isatty(STDERR_FILENO))
            fprintf(stderr, "%s%s%s:%d:%s%s()%s: FREE request at %p\n",
                    "\033[0;31m", ALLOCATOR_SOURCE, "\033[0m", 502,
                    "\033[1;34m", "free", "\033[0m", ptr);
        else
            fprintf(stderr, "%s:%d:%s(): FREE request at %p\n", ALLOCATOR_SOURCE,
                    502, "free", ptr);
        if (isatty(STDERR_FILENO))
            fprintf(stderr,
                    "%s%s%s:%d:%s%s()%s: Freeing block:%s, region size: %zu\n",
                    "\033[0;31m", ALLOCATOR_SOURCE, "\033[0m", 510,
                    "\033[1;34m", "free", "\033[0m", name, (size_t)4096);
        else
            fprintf(stderr, "%s:%d:%s(): Freeing block:%s, region size: %zu\n",
                    ALLOCATOR_SOURCE, 510, "free", name, (size_t)4096);
        errno = saved_errno;
    }
}

static void *map(size_t length) {
    void *base = mmap(NULL, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        perror("floor: mmap");
        exit(1);
    }
    return base;
}

// First fit's loop, with a request no block can hold: it reads each header's
// size, usage and next, as the search does, and visits the whole list.
static size_t search(const struct mem_block *head) {
    size_t visited = 0;
    for (const struct mem_block *block = head; block; block = block->next) {
        visited++;
        if (block->size - block->usage > SIZE_MAX / 2)
            break;
    }
    return visited;
}

static void walk(long n, const char *layout) {
    int scattered = strcmp(layout, "scattered") == 0;
    int one_per_page = scattered || strcmp(layout, "page") == 0;
    if (!one_per_page && strcmp(layout, "packed") != 0) {
        fprintf(stderr, "floor: layout is page, scattered or packed, not %s\n",
                layout);
        exit(2);
    }
    size_t page = (size_t)getpagesize();
    size_t stride = one_per_page ? page : 88;
    size_t length = ((size_t)n * stride + page - 1) / page * page;
    char *base = (char *)map(length);
    // Regions mapped one after another mostly land below each other, and
    // none of them is big enough for a huge page.
    madvise(base, length, MADV_NOHUGEPAGE);
    // slots[i] is where the i-th block of the list lies, counted in strides.
    long *slots = (long *)map((size_t)n * sizeof(long));
    for (long i = 0; i < n; i++)
        slots[i] = one_per_page ? n - 1 - i : i;
    uint64_t random = 1;
    for (long i = n - 1; scattered && i > 0; i--) {
        long j = (long)(next_random(&random) % (uint64_t)(i + 1));
        long slot = slots[i];
        slots[i] = slots[j];
        slots[j] = slot;
    }
    struct mem_block *head = NULL;
    for (long i = n - 1; i >= 0; i--) {
        struct mem_block *block = (struct mem_block *)(base + (size_t)slots[i] * stride);
        block->alloc_id = (unsigned long)i;
        block->size = stride;
        block->usage = stride;
        block->region_start = (struct mem_block *)(one_per_page ? (char *)block : base);
        block->region_size = one_per_page ? page : length;
        block->next = head;
        head = block;
    }
    long passes = 1 + 4000000 / n;
    search(head);
    size_t visited = 0;
    double start = now_ns();
    for (long p = 0; p < passes; p++)
        visited += search(head);
    double end = now_ns();
    if (visited != (size_t)passes * (size_t)n) {
        fprintf(stderr, "floor: the walk visited %zu headers\n", visited);
        exit(1);
    }
    printf("floor walk=%ld layout=%s passes=%ld ns_per_header=%.2f ns_per_walk=%.1f\n",
           n, layout, passes, (end - start) / (double)visited,
           (end - start) / (double)passes);
}

static void region(long k) {
    size_t page = (size_t)getpagesize();
    for (long i = 0; i < k; i++) {
        volatile char *base = (volatile char *)map(page);
        base[0] = 1;
        base[page - 1] = 2;
        if (munmap((void *)base, page) != 0) {
            perror("floor: munmap");
            exit(1);
        }
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: floor trace K | walk N page|packed | region K\n");
        return 2;
    }
    long count = argument(argc, argv, 2, 1);
    if (strcmp(argv[1], "walk") == 0) {
        walk(count, argc > 3 ? argv[3] : "page");
        return 0;
    }
    double start = now_ns();
    if (strcmp(argv[1], "trace") == 0)
        trace(count);
    else if (strcmp(argv[1], "region") == 0)
        region(count);
    else {
        fprintf(stderr, "floor: unknown measurement %s\n", argv[1]);
        return 2;
    }
    double end = now_ns();
    printf("floor %s=%ld ns_per_%s=%.1f\n", argv[1], count,
           strcmp(argv[1], "trace") == 0 ? "release" : "region",
           (end - start) / (double)count);
    return 0;
}
