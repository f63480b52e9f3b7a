// The program the recorder's own tests record: stacks of a known shape,
// names, a munmap the kernel refuses, and threads that begin after the
// process has used many thread-specific keys. It carries its own copy of the
// allocator, so every allocation of its process is recorded.
//
//   history-stacks chain DEPTH   DEPTH nested calls, then one labelled
//                                allocation, 128 times over; prints the
//                                return address of each call, innermost first
//   history-stacks branches BITS 2^BITS allocations, each from its own path
//                                of BITS nested calls, and the same again
//   history-stacks names         allocations whose names the record gives
//   history-stacks munmap        a release whose region the kernel keeps
//   history-stacks threads       forty keys, then four threads that allocate
//   history-stacks work          allocations, moves and releases
//   history-stacks --fixed-layout MODE...
//                                runs MODE with the address space laid out
//                                as in every other such run
#include "allocator.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <unistd.h>

static bool g_refuse_munmap;

// The allocator's munmap, as the kernel would answer it for an address it
// does not know; the C library's own unmapping is left alone.
extern "C" int munmap(void *address, size_t length) noexcept {
    if (g_refuse_munmap) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

static uintptr_t g_returns[4096];

// Not a tail call, so that every level keeps its frame.
__attribute__((noinline)) static int nest(int level, int depth) {
    g_returns[depth - level] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (level == depth) {
        void *p = malloc_name(24, "deep");
        __asm__ volatile("" : : "r"(p) : "memory");
        return 1;
    }
    return nest(level + 1, depth) + 1;
}

static int chain_mode(int depth) {
    if (depth < 1 || depth > 4000)
        return 2;
    // Once for each of a thread's first records, walked by libgcc, and as
    // many times again, walked by libunwind.
    int levels = 0;
    for (volatile int round = 0; round < 128; round = round + 1)
        levels = nest(1, depth);
    for (int i = 0; i < levels; ++i)
        printf("0x%lx\n", static_cast<unsigned long>(g_returns[i]));
    return 0;
}

// Two call sites a level: every path of bits is a stack of its own.
__attribute__((noinline)) static int fork_path(unsigned path, int level) {
    if (level == 0) {
        free(malloc(16));
        return 1;
    }
    if (path & 1)
        return fork_path(path >> 1, level - 1) + 1;
    return fork_path(path >> 1, level - 1) + 2;
}

__attribute__((noinline)) static int walk_paths(int bits) {
    int sum = 0;
    for (unsigned path = 0; path < (1u << bits); ++path)
        sum += fork_path(path, bits);
    return sum;
}

static int branches_mode(int bits) {
    if (bits < 1 || bits > 16)
        return 2;
    int sum = 0;
    // One call site for both passes: the same paths are the same stacks.
    for (volatile int pass = 0; pass < 2; pass = pass + 1)
        sum += walk_paths(bits);
    printf("%d\n", sum);
    return 0;
}

// A name set, cut, emptied by a split and an aligned block, and kept by a
// block taken whole again.
static int names_mode() {
    void *first = malloc_name(10, "first");
    void *cut = malloc_name(10, "a label longer than the name field of a block");
    void *plain = malloc(10);
    void *reused = malloc_name(3000, "reused");
    void *after = malloc(10);
    free(reused);
    void *taken = malloc(2000);
    void *aligned = memalign(256, 100);
    void *labelled_again = malloc_name(10, "");
    void *blocks[] = {first, cut, plain, taken, after, aligned, labelled_again};
    for (void *block : blocks)
        free(block);
    return 0;
}

static int munmap_mode() {
    void *large = malloc(100000);
    g_refuse_munmap = true;
    free(large);
    g_refuse_munmap = false;
    free(malloc(100000));
    return 0;
}

static void *thread_work(void *) {
    for (int i = 0; i < 50; ++i)
        free(malloc(static_cast<size_t>(16 + i)));
    return nullptr;
}

// Keys beyond the first 32 make the C library allocate on a thread's first
// pthread_setspecific with them, which an unwinder's per-thread cache calls.
static int threads_mode() {
    pthread_key_t keys[40];
    for (pthread_key_t &key : keys)
        if (pthread_key_create(&key, nullptr) != 0)
            return 125;
    pthread_t threads[4];
    for (pthread_t &thread : threads)
        if (pthread_create(&thread, nullptr, thread_work, nullptr) != 0)
            return 125;
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    return 0;
}

static int work_mode() {
    enum { count = 600 };
    static void *blocks[count];
    unsigned long state = 12345;
    for (int i = 0; i < count; ++i) {
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        blocks[i] = malloc(8 + (state >> 33) % 700);
    }
    for (int i = 0; i < count; i += 2)
        blocks[i] = realloc(blocks[i], 900);
    for (void *block : blocks)
        free(block);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "--fixed-layout") == 0) {
        if (!(personality(0xffffffff) & ADDR_NO_RANDOMIZE)) {
            personality(ADDR_NO_RANDOMIZE);
            execv("/proc/self/exe", argv);
            perror("execv");
            return 125;
        }
        argv += 1;
        argc -= 1;
    }
    if (argc == 3 && strcmp(argv[1], "chain") == 0)
        return chain_mode(atoi(argv[2]));
    if (argc == 3 && strcmp(argv[1], "branches") == 0)
        return branches_mode(atoi(argv[2]));
    if (argc == 2 && strcmp(argv[1], "names") == 0)
        return names_mode();
    if (argc == 2 && strcmp(argv[1], "munmap") == 0)
        return munmap_mode();
    if (argc == 2 && strcmp(argv[1], "threads") == 0)
        return threads_mode();
    if (argc == 2 && strcmp(argv[1], "work") == 0)
        return work_mode();
    fprintf(stderr, "usage: history-stacks chain DEPTH | branches BITS | names | munmap | "
                    "threads | work\n       history-stacks --fixed-layout MODE...\n");
    return 2;
}
