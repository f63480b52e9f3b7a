/* What a real program may do to the allocator that serves it: the program
 * the fault tests run under the launcher (it links no allocator of its
 * own).
 *
 *   faults-fixture environment MS   8 threads allocate, resize and release
 *                                   for MS milliseconds while the main
 *                                   thread sets, unsets, puts and clears
 *                                   variables; then prints what a change of
 *                                   ALLOCATOR_SCRIBBLE and of
 *                                   ALLOCATOR_ALGORITHM does to the next
 *                                   allocation
 *   faults-fixture cancel ROUNDS    each round, 4 threads loop over malloc,
 *                                   free and pthread_testcancel until they
 *                                   are cancelled
 *   faults-fixture damage FROM COUNT CALL
 *                                   overwrites COUNT bytes of a block's
 *                                   header from offset FROM with 0x41, as an
 *                                   overrun of the block in front of it
 *                                   does, then calls CALL (malloc: a request
 *                                   only the damaged block seems to fit;
 *                                   free: the damaged block's release)
 *   faults-fixture environ-lost HOW the program's environment is lost
 *                                   before it ends, by HOW: clearenv, unset
 *                                   (of every ALLOCATOR_ variable) or
 *                                   overwrite (of the strings themselves,
 *                                   as perl's $0 does)
 *   faults-fixture release COUNT    COUNT blocks allocated and released
 *   faults-fixture fork             a block released in the parent and one
 *                                   in a child of fork, which it waits for
 *   faults-fixture double-free      a block released twice
 *   faults-fixture label TEXT       a block named TEXT (by malloc_name) kept
 *                                   to the end
 *   faults-fixture take-descriptors FILE
 *                                   puts FILE on every descriptor from 3 up
 *                                   that is open, as a program that closes
 *                                   what it did not open and reuses the
 *                                   numbers, then releases a block */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "allocator.h"

extern char **environ;

/* The preloaded allocator's, found when the fixture is loaded. */
extern void *malloc_name(size_t size, const char *name) __attribute__((weak));

static volatile int g_stop;

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void *allocate_and_release(void *seed_pointer) {
    unsigned seed = (unsigned)(uintptr_t)seed_pointer;
    void *held[16] = {0};
    while (!g_stop) {
        unsigned slot = rand_r(&seed) % 16;
        size_t size = 8 + rand_r(&seed) % 2000;
        if (held[slot] && rand_r(&seed) % 2)
            held[slot] = realloc(held[slot], size);
        else {
            free(held[slot]);
            held[slot] = malloc(size);
        }
    }
    for (unsigned i = 0; i < 16; ++i)
        free(held[i]);
    return NULL;
}

static int only_byte(const unsigned char *bytes, size_t count, unsigned char byte) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != byte)
            return 0;
    return 1;
}

/* Through an integer: the compiler knows the size malloc was asked for. */
static const struct mem_block *header_of(const void *user) {
    return (const struct mem_block *)((uintptr_t)user - sizeof(struct mem_block));
}

/* The environment array grows with new names (a move of the array), shrinks
 * by unsetenv, and goes altogether with clearenv. */
static int change_environment(double milliseconds) {
    enum { threads = 8 };
    pthread_t workers[threads];
    for (uintptr_t i = 0; i < threads; ++i)
        pthread_create(&workers[i], NULL, allocate_and_release, (void *)(i + 1));
    static char put[] = "FAULTS_PUT=1";
    double end = now_ms() + milliseconds;
    for (unsigned round = 0; now_ms() < end; ++round) {
        char name[32];
        for (unsigned i = 0; i < 40; ++i) {
            snprintf(name, sizeof name, "FAULTS_%u_%u", round % 7, i);
            setenv(name, "value", 1);
        }
        putenv(put);
        for (unsigned i = 0; i < 40; i += 2) {
            snprintf(name, sizeof name, "FAULTS_%u_%u", round % 7, i);
            unsetenv(name);
        }
        if (round % 3 == 0)
            clearenv();
    }
    g_stop = 1;
    for (unsigned i = 0; i < threads; ++i)
        pthread_join(workers[i], NULL);

    /* Large enough for a region of its own: fresh pages hold zeros. */
    enum { big = 1 << 20 };
    setenv("ALLOCATOR_SCRIBBLE", "", 1);
    unsigned char *marked = malloc(big);
    unsetenv("ALLOCATOR_SCRIBBLE");
    unsigned char *plain = malloc(big);
    printf("scribble set: %s, unset: %s\n", only_byte(marked, big, 0xAA) ? "marked" : "not marked",
           only_byte(plain, big, 0) ? "zeros" : "not zeros");
    setenv("ALLOCATOR_ALGORITHM", "no reuse", 1);
    void *alone = malloc(16);
    unsetenv("ALLOCATOR_ALGORITHM");
    printf("no reuse: %s\n", header_of(alone)->region_start == header_of(alone)
                                 ? "a region of its own"
                                 : "placed in another region");
    return 0;
}

static void *loop_until_cancelled(void *unused) {
    (void)unused;
    for (;;) {
        free(malloc(64));
        pthread_testcancel();
    }
    return NULL;
}

static int cancel_rounds(long rounds) {
    enum { threads = 4 };
    for (long round = 0; round < rounds; ++round) {
        pthread_t workers[threads];
        for (unsigned i = 0; i < threads; ++i)
            pthread_create(&workers[i], NULL, loop_until_cancelled, NULL);
        usleep(200);
        for (unsigned i = 0; i < threads; ++i)
            pthread_cancel(workers[i]);
        for (unsigned i = 0; i < threads; ++i)
            pthread_join(workers[i], NULL);
    }
    printf("%ld rounds\n", rounds);
    return 0;
}

/* `victim` is split off the free tail of `front`, so its header lies right
 * behind front's bytes. Earlier blocks with room for it are used up first. */
static int damage_header(long from, long count, const char *call) {
    enum { front_size = 100000, victim_size = 1000 };
    char *front = malloc(front_size);
    char *victim = NULL;
    for (int tries = 0; tries < 10000; ++tries) {
        victim = malloc(victim_size);
        if (victim == front + front_size + sizeof(struct mem_block))
            break;
    }
    if (victim != front + front_size + sizeof(struct mem_block)) {
        printf("no block behind the front one\n");
        return 1;
    }
    printf("victim %p\n", (void *)victim);
    fflush(stdout);
    memset(victim - sizeof(struct mem_block) + from, 0x41, (size_t)count);
    if (strcmp(call, "malloc") == 0)
        printf("malloc gave %p\n", malloc(50000));
    else
        free(victim);
    return 0;
}

static int lose_environment(const char *how) {
    free(malloc(100));
    if (strcmp(how, "clearenv") == 0) {
        clearenv();
    } else if (strcmp(how, "unset") == 0) {
        unsetenv("ALLOCATOR_MAP_AT_EXIT");
        unsetenv("ALLOCATOR_HISTORY");
        unsetenv("ALLOCATOR_LOG");
    } else {
        for (char **entry = environ; *entry; ++entry)
            memset(*entry, 'x', strlen(*entry));
    }
    free(malloc(200));
    return 0;
}

static int take_descriptors(const char *path) {
    free(malloc(64));
    int own = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != own && fcntl(fd, F_GETFD) != -1)
            dup2(own, fd);
    free(malloc(64));
    printf("taken\n");
    return 0;
}

static int release(long count) {
    for (long i = 0; i < count; ++i)
        free(malloc(64));
    printf("released %ld\n", count);
    return 0;
}

static int release_in_a_child(void) {
    free(malloc(64));
    pid_t child = fork();
    if (child == 0) {
        free(malloc(64));
        exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    free(malloc(64));
    printf("child %d\n", (int)child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "environment") == 0)
        return change_environment(atof(argv[2]));
    if (argc == 3 && strcmp(argv[1], "cancel") == 0)
        return cancel_rounds(atol(argv[2]));
    if (argc == 5 && strcmp(argv[1], "damage") == 0)
        return damage_header(atol(argv[2]), atol(argv[3]), argv[4]);
    if (argc == 3 && strcmp(argv[1], "environ-lost") == 0)
        return lose_environment(argv[2]);
    if (argc == 3 && strcmp(argv[1], "release") == 0)
        return release(atol(argv[2]));
    if (argc == 2 && strcmp(argv[1], "fork") == 0)
        return release_in_a_child();
    if (argc == 3 && strcmp(argv[1], "take-descriptors") == 0)
        return take_descriptors(argv[2]);
    if (argc == 3 && strcmp(argv[1], "label") == 0)
        return malloc_name && malloc_name(64, argv[2]) ? 0 : 1;
    if (argc == 2 && strcmp(argv[1], "double-free") == 0) {
        void *block = malloc(32);
        free(block);
        free(block);
        return 0;
    }
    fprintf(stderr, "usage: faults-fixture MODE ...\n");
    return 2;
}
