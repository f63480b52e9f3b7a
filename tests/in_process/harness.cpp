/*
 * Lets in-process tests observe the allocator through keyed byte fills, blocks placed side by
 * side, captured text and checks run in a forked child. Captured text travels through descriptors:
 * redirect points a standard stream at an anonymous file, the code being tested writes, and
 * read_file flushes, rewinds and reads the file back. The snapshot functions fill a fixed buffer
 * owned by the caller, whereas the read_file that returns a string allocates as it goes.
 * run_in_child sends a check's failure text back over a pipe and takes the verdict from the exit
 * status and the time limit.
 */
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The multiplication spreads neighbouring keys over the top byte: key 0 starts at 0, key 1 at 158.
// As 167 is odd, the 256 offsets of one 256-byte stretch hold 256 different values, and i >> 8
// shifts each later stretch by one, so for key 0 offset 0 holds 0 and offset 256 holds 1.
unsigned char fill_byte(uint32_t key, size_t i) {
    uint32_t mixed = key * 2654435761u;
    return static_cast<unsigned char>((mixed >> 24) + i * 167 + (i >> 8));
}

// Reads `fd` from its current offset to the end into `out`.
void read_all(int fd, text_snapshot &out) {
    out.length = 0;
    out.complete = false;
    for (;;) {
        // A full buffer leaves complete false even if the text would have fitted exactly, because
        // its end was never seen.
        if (out.length == sizeof out.text)
            return;
        ssize_t n = read(fd, out.text + out.length, sizeof out.text - out.length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        if (n == 0)
            break;
        out.length += static_cast<size_t>(n);
    }
    out.complete = true;
}

void flush_stream_on(int fd) {
    if (fd == STDOUT_FILENO)
        fflush(stdout);
    else if (fd == STDERR_FILENO)
        fflush(stderr);
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

void fill(void *p, size_t n, uint32_t key) {
    unsigned char *bytes = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = fill_byte(key, i);
}

size_t first_mismatch(const void *p, size_t n, uint32_t key) {
    const unsigned char *bytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != fill_byte(key, i))
            return i;
    return n;
}

region_pair two_blocks_in_one_region(size_t bytes) {
    // Large enough that no free tail elsewhere in the process can take either
    // request, so both land in the one fresh region.
    char *first = static_cast<char *>(malloc(3 * bytes));
    // With bytes at 1 MiB, this leaves about 2 MiB of the 3 MiB block free, room for the second
    // block and its header.
    first = static_cast<char *>(realloc(first, bytes));
    char *second = static_cast<char *>(malloc(bytes));
    return {first, second};
}

bool same_text(const text_snapshot &a, const text_snapshot &b) {
    return a.complete && b.complete && a.length == b.length &&
           memcmp(a.text, b.text, a.length) == 0;
}

int anonymous_file() { return memfd_create("in-process-test", 0); }

void read_file(int file, text_snapshot &out) {
    fflush(nullptr);
    // A writer that came through redirect shares this file's offset and left it at the end of the
    // text.
    lseek(file, 0, SEEK_SET);
    read_all(file, out);
}

std::string read_file(int file) {
    fflush(nullptr);
    std::string text;
    char chunk[4096];
    ssize_t n;
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

void snapshot_memory_map(text_snapshot &out) {
    int file = anonymous_file();
    {
        // The inner scope matters: the destructor flushes stdout into the file and restores the
        // descriptor before the file is read.
        redirect to_file(STDOUT_FILENO, file);
        print_memory();
    }
    read_file(file, out);
    close(file);
}

void snapshot_mappings(text_snapshot &out) {
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0) {
        out.length = 0;
        out.complete = false;
        return;
    }
    read_all(fd, out);
    close(fd);
    char *stack = static_cast<char *>(memmem(out.text, out.length, "[stack]\n", 8));
    if (!stack)
        return;
    char *line = stack;
    // Backs up to just after the previous newline, or to the start of the buffer, so that the
    // whole line is cut.
    while (line > out.text && line[-1] != '\n')
        --line;
    char *end = stack + 8;
    memmove(line, end, static_cast<size_t>(out.text + out.length - end));
    out.length -= static_cast<size_t>(end - line);
}

redirect::redirect(int fd, int target) : fd_(fd), saved_(dup(fd)) {
    // Text buffered so far belongs to the old target, so it must leave before dup2 switches the
    // descriptor; the destructor flushes before switching back for the same reason. The caller may
    // close target once this returns, since fd_ is then a duplicate of it.
    flush_stream_on(fd_);
    dup2(target, fd_);
}

redirect::~redirect() {
    flush_stream_on(fd_);
    dup2(saved_, fd_);
    close(saved_);
}

bool passed(const child_outcome &outcome) {
    return !outcome.timed_out && outcome.exit_code == 0;
}

std::string describe(const child_outcome &outcome) {
    std::string text;
    if (outcome.timed_out)
        text = "timed out and was killed";
    else if (outcome.signal)
        text = std::string("killed by signal ") + strsignal(outcome.signal);
    else
        text = "exited with " + std::to_string(outcome.exit_code);
    if (!outcome.failure.empty())
        text += ": " + outcome.failure;
    return text;
}

child_outcome run_in_child(const std::function<std::string()> &body,
                           int timeout_seconds) {
    child_outcome outcome;
    int channel[2];
    if (pipe(channel) != 0) {
        outcome.failure = "no pipe for the child";
        return outcome;
    }
    // Output still buffered here would otherwise be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        outcome.failure = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        close(channel[0]);
        std::string failure = body();
        write_all(channel[1], failure);
        // _exit skips the exit handlers and stream flushing that the child inherited from the test
        // process.
        _exit(failure.empty() ? 0 : 1);
    }
    // While the parent held a writing end, its own reads could never reach end of file.
    close(channel[1]);
    double deadline = now_seconds() + timeout_seconds;
    bool open = true;
    int status = 0;
    for (;;) {
        // Draining the pipe while waiting keeps a child with a long failure text from blocking on
        // a full pipe until the deadline. The poll timeout paces the loop, and the pause below
        // takes over once the pipe has ended.
        if (open) {
            pollfd readable = {channel[0], POLLIN, 0};
            if (poll(&readable, 1, 20) > 0) {
                char chunk[4096];
                ssize_t n = read(channel[0], chunk, sizeof chunk);
                if (n > 0)
                    outcome.failure.append(chunk, static_cast<size_t>(n));
                else
                    open = false;
            }
        } else {
            timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (now_seconds() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            outcome.timed_out = true;
            break;
        }
    }
    char chunk[4096];
    ssize_t n;
    // Text written between the last read and the child's exit is still in the pipe.
    while (open && (n = read(channel[0], chunk, sizeof chunk)) > 0)
        outcome.failure.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    if (WIFEXITED(status))
        outcome.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status) && !outcome.timed_out)
        outcome.signal = WTERMSIG(status);
    return outcome;
}
