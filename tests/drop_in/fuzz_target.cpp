// Operation streams for the allocator: each input is read as a sequence of
// steps that allocate with any entry point and alignment, resize, release,
// switch the placement strategy and scribbling, and print the map (to
// /dev/null; the checks print it to a buffer and read it back). After
// every step the live blocks must hold their patterns, sit on their
// boundaries and show in the map with their sizes, and the map must keep the
// list's invariants: each region tiled by its blocks, no region without a
// block in use, ids unique. A fault aborts, which the fuzzer records as a
// crash.
//
// The process's other code allocates from the same allocator, so the map
// holds more blocks than these; only the blocks in `live` are ours. Every
// input releases what it allocated and restores the environment.

#include "allocator.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const size_t slot_count = 16;
const size_t header = sizeof(mem_block);

struct slot {
    unsigned char *p;
    size_t n;     // bytes asked for
    size_t usage; // the block's usage as the map must show it
};

slot live[slot_count];
bool scribbling;

// Bytes of the input, then zeros once it is used up.
struct reader {
    const uint8_t *data;
    size_t left;
    bool empty() const { return left == 0; }
    uint8_t byte() {
        if (left == 0)
            return 0;
        --left;
        return *data++;
    }
    size_t size() {
        uint8_t kind = byte();
        size_t low = byte() | static_cast<size_t>(byte()) << 8;
        switch (kind % 8) {
        case 0:
        case 1:
        case 2:
        case 3:
            return low % 257;
        case 4:
        case 5:
            return low % 4097;
        case 6:
            return low;
        default:
            return low * 5;
        }
    }
};

[[noreturn]] void fault(const char *what, const void *p, size_t detail) {
    fprintf(stderr, "allocator fuzz: %s (block %p, %zu)\n", what, p, detail);
    abort();
}

unsigned char pattern(const void *block, size_t i) {
    uintptr_t a = reinterpret_cast<uintptr_t>(block);
    return static_cast<unsigned char>((a >> 4) ^ (a >> 12) ^ (i * 251) ^ (i >> 9));
}

void fill(slot &s) {
    for (size_t i = 0; i < s.n; ++i)
        s.p[i] = pattern(s.p, i);
}

void check_contents(const slot &s, const void *origin, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s.p[i] != pattern(origin, i))
            fault("contents changed", s.p, i);
}

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// print_memory writes to stdout; `sink` stands in for it while it prints.
void print_memory_to(FILE *sink) {
    if (!sink)
        fault("no stream for the map", nullptr, 0);
    rewind(sink);
    FILE *saved = stdout;
    fflush(stdout);
    stdout = sink;
    print_memory();
    fflush(sink);
    stdout = saved;
}

char map_text[8 << 20];

// The map's text in map_text, through a stream over it; its length.
size_t print_map_text() {
    static FILE *sink = fmemopen(map_text, sizeof map_text, "w");
    print_memory_to(sink);
    long length = ftell(sink);
    if (length < 0 || static_cast<size_t>(length) >= sizeof map_text)
        fault("map too long for the buffer", nullptr, static_cast<size_t>(length));
    return static_cast<size_t>(length);
}

// What a live slot must look like in the map.
void check_slot_block(uintptr_t start, size_t usage, bool *found) {
    for (size_t i = 0; i < slot_count; ++i) {
        const slot &s = live[i];
        if (!s.p || start + header != reinterpret_cast<uintptr_t>(s.p))
            continue;
        if (usage != s.usage)
            fault("block's usage in the map", s.p, usage);
        found[i] = true;
    }
}

void check_all_found(const bool *found) {
    for (size_t i = 0; i < slot_count; ++i)
        if (live[i].p && !found[i])
            fault("live block missing from the map", live[i].p, i);
}

int compare_ids(const void *a, const void *b) {
    size_t x = *static_cast<const size_t *>(a), y = *static_cast<const size_t *>(b);
    return (x > y) - (x < y);
}

// Reads one map line from left to right; anything unexpected fails.
struct cursor {
    const char *at;
    const char *line;

    void expect(const char *text) {
        size_t n = strlen(text);
        if (strncmp(at, text, n) != 0)
            fault("unreadable map line", line, static_cast<size_t>(at - line));
        at += n;
    }
    size_t number(unsigned base) {
        size_t value = 0;
        const char *first = at;
        for (;; ++at) {
            unsigned digit = *at >= '0' && *at <= '9'   ? static_cast<unsigned>(*at - '0')
                             : *at >= 'a' && *at <= 'f' ? static_cast<unsigned>(*at - 'a' + 10)
                                                        : base;
            if (digit >= base)
                break;
            value = value * base + digit;
        }
        if (at == first)
            fault("unreadable map line", line, static_cast<size_t>(at - line));
        return value;
    }
    uintptr_t address() {
        expect("0x");
        return number(16);
    }
};

// The map's lines walked in place, after every step. Nothing here
// allocates: free blocks are never merged and a freed block is never taken
// again by a request of its own size, so every allocation made by a check
// would leave the list longer for every later step to walk.
void check_map() {
    size_t length = print_map_text();
    map_text[length] = '\0';
    static size_t ids[1 << 20];
    size_t id_count = 0;
    bool found[slot_count] = {};
    uintptr_t region_end = 0, next = 0;
    bool in_region = false, busy = false;
    const char title[] = "-- Current Memory State --\n";
    if (strncmp(map_text, title, sizeof title - 1) != 0)
        fault("map without its title", nullptr, 0);
    for (char *line = map_text + sizeof title - 1, *end; *line; line = end + 1) {
        end = strchr(line, '\n');
        if (!end)
            fault("map line without its end", nullptr, 0);
        cursor in = {line, line};
        if (line[1] == 'R') {
            in.expect("[REGION] ");
            uintptr_t start = in.address();
            in.expect("-");
            uintptr_t stop = in.address();
            in.expect(" ");
            size_t n = in.number(10);
            in.expect("\n");
            if (in_region && (next != region_end || !busy))
                fault("region not tiled, or with no block in use", line, next);
            if (stop - start != n)
                fault("region length", line, n);
            next = start;
            region_end = stop;
            in_region = true;
            busy = false;
            continue;
        }
        in.expect("[BLOCK]  ");
        uintptr_t start = in.address();
        in.expect("-");
        uintptr_t stop = in.address();
        in.expect(" (");
        ids[id_count] = in.number(10);
        in.expect(") '");
        // The name may hold anything; the numbers follow its last quote.
        const char *quote = end - 1;
        while (quote > in.at && !(quote[-1] == '\'' && quote[0] == ' '))
            --quote;
        if (!in_region || quote == in.at)
            fault("unreadable map line", line, 0);
        in.at = quote + 1;
        size_t size = in.number(10);
        in.expect(" ");
        size_t usage = in.number(10);
        in.expect(" ");
        size_t usable = in.number(10);
        in.expect("\n");
        if (start != next || stop - start != size || stop > region_end)
            fault("block does not follow the one before it", line, size);
        if (usage > size || (usage != 0 && usage < header) ||
            usable != (usage ? usage - header : 0))
            fault("block's sizes", line, usage);
        if (++id_count == sizeof ids / sizeof ids[0])
            fault("too many blocks for the check", line, id_count);
        busy = busy || usage != 0;
        next = stop;
        check_slot_block(start, usage, found);
    }
    if (in_region && (next != region_end || !busy))
        fault("region not tiled, or with no block in use", nullptr, next);
    qsort(ids, id_count, sizeof ids[0], compare_ids);
    for (size_t i = 1; i < id_count; ++i)
        if (ids[i] == ids[i - 1])
            fault("id used twice", nullptr, ids[i]);
    check_all_found(found);
}

void check_slots() {
    for (const slot &s : live)
        if (s.p)
            check_contents(s, s.p, s.n);
}

// A new block for a slot: aligned as asked, as large as asked, zeroed by
// calloc or scribbled if scribbling is on; then filled with its pattern.
void take(slot &s, unsigned char *p, size_t n, size_t alignment, size_t usable, bool zeroed) {
    if (!p)
        fault("allocation refused", nullptr, n);
    if (reinterpret_cast<uintptr_t>(p) % alignment != 0)
        fault("misaligned block", p, alignment);
    if (malloc_usable_size(p) != usable)
        fault("usable bytes", p, malloc_usable_size(p));
    for (size_t i = 0; i < n; ++i)
        if (zeroed ? p[i] != 0 : scribbling && p[i] != 0xAA)
            fault(zeroed ? "calloc byte not zero" : "byte not scribbled", p, i);
    s = {p, n, usable + header};
    fill(s);
}

void allocate(slot &s, reader &in) {
    uint8_t how = in.byte();
    uint8_t alignment_byte = in.byte();
    size_t n = in.size();
    // Half of the time a power of two up to 64 KiB, otherwise any value
    // below 64, so that invalid alignments are refused too.
    size_t alignment = alignment_byte & 0x80 ? alignment_byte & 0x3f
                                              : size_t{1} << (alignment_byte % 17);
    size_t page = static_cast<size_t>(getpagesize());
    size_t effective = alignment < 8 ? 8 : alignment;
    errno = 0;
    switch (how % 8) {
    case 0:
        take(s, static_cast<unsigned char *>(malloc(n)), n, 8, round8(n), false);
        break;
    case 1: {
        size_t count = 1 + in.byte() % 4;
        take(s, static_cast<unsigned char *>(calloc(count, n)), count * n, 8,
             round8(count * n), true);
        break;
    }
    case 2: {
        void *p = aligned_alloc(alignment, n);
        if (!power_of_two(alignment)) {
            if (p || errno != EINVAL)
                fault("invalid alignment accepted", p, alignment);
            return;
        }
        take(s, static_cast<unsigned char *>(p), n, effective, round8(n), false);
        break;
    }
    case 3: {
        // memalign rounds an alignment up to the next power of two.
        size_t wanted = 8;
        while (wanted < alignment)
            wanted <<= 1;
        take(s, static_cast<unsigned char *>(memalign(alignment, n)), n, wanted,
             round8(n), false);
        break;
    }
    case 4: {
        void *sentinel = &s;
        void *out = sentinel;
        int result = posix_memalign(&out, alignment, n);
        if (!power_of_two(alignment) || alignment < sizeof(void *)) {
            if (result != EINVAL || out != sentinel)
                fault("posix_memalign accepted an invalid alignment", out, alignment);
            return;
        }
        if (result != 0)
            fault("posix_memalign refused", nullptr, n);
        take(s, static_cast<unsigned char *>(out), n, alignment, round8(n), false);
        break;
    }
    case 5:
        take(s, static_cast<unsigned char *>(valloc(n)), n, page, round8(n), false);
        break;
    case 6: {
        size_t pages = (n + page - 1) / page * page;
        take(s, static_cast<unsigned char *>(pvalloc(n)), pages, page, pages, false);
        break;
    }
    default:
        take(s, static_cast<unsigned char *>(realloc(nullptr, n)), n, 8, round8(n), false);
        break;
    }
}

// realloc or reallocarray to a new size: the common prefix survives, in
// place or moved; zero bytes release the block.
void resize(slot &s, reader &in) {
    uint8_t how = in.byte();
    size_t n = in.size();
    size_t count = 1;
    void *q;
    if (how & 1) {
        count = 1 + in.byte() % 3;
        q = reallocarray(s.p, count, n);
    } else {
        q = realloc(s.p, n);
    }
    n *= count;
    if (n == 0) {
        if (q)
            fault("realloc to zero bytes returned a block", q, 0);
        s.p = nullptr;
        return;
    }
    if (!q)
        fault("realloc refused", s.p, n);
    slot moved = {static_cast<unsigned char *>(q), n, round8(n) + header};
    check_contents(moved, s.p, n < s.n ? n : s.n);
    if (malloc_usable_size(q) != round8(n))
        fault("usable bytes after realloc", q, malloc_usable_size(q));
    s = moved;
    fill(s);
}

void release(slot &s) {
    free(s.p);
    s.p = nullptr;
}

// Read through a volatile, so that the compiler does not warn about the
// sizes it would otherwise see exceed any object.
volatile size_t size_max = SIZE_MAX;

// Requests that must be refused without touching anything.
void refuse(reader &in) {
    uint8_t how = in.byte();
    size_t small = in.byte();
    size_t huge = size_max - small;
    void *p;
    errno = 0;
    switch (how % 4) {
    case 0:
        p = malloc(huge);
        break;
    case 1:
        p = calloc(size_max / (2 + small) + 1, 2 + small);
        break;
    case 2:
        p = aligned_alloc(size_t{16} << (small % 12), huge);
        break;
    default:
        p = pvalloc(huge);
        break;
    }
    if (p || errno != ENOMEM)
        fault("impossible request served", p, small);
}

void configure(reader &in) {
    uint8_t choice = in.byte();
    static const char *const strategies[] = {nullptr, "first_fit", "best_fit", "worst_fit",
                                             "no_reuse"};
    const char *strategy = strategies[choice % 5];
    if (strategy)
        setenv("ALLOCATOR_ALGORITHM", strategy, 1);
    else
        unsetenv("ALLOCATOR_ALGORITHM");
    scribbling = choice & 0x80;
    if (scribbling)
        setenv("ALLOCATOR_SCRIBBLE", "1", 1);
    else
        unsetenv("ALLOCATOR_SCRIBBLE");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in = {data, size};
    while (!in.empty()) {
        uint8_t op = in.byte();
        slot &s = live[(op >> 3) % slot_count];
        switch (op % 8) {
        case 0:
        case 1:
        case 2:
            if (s.p)
                release(s);
            else
                allocate(s, in);
            break;
        case 3:
        case 4:
            if (s.p)
                resize(s, in);
            else
                allocate(s, in);
            break;
        case 5:
            refuse(in);
            break;
        case 6:
            configure(in);
            break;
        default: {
            static FILE *discard = fopen("/dev/null", "w");
            print_memory_to(discard);
            break;
        }
        }
        check_slots();
        check_map();
    }
    for (slot &s : live)
        if (s.p)
            release(s);
    unsetenv("ALLOCATOR_ALGORITHM");
    unsetenv("ALLOCATOR_SCRIBBLE");
    scribbling = false;
    return 0;
}
