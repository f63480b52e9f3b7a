// Threads allocating, resizing and releasing at once; fork() while they do;
// and stdio that allocates from inside the allocator's own calls.

#include "harness.h"
#include "memory_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Per-thread pseudo-random numbers, so each thread runs its own sequence.
struct sequence {
    uint64_t state;
    size_t below(size_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>(state >> 33) % bound;
    }
    // Half small blocks; the rest up to a page, or several pages, which
    // mostly get regions of their own, so that releases often unlink and
    // unmap while other threads walk the list.
    size_t block_size() {
        size_t kind = below(100);
        if (kind < 50)
            return 1 + below(256);
        if (kind < 70)
            return 257 + below(4096);
        return 8192 + below(16384);
    }
};

struct slot {
    unsigned char *p = nullptr;
    size_t n = 0;
    uint32_t key = 0;
};

// Allocates, resizes and releases blocks in `slots`, checking each block's
// fill before it is resized or released. Returns the first fault found.
class churner {
public:
    churner(unsigned thread, size_t slot_count)
        : thread_(thread), numbers_{0x9E3779B97F4A7C15ull * (thread + 1)},
          slots_(slot_count) {}

    std::string step() {
        slot &s = slots_[numbers_.below(slots_.size())];
        if (!s.p)
            return take(s);
        if (numbers_.below(10) < 4)
            return resize(s);
        return release(s);
    }

    std::string release_all() {
        for (slot &s : slots_)
            if (s.p) {
                std::string fault = release(s);
                if (!fault.empty())
                    return fault;
            }
        return "";
    }

private:
    uint32_t next_key() { return (thread_ << 24) | (generation_++ & 0xFFFFFF); }

    std::string fault(const char *what, const slot &s, size_t at) {
        char text[160];
        snprintf(text, sizeof text, "thread %u: %s, block %p of %zu bytes, byte %zu",
                 thread_, what, static_cast<void *>(s.p), s.n, at);
        return text;
    }

    std::string take(slot &s) {
        s.n = numbers_.block_size();
        size_t how = numbers_.below(8);
        if (how == 0) {
            s.p = static_cast<unsigned char *>(calloc(1, s.n));
            if (s.p)
                for (size_t i = 0; i < s.n; ++i)
                    if (s.p[i] != 0)
                        return fault("calloc left a byte unzeroed", s, i);
        } else if (how == 1) {
            s.p = static_cast<unsigned char *>(malloc_name(s.n, "churn"));
        } else {
            s.p = static_cast<unsigned char *>(malloc(s.n));
        }
        if (!s.p)
            return fault("allocation failed", s, 0);
        s.key = next_key();
        fill(s.p, s.n, s.key);
        return "";
    }

    std::string resize(slot &s) {
        size_t at = first_mismatch(s.p, s.n, s.key);
        if (at != s.n)
            return fault("fill overwritten before realloc", s, at);
        size_t n = numbers_.block_size();
        unsigned char *q = static_cast<unsigned char *>(realloc(s.p, n));
        if (!q)
            return fault("realloc failed", s, 0);
        size_t kept = n < s.n ? n : s.n;
        s.p = q;
        at = first_mismatch(q, kept, s.key);
        s.n = n;
        if (at != kept)
            return fault("realloc lost contents", s, at);
        s.key = next_key();
        fill(q, n, s.key);
        return "";
    }

    std::string release(slot &s) {
        size_t at = first_mismatch(s.p, s.n, s.key);
        if (at != s.n)
            return fault("fill overwritten before free", s, at);
        free(s.p);
        s.p = nullptr;
        return "";
    }

    unsigned thread_;
    uint32_t generation_ = 0;
    sequence numbers_;
    std::vector<slot> slots_;
};

std::string first_broken_map(const std::string &text, size_t *count) {
    std::string error;
    std::vector<memory_map> maps = parse_maps(text, &error);
    *count = maps.size();
    if (!error.empty())
        return error;
    for (size_t i = 0; i < maps.size(); ++i) {
        std::string broken = check_invariants(maps[i]);
        if (!broken.empty())
            return "map " + std::to_string(i) + ": " + broken;
    }
    return "";
}

// Eight threads work on their own blocks while another prints the map; every
// fill must survive and every printed map must be whole.
TEST(Threads, ConcurrentChurnKeepsBlocksAndMapIntact) {
    const unsigned threads = 8;
    const int steps = 2000;
    std::vector<std::string> faults(threads);
    std::atomic<unsigned> running{threads};
    int map_file = anonymous_file();
    int quiet = open("/dev/null", O_WRONLY);
    {
        redirect no_release_lines(STDERR_FILENO, quiet);
        redirect maps_to_file(STDOUT_FILENO, map_file);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([t, &faults, &running] {
                churner c(t, 24);
                for (int i = 0; i < steps && faults[t].empty(); ++i)
                    faults[t] = c.step();
                if (faults[t].empty())
                    faults[t] = c.release_all();
                --running;
            });
        std::thread printer([&running] {
            for (int printed = 0; running > 0 && printed < 100; ++printed) {
                print_memory();
                std::this_thread::yield();
            }
        });
        for (std::thread &w : workers)
            w.join();
        printer.join();
        print_memory();
    }
    close(quiet);
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(faults[t], "") << "thread " << t;
    size_t maps = 0;
    EXPECT_EQ(first_broken_map(read_file(map_file), &maps), "");
    EXPECT_GE(maps, 2u);
    close(map_file);
}

// What a child of fork() does with the allocator it inherited: allocate,
// resize, use stdio, check, release, and find the list whole.
std::string use_inherited_allocator() {
    churner c(99, 32);
    for (int i = 0; i < 400; ++i) {
        std::string fault = c.step();
        if (!fault.empty())
            return fault;
    }
    FILE *file = fopen("/dev/null", "w");
    if (!file)
        return "fopen failed";
    fprintf(file, "%s\n", "written from the child");
    fclose(file);
    std::string fault = c.release_all();
    if (!fault.empty())
        return fault;
    static text_snapshot map;
    snapshot_memory_map(map);
    size_t maps = 0;
    return first_broken_map(map.str(), &maps);
}

// A child forked while other threads hold or wait for the allocator's lock
// must find it free and the list consistent.
TEST(Fork, ChildAllocatesWhileParentThreadsChurn) {
    const unsigned threads = 3;
    const int rounds = 60;
    std::atomic<bool> stop{false};
    std::vector<std::string> faults(threads);
    int quiet = open("/dev/null", O_WRONLY);
    redirect no_release_lines(STDERR_FILENO, quiet);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([t, &faults, &stop] {
            churner c(t, 16);
            while (!stop && faults[t].empty())
                faults[t] = c.step();
            if (faults[t].empty())
                faults[t] = c.release_all();
        });
    std::string failure;
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        child_outcome outcome = run_in_child(use_inherited_allocator, 10);
        if (!passed(outcome))
            failure = "round " + std::to_string(round) + ": " + describe(outcome);
    }
    stop = true;
    for (std::thread &w : workers)
        w.join();
    close(quiet);
    EXPECT_EQ(failure, "");
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(faults[t], "") << "thread " << t;
}

// A stream reopened on a fresh file has no buffer: its first write allocates
// one, from inside whichever allocator call is writing. print_memory writes
// through stdout; the trace lines never go through stderr's stream, and must
// reach its descriptor allocating nothing.
struct first_write {
    const char *what;
    FILE *stream;
    void (*call)(void *block); // gets a block it may release
    unsigned own_allocations;   // allocations the call makes itself
    bool through_stream;        // the call writes through the stream
    const char *written;        // text the call must have written
};

std::string reopen_on_anonymous_file(FILE *stream, int *file) {
    *file = anonymous_file();
    std::string path = "/proc/self/fd/" + std::to_string(*file);
    if (!freopen(path.c_str(), "w", stream))
        return "freopen failed";
    return "";
}

std::string write_through_fresh_buffer(const first_write &w) {
    int file;
    std::string fault = reopen_on_anonymous_file(w.stream, &file);
    if (!fault.empty())
        return fault;
    void *block = malloc(40);
    void *before = malloc(8);
    w.call(block);
    void *after = malloc(8);
    unsigned long made = header_of(after)->alloc_id - header_of(before)->alloc_id - 1;
    fflush(w.stream);
    if (w.through_stream && made <= w.own_allocations)
        return "the call allocated nothing for the stream, so the case shows nothing";
    if (!w.through_stream && made != w.own_allocations)
        return std::to_string(made - w.own_allocations) + " allocations for a trace line";
    std::string text = read_file(file);
    if (text.find(w.written) == std::string::npos)
        return "missing \"" + std::string(w.written) + "\" in:\n" + text;
    return "";
}

TEST(Stdio, FirstWriteAllocatingInsideTheAllocatorDoesNotDeadlock) {
    const first_write cases[] = {
        {"print_memory on a reopened stdout", stdout,
         [](void *) { print_memory(); }, 0, true, "-- Current Memory State --\n"},
        {"free's release lines on a reopened stderr", stderr,
         [](void *block) { free(block); }, 0, false, "Freeing block:"},
        {"malloc_name's request line on a reopened stderr", stderr,
         [](void *) { (void)!malloc_name(24, "stdio"); }, 1, false,
         "Allocation request with size = 24\n"},
    };
    for (const first_write &w : cases) {
        SCOPED_TRACE(w.what);
        child_outcome outcome = run_in_child([&w] { return write_through_fresh_buffer(w); }, 20);
        EXPECT_TRUE(passed(outcome)) << describe(outcome);
    }
}

// Reopening stderr once it has a buffer hands that buffer to free(), whose
// release lines are written to stderr while it is being reopened. With reuse
// off the buffer has a region of its own, which that release unmaps, so the
// lines cannot land unnoticed in freed memory.
TEST(Stdio, ReopeningBufferedStderrSurvives) {
    child_outcome outcome = run_in_child([] {
        setenv("ALLOCATOR_ALGORITHM", "none", 1);
        int first, second;
        std::string fault = reopen_on_anonymous_file(stderr, &first);
        if (fault.empty()) {
            free(malloc(8));
            fault = reopen_on_anonymous_file(stderr, &second);
        }
        if (fault.empty()) {
            fprintf(stderr, "after reopening\n");
            if (read_file(second).find("after reopening\n") == std::string::npos)
                fault = "stderr lost its line after reopening";
        }
        return fault;
    });
    EXPECT_TRUE(passed(outcome)) << describe(outcome);
}

} // namespace
