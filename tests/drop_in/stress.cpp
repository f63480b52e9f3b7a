// Several threads share one pool of live blocks: each step picks a slot at
// random and fills it, resizes its block or releases it, whoever allocated
// it. Blocks come from every allocation entry point, with alignments up to
// 64 KiB, and each holds a pattern derived from its address that is checked
// before the block is resized or released.
//
// Output on stdout: the memory map printed by one thread while the others
// run, and the map once every block is released; then the ids of the
// allocations the run made ("ids <lowest> <hex digits>", one bit for each id
// from the lowest on), and counters. A fault
// ends the process with status 1 and a line on standard error.
//
// Linked without the C++ runtime; stdout has a static buffer, so that
// printing allocates nothing.

#include "allocator.h"

#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const int thread_count = 4;
const int steps_per_thread = 12000;
const size_t slot_count = 384;
const size_t max_ids = size_t{1} << 22;

struct slot {
    pthread_mutex_t lock;
    unsigned char *p;
    size_t n;
    int owner; // the thread that allocated the block
};

slot pool[slot_count];
unsigned char id_seen[max_ids / 8];
unsigned long lowest_id = ~0ul, highest_id;
unsigned long handovers, aligned_blocks, moves;
bool scribbled;
char out_buffer[1 << 16];

[[noreturn]] void fail(const char *what, const void *p, size_t n, size_t at) {
    char line[200];
    int length = snprintf(line, sizeof line, "stress: %s: block %p of %zu bytes, byte %zu\n",
                          what, p, n, at);
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
    _exit(1);
}

unsigned char pattern(const unsigned char *p, size_t i) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return static_cast<unsigned char>((a >> 3) ^ (a >> 13) ^ (i * 131) ^ (i >> 7));
}

void fill(unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = pattern(p, i);
}

// The first `n` bytes at `p` still hold the pattern of address `origin`.
void check(const unsigned char *p, const unsigned char *origin, size_t n, const char *when) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != pattern(origin, i))
            fail(when, p, n, i);
}

struct random_numbers {
    uint64_t state;
    size_t below(size_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<size_t>(state % bound);
    }
    size_t size() {
        size_t kind = below(100);
        if (kind < 60)
            return below(257);
        if (kind < 92)
            return 257 + below(8192);
        return 8192 + below(200000);
    }
    size_t alignment() { return size_t{16} << below(13); } // 16 .. 65536
};

void record(const unsigned char *p) {
    unsigned long id = reinterpret_cast<const mem_block *>(p)[-1].alloc_id;
    if (id >= max_ids)
        fail("allocation id beyond the record", p, 0, id);
    __atomic_fetch_or(&id_seen[id / 8], static_cast<unsigned char>(1u << (id % 8)),
                      __ATOMIC_RELAXED);
    unsigned long seen = __atomic_load_n(&lowest_id, __ATOMIC_RELAXED);
    while (id < seen &&
           !__atomic_compare_exchange_n(&lowest_id, &seen, id, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
    seen = __atomic_load_n(&highest_id, __ATOMIC_RELAXED);
    while (id > seen &&
           !__atomic_compare_exchange_n(&highest_id, &seen, id, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

void check_new_block(unsigned char *p, size_t n, size_t alignment, bool zeroed) {
    if (!p)
        fail("allocation failed", p, n, 0);
    if (reinterpret_cast<uintptr_t>(p) % alignment != 0)
        fail("misaligned block", p, n, alignment);
    if (malloc_usable_size(p) < n)
        fail("fewer usable bytes than asked", p, n, malloc_usable_size(p));
    for (size_t i = 0; i < n; ++i)
        if (zeroed ? p[i] != 0 : scribbled && p[i] != 0xAA)
            fail(zeroed ? "calloc left a byte unzeroed" : "new byte not scribbled", p, n, i);
    record(p);
    fill(p, n);
}

void take(slot &s, random_numbers &random, int thread) {
    size_t n = random.size();
    size_t alignment = 8;
    unsigned char *p = nullptr;
    bool zeroed = false;
    switch (random.below(7)) {
    case 0: {
        size_t count = 1 + random.below(4);
        p = static_cast<unsigned char *>(calloc(count, n));
        n *= count;
        zeroed = true;
        break;
    }
    case 1:
        alignment = random.alignment();
        p = static_cast<unsigned char *>(aligned_alloc(alignment, n));
        break;
    case 2: {
        alignment = random.alignment();
        void *out = nullptr;
        if (posix_memalign(&out, alignment, n) != 0)
            fail("posix_memalign failed", nullptr, n, alignment);
        p = static_cast<unsigned char *>(out);
        break;
    }
    case 3:
        alignment = random.alignment();
        p = static_cast<unsigned char *>(memalign(alignment, n));
        break;
    case 4:
        p = static_cast<unsigned char *>(realloc(nullptr, n));
        break;
    default:
        p = static_cast<unsigned char *>(malloc(n));
        break;
    }
    if (alignment > 8)
        __atomic_fetch_add(&aligned_blocks, 1, __ATOMIC_RELAXED);
    check_new_block(p, n, alignment, zeroed);
    s.p = p;
    s.n = n;
    s.owner = thread;
}

void resize(slot &s, random_numbers &random, int thread) {
    check(s.p, s.p, s.n, "pattern overwritten before realloc");
    size_t n = random.size();
    unsigned char *old = s.p;
    unsigned char *q = static_cast<unsigned char *>(
        random.below(4) == 0 ? reallocarray(s.p, 1, n) : realloc(s.p, n));
    if (n == 0) {
        // realloc to zero bytes released the block.
        if (q)
            fail("realloc to 0 returned a block", q, 0, 0);
        s.p = nullptr;
        return;
    }
    if (!q)
        fail("realloc failed", old, n, 0);
    check(q, old, n < s.n ? n : s.n, "realloc lost contents");
    if (malloc_usable_size(q) < n)
        fail("fewer usable bytes than asked after realloc", q, n, malloc_usable_size(q));
    if (q != old) {
        __atomic_fetch_add(&moves, 1, __ATOMIC_RELAXED);
        record(q);
    }
    if (s.owner != thread)
        __atomic_fetch_add(&handovers, 1, __ATOMIC_RELAXED);
    fill(q, n);
    s.p = q;
    s.n = n;
}

void release(slot &s, int thread) {
    check(s.p, s.p, s.n, "pattern overwritten before free");
    if (s.owner != thread)
        __atomic_fetch_add(&handovers, 1, __ATOMIC_RELAXED);
    free(s.p);
    s.p = nullptr;
}

void *churn(void *argument) {
    int thread = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    random_numbers random{0x9E3779B97F4A7C15ull * static_cast<uint64_t>(thread + 1)};
    for (int step = 0; step < steps_per_thread; ++step) {
        if (thread == 0 && step == steps_per_thread / 2) {
            printf("== while the threads run\n");
            print_memory();
        }
        slot &s = pool[random.below(slot_count)];
        if (pthread_mutex_trylock(&s.lock) != 0)
            continue;
        if (!s.p)
            take(s, random, thread);
        else if (random.below(3) == 0)
            resize(s, random, thread);
        else
            release(s, thread);
        pthread_mutex_unlock(&s.lock);
    }
    return nullptr;
}

} // namespace

int main() {
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    scribbled = getenv("ALLOCATOR_SCRIBBLE") != nullptr;
    for (slot &s : pool)
        pthread_mutex_init(&s.lock, nullptr);

    pthread_t threads[thread_count];
    for (int t = 0; t < thread_count; ++t)
        if (pthread_create(&threads[t], nullptr, churn,
                           reinterpret_cast<void *>(static_cast<intptr_t>(t))) != 0)
            fail("pthread_create failed", nullptr, 0, static_cast<size_t>(t));
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);

    // What is left goes back from this thread, which allocated none of it.
    for (slot &s : pool)
        if (s.p)
            release(s, -1);

    printf("== after every block is released\n");
    print_memory();
    // One hex digit for every four ids from the lowest on, lowest id in the
    // digit's lowest bit.
    printf("ids %lu ", lowest_id);
    for (unsigned long id = lowest_id; id <= highest_id; id += 4) {
        unsigned digit = 0;
        for (unsigned bit = 0; bit < 4; ++bit)
            if (id + bit <= highest_id && (id_seen[(id + bit) / 8] >> ((id + bit) % 8)) & 1)
                digit |= 1u << bit;
        putchar("0123456789abcdef"[digit]);
    }
    putchar('\n');
    printf("handovers %lu\naligned %lu\nmoves %lu\n", handovers, aligned_blocks, moves);
    return 0;
}
