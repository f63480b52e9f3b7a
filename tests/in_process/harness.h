// Helpers for tests that run inside a process served by the allocator, where
// every allocation, GoogleTest's own included, lands in the block list.
#ifndef TESTS_IN_PROCESS_HARNESS_H
#define TESTS_IN_PROCESS_HARNESS_H

#include "allocator.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Through an integer: the compiler knows the size malloc was asked for and
// would take a step back from the pointer for an out-of-bounds access.
inline mem_block *header_of(void *user) {
    return reinterpret_cast<mem_block *>(reinterpret_cast<uintptr_t>(user) -
                                         sizeof(mem_block));
}

// A fill that differs with `key` at every offset, so that bytes written
// through another block, or by another thread, show up as a mismatch.
void fill(void *p, size_t n, uint32_t key);
// Offset of the first byte that does not hold the fill of `key`, or n.
size_t first_mismatch(const void *p, size_t n, uint32_t key);

// Two blocks in use in one region: `first`, and `second` cut from the tail
// that shrinking `first` in place left free. Each gets `bytes` usable bytes;
// releasing either leaves the region mapped. Callers check the layout with
// header_of before relying on it.
struct region_pair {
    char *first;
    char *second;
};
region_pair two_blocks_in_one_region(size_t bytes);

// Text read into a fixed buffer. Taking one allocates nothing, so two taken
// around an operation show the allocator exactly as the operation left it.
struct text_snapshot {
    char text[1 << 20];
    size_t length = 0;
    bool complete = false; // false when the text did not fit or was unreadable
    std::string str() const { return std::string(text, length); }
};
bool same_text(const text_snapshot &a, const text_snapshot &b);

// What print_memory writes, captured through a fresh anonymous file.
void snapshot_memory_map(text_snapshot &out);
// /proc/self/maps, less the stack's line: the stack grows on its own.
void snapshot_mappings(text_snapshot &out);

// An anonymous in-memory file, and the whole of what it holds (all stdio
// streams are flushed first).
int anonymous_file();
void read_file(int file, text_snapshot &out);
std::string read_file(int file);

// Points descriptor `fd` at `target` until destroyed, flushing the stream on
// that descriptor at both ends.
class redirect {
public:
    redirect(int fd, int target);
    ~redirect();
    redirect(const redirect &) = delete;
    redirect &operator=(const redirect &) = delete;

private:
    int fd_;
    int saved_;
};

// The end of a function run in a forked child.
struct child_outcome {
    bool timed_out = false;
    int exit_code = -1; // -1 unless the child exited normally
    int signal = 0;     // the signal that ended it, or 0
    std::string failure; // what the function returned
};
bool passed(const child_outcome &outcome);
std::string describe(const child_outcome &outcome);

// Forks; the child runs `body`, sends back what it returns (empty when the
// check passed) and exits 0 if that is empty, 1 otherwise. A child still
// running after `timeout_seconds` is killed, so a deadlock fails the check.
child_outcome run_in_child(const std::function<std::string()> &body,
                           int timeout_seconds = 30);

#endif
