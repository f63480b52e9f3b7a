// One call of the allocation family per run, for the tests of bad inputs,
// misused pointers and aligned requests to read back.
//
//   drop_in_probe call <function> <argument>...
//       Allocates a 100-byte block, then makes the call between two memory
//       maps ("== before", "== after") and prints "outcome <result>": "null
//       <errno>", "pointer", or for posix_memalign "<return value>
//       untouched|set"; then "old intact" or "old changed" for the block,
//       which realloc and reallocarray are given to resize. Sizes are
//       decimal, "max", "max-<n>" or "2^<n>".
//   drop_in_probe misuse <kind> <free|realloc|malloc_usable_size> [<dir>]
//       Prints "pointer <p>" and passes a pointer that is no block in use to
//       the call, which should abort. "forged" builds a fake block in a file
//       mapping, <dir>/forged, and writes the same bytes to <dir>/expected.
//   drop_in_probe aligned <function>
//       Allocates with every alignment from 16 to twice the page size and
//       64 KiB (valloc and pvalloc: the page size), resizes and releases each
//       block, printing the maps between.
//
// Linked without the C++ runtime; stdout has a static buffer, so the only
// blocks in the maps are the probe's own.

#include "allocator.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

char out_buffer[1 << 16];
int a_global;

size_t parse_size(const char *text) {
    if (strncmp(text, "max", 3) == 0)
        return text[3] == '-' ? SIZE_MAX - strtoull(text + 4, nullptr, 0) : SIZE_MAX;
    if (strncmp(text, "2^", 2) == 0)
        return size_t{1} << strtoul(text + 2, nullptr, 0);
    return strtoull(text, nullptr, 0);
}

const char *errno_name(int error) {
    switch (error) {
    case 0:
        return "0";
    case ENOMEM:
        return "ENOMEM";
    case EINVAL:
        return "EINVAL";
    default:
        return "other";
    }
}

void show_map(const char *label) {
    printf("== %s\n", label);
    print_memory();
}

unsigned char pattern(const void *origin, size_t i) {
    uintptr_t a = reinterpret_cast<uintptr_t>(origin);
    return static_cast<unsigned char>((a >> 4) ^ (i * 37) ^ (i >> 8));
}

void fill(unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = pattern(p, i);
}

bool holds(const unsigned char *p, const void *origin, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != pattern(origin, i))
            return false;
    return true;
}

int call(int argc, char **argv) {
    if (argc < 1)
        return 2;
    const char *function = argv[0];
    size_t a = argc > 1 ? parse_size(argv[1]) : 0;
    size_t b = argc > 2 ? parse_size(argv[2]) : 0;
    // A live block, whose region's free tail a careless refusal could use.
    const size_t old_size = 100;
    unsigned char *old = static_cast<unsigned char *>(malloc(old_size));
    fill(old, old_size);
    void *sentinel = &a_global;
    void *out = sentinel;
    int returned = 0;

    show_map("before");
    errno = 0;
    void *result = nullptr;
    if (strcmp(function, "malloc") == 0)
        result = malloc(a);
    else if (strcmp(function, "calloc") == 0)
        result = calloc(a, b);
    else if (strcmp(function, "realloc") == 0)
        result = realloc(old, a);
    else if (strcmp(function, "reallocarray") == 0)
        result = reallocarray(old, a, b);
    else if (strcmp(function, "posix_memalign") == 0)
        returned = posix_memalign(&out, a, b);
    else if (strcmp(function, "aligned_alloc") == 0)
        result = aligned_alloc(a, b);
    else if (strcmp(function, "memalign") == 0)
        result = memalign(a, b);
    else if (strcmp(function, "valloc") == 0)
        result = valloc(a);
    else if (strcmp(function, "pvalloc") == 0)
        result = pvalloc(a);
    else
        return 2;
    int error = errno;
    show_map("after");

    if (strcmp(function, "posix_memalign") == 0)
        printf("outcome %s %s\n", errno_name(returned), out == sentinel ? "untouched" : "set");
    else if (result)
        printf("outcome pointer\n");
    else
        printf("outcome null %s\n", errno_name(error));
    printf("old %s\n", malloc_usable_size(old) >= old_size && holds(old, old, old_size)
                           ? "intact"
                           : "changed");
    return 0;
}

// Fills the file at `path` with `length` copies of `bytes`' layout and
// returns it mapped shared, so that a write through the mapping reaches the
// file even if the process dies.
unsigned char *shared_file(const char *path, const void *bytes, size_t length) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, bytes, length) != static_cast<ssize_t>(length))
        return nullptr;
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<unsigned char *>(mapped);
}

bool write_file(const char *path, const void *bytes, size_t length) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool done = fd >= 0 && write(fd, bytes, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && done;
}

// A pointer that is not the user area of a block in use, of the given kind.
void *bad_pointer(const char *kind, const char *dir, int *on_stack) {
    unsigned char *kept = static_cast<unsigned char *>(malloc(200));
    unsigned char *second = static_cast<unsigned char *>(malloc(200));
    if (strcmp(kind, "double-free") == 0) {
        // `kept` holds the region, so the freed block stays in the list.
        free(second);
        return second;
    }
    if (strcmp(kind, "moved-away") == 0) {
        unsigned char *moved = static_cast<unsigned char *>(realloc(second, 1 << 20));
        return moved != second ? second : nullptr;
    }
    if (strcmp(kind, "unmapped") == 0) {
        // Alone in its region, whose release unmaps it.
        unsigned char *alone = static_cast<unsigned char *>(malloc(1 << 20));
        free(alone);
        return alone;
    }
    if (strcmp(kind, "stack") == 0)
        return on_stack;
    if (strcmp(kind, "global") == 0)
        return &a_global;
    if (strcmp(kind, "middle") == 0)
        return kept + 40;
    if (strcmp(kind, "unaligned") == 0)
        return kept + 1;
    if (strcmp(kind, "header") == 0)
        return second - sizeof(mem_block);
    if (strcmp(kind, "low") == 0)
        return reinterpret_cast<void *>(uintptr_t{4096});
    if (strcmp(kind, "forged") == 0 && dir) {
        // A copy of a live block, header and all, elsewhere in memory.
        char forged[4096], expected[4096];
        snprintf(forged, sizeof forged, "%s/forged", dir);
        snprintf(expected, sizeof expected, "%s/expected", dir);
        const size_t length = sizeof(mem_block) + 200;
        const void *header = reinterpret_cast<const void *>(
            reinterpret_cast<uintptr_t>(second) - sizeof(mem_block));
        unsigned char *copy = shared_file(forged, header, length);
        if (!copy || !write_file(expected, copy, length))
            return nullptr;
        return copy + sizeof(mem_block);
    }
    return nullptr;
}

int misuse(int argc, char **argv) {
    if (argc < 2)
        return 2;
    int on_stack = 0;
    void *p = bad_pointer(argv[0], argc > 2 ? argv[2] : nullptr, &on_stack);
    if (!p)
        return 3;
    printf("pointer %p\n", p);
    fflush(stdout);
    if (strcmp(argv[1], "free") == 0)
        free(p);
    else if (strcmp(argv[1], "realloc") == 0)
        printf("returned %p\n", realloc(p, 64));
    else if (strcmp(argv[1], "malloc_usable_size") == 0)
        printf("returned %zu\n", malloc_usable_size(p));
    else
        return 2;
    printf("no abort\n");
    return 0;
}

void *aligned_block(const char *function, size_t alignment, size_t size) {
    if (strcmp(function, "posix_memalign") == 0) {
        void *out = nullptr;
        return posix_memalign(&out, alignment, size) == 0 ? out : nullptr;
    }
    if (strcmp(function, "aligned_alloc") == 0)
        return aligned_alloc(alignment, size);
    if (strcmp(function, "memalign") == 0)
        return memalign(alignment, size);
    if (strcmp(function, "valloc") == 0)
        return valloc(size);
    return pvalloc(size);
}

// For each alignment and size: the map with the block, the map once it is
// resized and released, then one line with the pointer, its usable bytes,
// whether shrinking kept it in place, whether resizing kept its contents and
// whether its region is still mapped after the release.
int aligned(int argc, char **argv) {
    if (argc < 1)
        return 2;
    const char *function = argv[0];
    size_t page = static_cast<size_t>(getpagesize());
    bool page_only = strcmp(function, "valloc") == 0 || strcmp(function, "pvalloc") == 0;
    size_t alignments[16];
    size_t count = 0;
    if (page_only) {
        alignments[count++] = page;
    } else {
        for (size_t a = 16; a <= 2 * page; a *= 2)
            alignments[count++] = a;
        alignments[count++] = 65536;
    }
    const size_t sizes[] = {1, 3000};

    show_map("start");
    for (size_t i = 0; i < count; ++i)
        for (size_t size : sizes) {
            char label[64];
            unsigned char *p =
                static_cast<unsigned char *>(aligned_block(function, alignments[i], size));
            if (!p) {
                printf("failed %zu %zu\n", alignments[i], size);
                continue;
            }
            size_t usable = malloc_usable_size(p);
            fill(p, size);
            snprintf(label, sizeof label, "allocated %zu %zu", alignments[i], size);
            show_map(label);
            void *region = reinterpret_cast<mem_block *>(p)[-1].region_start;

            unsigned char *shrunk = static_cast<unsigned char *>(realloc(p, size / 2 + 1));
            bool kept = shrunk && holds(shrunk, p, size / 2 + 1);
            unsigned char *grown = static_cast<unsigned char *>(realloc(shrunk, 3 * size + 5000));
            kept = kept && grown && holds(grown, p, size / 2 + 1);
            free(grown);
            unsigned char residency;
            bool mapped = mincore(region, 1, &residency) == 0;
            snprintf(label, sizeof label, "released %zu %zu", alignments[i], size);
            show_map(label);
            printf("block %zu %zu %p usable %zu shrunk %s contents %s region %s\n",
                   alignments[i], size, static_cast<void *>(p), usable,
                   shrunk == p ? "in-place" : "moved", kept ? "kept" : "lost",
                   mapped ? "mapped" : "unmapped");
        }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    if (argc < 2)
        return 2;
    if (strcmp(argv[1], "call") == 0)
        return call(argc - 2, argv + 2);
    if (strcmp(argv[1], "misuse") == 0)
        return misuse(argc - 2, argv + 2);
    if (strcmp(argv[1], "aligned") == 0)
        return aligned(argc - 2, argv + 2);
    return 2;
}
