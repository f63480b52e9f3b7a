// Fixed allocation sequences whose maps and trace lines the scenario tests
// read back. argv[1] names the sequence; some take one more argument.
//
// Output on stdout: "== <label>" followed by a memory map, and
// "value <key> <text>" for facts a map does not show (pointers, bytes,
// whether a region is still mapped). Every run first prints the map as main
// finds it, which shows whether anything allocated before main.
//
// The program is linked without the C++ runtime, so it sticks to the C
// library, and it gives stdout a static buffer so that printing allocates
// nothing and the ids in the maps are the sequence's own.

#include "allocator.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

char out_buffer[1 << 16];

void show_map(const char *label) {
    printf("== %s\n", label);
    print_memory();
}

void show_pointer(const char *key, const void *ptr) {
    printf("value %s %p\n", key, ptr);
}

// Reads up to the block's rounded size, past what was asked for. The empty
// asm hides where the pointer came from, so that the compiler's object-size
// checks do not take the bytes beyond the request for an overflow.
void show_bytes(const char *key, const void *ptr, size_t count) {
    const unsigned char *bytes = static_cast<const unsigned char *>(ptr);
    asm volatile("" : "+r"(bytes));
    printf("value %s ", key);
    for (size_t i = 0; i < count; ++i)
        printf("%02x", bytes[i]);
    printf("\n");
}

// Whether the kernel still has a mapping at `base`, which must be page
// aligned: mincore() fails with ENOMEM for an unmapped page.
void show_mapped(const char *key, const void *base) {
    unsigned char residency;
    bool mapped = mincore(const_cast<void *>(base), 1, &residency) == 0;
    if (!mapped && errno != ENOMEM) {
        perror("mincore");
        exit(3);
    }
    printf("value %s %s\n", key, mapped ? "yes" : "no");
}

const void *header_of(const void *user_area) {
    return static_cast<const char *>(user_area) - sizeof(mem_block);
}

int three_pages(int, char **) {
    char key[16];
    for (int i = 0; i < 3; ++i) {
        snprintf(key, sizeof key, "p%d", i);
        show_pointer(key, malloc(4000));
    }
    show_map("three");
    return 0;
}

int page_edges(int, char **) {
    show_pointer("one_page", malloc(4016));
    show_pointer("two_pages", malloc(4017));
    show_map("edges");
    return 0;
}

int small_sizes(int, char **) {
    const size_t sizes[] = {0, 0, 1, 8, 9};
    char key[16];
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        snprintf(key, sizeof key, "p%zu", i);
        show_pointer(key, malloc(sizes[i]));
    }
    show_map("small");
    return 0;
}

void allocate_six(void *blocks[6]) {
    const size_t sizes[] = {100, 100, 100, 10, 100, 100};
    for (int i = 0; i < 6; ++i)
        blocks[i] = malloc(sizes[i]);
}

int six_blocks(int, char **) {
    void *blocks[6];
    allocate_six(blocks);
    show_map("six");
    free(blocks[1]);
    free(blocks[3]);
    show_map("freed");
    show_pointer("second", blocks[1]);
    show_pointer("ten", malloc(10));
    show_map("reused");
    malloc(10);
    show_map("again");
    return 0;
}

// argv[0]: the order in which blocks 1, 3, 5 and 6 (counted from 1) are
// released once 2 and 4 are free, e.g. "6153".
int release_four(int argc, char **argv) {
    if (argc < 1 || strlen(argv[0]) != 4 || strspn(argv[0], "1356") != 4)
        return 2;
    void *blocks[6];
    allocate_six(blocks);
    const void *base = header_of(blocks[0]);
    free(blocks[1]);
    free(blocks[3]);
    char label[32];
    for (int k = 0; k < 4; ++k) {
        free(blocks[argv[0][k] - '1']);
        snprintf(label, sizeof label, "release %d", k + 1);
        show_map(label);
        snprintf(label, sizeof label, "mapped_%d", k + 1);
        show_mapped(label, base);
    }
    return 0;
}

// Four regions, the second holding two blocks; they are released in the
// middle, at the tail and at the head of the list.
int release_positions(int, char **) {
    void *head = malloc(4000);
    void *middle_first = malloc(2000);
    void *middle_second = malloc(1000);
    void *third = malloc(4000);
    void *tail = malloc(4000);
    show_map("four");
    free(middle_first);
    show_map("middle half");
    show_mapped("mapped_middle_half", header_of(middle_first));
    free(middle_second);
    show_map("middle");
    show_mapped("mapped_middle", header_of(middle_first));
    free(tail);
    show_map("tail");
    show_mapped("mapped_tail", header_of(tail));
    free(head);
    show_map("head");
    show_mapped("mapped_head", header_of(head));
    free(third);
    show_map("last");
    show_mapped("mapped_last", header_of(third));
    return 0;
}

// A block at the base of a fresh region, a free block taken whole, and a
// block split off a tail that holds old bytes.
int scribble(int, char **) {
    void *fresh = malloc(10);
    show_bytes("fresh", fresh, 24);
    void *old = malloc(1000);
    memset(old, 0x5c, 1000);
    free(old);
    void *reused = malloc(100);
    show_pointer("old", old);
    show_pointer("reused", reused);
    show_bytes("reused_bytes", reused, 112);
    void *split = malloc(16);
    show_pointer("split", split);
    show_bytes("split_bytes", split, 16);
    show_map("scribble");
    return 0;
}

// A block grown in place by realloc: the old bytes kept, the new ones
// marked as new, the free tail behind them untouched.
int realloc_growth(int, char **) {
    void *block = malloc(10);
    memset(block, 0x11, 16);
    void *grown = realloc(block, 40);
    show_pointer("block", block);
    show_pointer("grown", grown);
    show_bytes("grown_bytes", grown, 48);
    show_map("realloc_growth");
    return 0;
}

int calloc_bytes(int, char **) {
    void *anchor = malloc(8);
    void *dirty = malloc(16);
    memset(dirty, 0x5c, 16);
    free(dirty);
    void *cleared = calloc(3, 5);
    show_pointer("dirty", dirty);
    show_pointer("cleared", cleared);
    show_bytes("cleared_bytes", cleared, 16);
    show_pointer("zero_count", calloc(0, 16));
    show_pointer("zero_size", calloc(16, 0));
    show_map("calloc");
    free(anchor);
    return 0;
}

// Six one-page regions whose blocks leave free tails of 376, 1000, 504,
// 2000, 504 and 2000 bytes; no setup request fits an earlier tail, so every
// strategy builds the same list. Then one request with a real size of 376.
int algorithm(int, char **) {
    show_pointer("reuse_empty", reuse(0));
    const size_t sizes[] = {3640, 3016, 3512, 2016, 3512, 2016};
    for (size_t size : sizes)
        malloc(size);
    show_map("setup");
    show_pointer("chosen", reuse(296));
    show_pointer("probe", malloc(296));
    show_map("probe");
    return 0;
}

int labels(int, char **) {
    malloc_name(500, "Test Allocation: 0");
    void *long_label = malloc_name(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    malloc_name(16, nullptr);
    malloc(16);
    show_pointer("long_label", long_label);
    free(long_label);
    void *unlabelled = malloc(16);
    show_pointer("unlabelled", unlabelled);
    show_map("kept");
    free(unlabelled);
    show_pointer("null_label", malloc_name(16, nullptr));
    show_map("labels");
    return 0;
}

int trace(int, char **) {
    void *first = malloc(100);
    malloc(100);
    void *big = malloc(5000);
    show_pointer("first", first);
    show_pointer("big", big);
    free(nullptr);
    free(first);
    free(big);
    show_pointer("zero", realloc(nullptr, 0));
    void *traced = malloc_name(40, "traced");
    show_pointer("traced", traced);
    show_pointer("realloc_zero", realloc(traced, 0));
    show_map("trace");
    return 0;
}

// A seeded sequence of allocations, resizes and releases over a set of
// slots. Every live block carries a pattern derived from its slot and
// generation; the contents are checked before each resize and release and
// at every checkpoint, where the live blocks and the map are printed.
const int slot_count = 48;
const int operation_count = 3000;
const int checkpoint_every = 600;

struct slot {
    unsigned char *ptr;
    size_t size;
    unsigned tag;
};

slot slots[slot_count];
uint64_t random_state;

uint64_t next_random() {
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    return random_state * 0x2545F4914F6CDD1DULL;
}

size_t random_below(size_t limit) { return next_random() % limit; }

size_t random_size() {
    size_t kind = random_below(100);
    if (kind < 5)
        return 0;
    if (kind < 45)
        return 1 + random_below(64);
    if (kind < 75)
        return 65 + random_below(448);
    if (kind < 90)
        return 513 + random_below(3504);
    return 4017 + random_below(8000);
}

unsigned char pattern(unsigned tag, size_t offset) {
    return static_cast<unsigned char>(tag * 131 + offset * 7 + (offset >> 8));
}

void fill(slot &s, size_t from) {
    for (size_t i = from; i < s.size; ++i)
        s.ptr[i] = pattern(s.tag, i);
}

[[noreturn]] void bad_block(int index, size_t offset, unsigned char seen,
                            unsigned char expected) {
    fflush(stdout);
    fprintf(stderr,
            "bad block: slot %d at %p (size %zu), byte %zu is 0x%02x, "
            "expected 0x%02x\n",
            index, static_cast<void *>(slots[index].ptr), slots[index].size,
            offset, seen, expected);
    exit(1);
}

void check(int index, size_t count) {
    const slot &s = slots[index];
    for (size_t i = 0; i < count; ++i)
        if (s.ptr[i] != pattern(s.tag, i))
            bad_block(index, i, s.ptr[i], pattern(s.tag, i));
}

void require(bool condition, const char *what) {
    if (!condition) {
        fflush(stdout);
        fprintf(stderr, "random: %s\n", what);
        exit(1);
    }
}

void checkpoint(int number) {
    printf("value live_%d", number);
    for (int i = 0; i < slot_count; ++i) {
        if (!slots[i].ptr)
            continue;
        check(i, slots[i].size);
        printf(" %p:%zu", static_cast<void *>(slots[i].ptr), slots[i].size);
    }
    printf("\n");
    char label[32];
    snprintf(label, sizeof label, "checkpoint %d", number);
    show_map(label);
}

void place(int index, unsigned tag) {
    slot &s = slots[index];
    s.size = random_size();
    s.tag = tag;
    size_t kind = random_below(4);
    if (kind == 0) {
        s.ptr = static_cast<unsigned char *>(malloc(s.size));
    } else if (kind == 1) {
        char label[40];
        snprintf(label, sizeof label, "slot %d tag %u", index, tag);
        s.ptr = static_cast<unsigned char *>(malloc_name(s.size, label));
    } else if (kind == 2) {
        s.ptr = static_cast<unsigned char *>(calloc(1, s.size));
        require(s.ptr != nullptr, "calloc returned null");
        for (size_t i = 0; i < s.size; ++i)
            if (s.ptr[i] != 0)
                bad_block(index, i, s.ptr[i], 0);
    } else {
        s.ptr = static_cast<unsigned char *>(realloc(nullptr, s.size));
    }
    require(s.ptr != nullptr, "allocation returned null");
    fill(s, 0);
}

void resize(int index, unsigned tag) {
    slot &s = slots[index];
    check(index, s.size);
    size_t size = random_below(8) == 0 ? 0 : random_size();
    void *moved = realloc(s.ptr, size);
    if (size == 0) {
        require(moved == nullptr, "realloc to 0 bytes returned a block");
        s.ptr = nullptr;
        return;
    }
    require(moved != nullptr, "realloc returned null");
    s.ptr = static_cast<unsigned char *>(moved);
    check(index, s.size < size ? s.size : size);
    s.size = size;
    s.tag = tag;
    fill(s, 0);
}

int random_sequence(int argc, char **argv) {
    if (argc < 1)
        return 2;
    random_state = strtoull(argv[0], nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1;
    for (int op = 1; op <= operation_count; ++op) {
        int index = static_cast<int>(random_below(slot_count));
        unsigned tag = static_cast<unsigned>(op);
        if (!slots[index].ptr) {
            place(index, tag);
        } else if (random_below(2) == 0) {
            resize(index, tag);
        } else {
            check(index, slots[index].size);
            free(slots[index].ptr);
            slots[index].ptr = nullptr;
        }
        if (op % checkpoint_every == 0)
            checkpoint(op / checkpoint_every);
    }
    return 0;
}

struct scenario {
    const char *name;
    int (*run)(int argc, char **argv);
};

const scenario scenarios[] = {
    {"three_pages", three_pages},
    {"page_edges", page_edges},
    {"small_sizes", small_sizes},
    {"six_blocks", six_blocks},
    {"release_four", release_four},
    {"release_positions", release_positions},
    {"scribble", scribble},
    {"calloc", calloc_bytes},
    {"realloc_growth", realloc_growth},
    {"algorithm", algorithm},
    {"labels", labels},
    {"trace", trace},
    {"random", random_sequence},
};

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    show_map("start");
    if (argc >= 2)
        for (const scenario &s : scenarios)
            if (strcmp(argv[1], s.name) == 0)
                return s.run(argc - 2, argv + 2);
    fprintf(stderr, "usage: %s <scenario> [argument]\n", argv[0]);
    return 2;
}
