// The program the fork, exec and naming tests record. It carries its own copy
// of the allocator, so every allocation of its process is recorded.
//
//   history-fixture fork BLOCKS   BLOCKS labelled blocks, then a child that
//                                 allocates, releases and exits
//   history-fixture exec          allocates, then execs itself as "small"
//   history-fixture small         a few allocations and releases
//   history-fixture work          allocations, reallocations and releases;
//                                 prints a digest and exits with status 3
//   history-fixture --file-limit BYTES MODE...
//                                 runs MODE with files limited to BYTES and
//                                 SIGXFSZ ignored, as on a disk that fills up
//
// Every mode first writes "fixture pid <pid>" on standard error, unbuffered,
// so that a test knows which files are whose.
#include "allocator.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static void run_self(char **argv) {
    execv("/proc/self/exe", argv);
    perror("execv");
    exit(125);
}

// The parent's list at the fork: labelled blocks with released ones among
// them, and a region of its own that the child empties. The child releases
// inherited blocks and allocates into the inherited regions; the parent
// carries on once it is gone.
static int fork_mode(long blocks) {
    char label[32];
    void **kept = static_cast<void **>(calloc(static_cast<size_t>(blocks), sizeof(void *)));
    for (long i = 0; i < blocks; ++i) {
        snprintf(label, sizeof label, "parent %ld", i);
        kept[i] = malloc_name(static_cast<size_t>(16 + i % 7 * 24), label);
    }
    for (long i = 0; i < blocks; i += 3) {
        free(kept[i]);
        kept[i] = nullptr;
    }
    void *large = malloc_name(20000, "parent large");
    kept[1] = realloc(kept[1], 300);
    malloc_name(8, "fork marker");

    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 125;
    }
    if (child == 0) {
        free(large);
        free(kept[1]);
        void *a = malloc_name(40, "child 0");
        void *b = malloc_name(5000, "child 1");
        malloc_name(16, "child 2");
        free(a);
        free(b);
        exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    malloc_name(24, "after fork");
    free(kept[2]);
    printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

// The second image must not take over the first one's history.
static int exec_mode(char **argv) {
    malloc_name(100, "before exec");
    char *again[] = {argv[0], const_cast<char *>("small"), nullptr};
    run_self(again);
    return 125;
}

static int small_mode() {
    void *p = malloc_name(200, "small");
    free(malloc_name(50, "released"));
    free(p);
    return 0;
}

// Allocations alone first, more than the recorder buffers before it writes,
// and only then releases: the release trace lines on standard error come
// after the first write of records, so a file size limit meets the history
// before it meets standard error.
static int work_mode() {
    enum { count = 600 };
    static unsigned char *blocks[count];
    unsigned long state = 12345;
    unsigned long digest = 0;
    for (int i = 0; i < count; ++i) {
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        size_t size = 8 + (state >> 33) % 700;
        blocks[i] = static_cast<unsigned char *>(malloc(size));
        memset(blocks[i], i & 0xff, size);
        digest = digest * 31 + size;
    }
    for (int i = 0; i < count; i += 2) {
        blocks[i] = static_cast<unsigned char *>(realloc(blocks[i], 900));
        digest = digest * 31 + blocks[i][0];
    }
    for (int i = 0; i < count; ++i) {
        digest = digest * 31 + blocks[i][1];
        free(blocks[i]);
    }
    printf("work %d blocks, digest %lu\n", count, digest);
    return 3;
}

int main(int argc, char **argv) {
    fprintf(stderr, "fixture pid %d\n", static_cast<int>(getpid()));
    if (argc > 3 && strcmp(argv[1], "--file-limit") == 0) {
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = strtoul(argv[2], nullptr, 10);
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            perror("setrlimit");
            return 125;
        }
        argv[2] = argv[0];
        run_self(argv + 2);
    }
    if (argc == 3 && strcmp(argv[1], "fork") == 0)
        return fork_mode(strtol(argv[2], nullptr, 10));
    if (argc == 2 && strcmp(argv[1], "exec") == 0)
        return exec_mode(argv);
    if (argc == 2 && strcmp(argv[1], "small") == 0)
        return small_mode();
    if (argc == 2 && strcmp(argv[1], "work") == 0)
        return work_mode();
    fprintf(stderr, "usage: history-fixture fork BLOCKS | exec | small | work\n"
                    "       history-fixture --file-limit BYTES MODE...\n");
    return 2;
}
