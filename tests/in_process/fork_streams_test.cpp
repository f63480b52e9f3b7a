// fork() while other threads sit inside stdio calls that allocate: readers in
// getline, whose buffers realloc grows with the stream's lock held, and a
// thread flushing every stream, which holds the C library's stream-list lock
// while it waits for each stream's lock. fork() takes the stream-list lock
// too, so the allocator's lock must be taken after it, never before.

#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

char line_byte(unsigned file, size_t line, size_t i) {
    return static_cast<char>('a' + (file * 5 + line * 7 + i) % 26);
}

// Lines of 10 to 100 KB: getline grows a fresh buffer for each through
// several reallocs, every one with the stream's lock held.
std::vector<size_t> line_lengths() {
    std::vector<size_t> lengths;
    for (size_t line = 0; line < 10; ++line)
        lengths.push_back(10000 + line * 37337 % 90000);
    return lengths;
}

// A directory of files of long lines, one per reader, removed at the end.
class line_files {
public:
    explicit line_files(unsigned count) {
        char pattern[] = "/tmp/fork-streams-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir_ = pattern;
        for (unsigned file = 0; file < count; ++file) {
            std::string path = dir_ + "/lines" + std::to_string(file);
            FILE *out = fopen(path.c_str(), "w");
            if (!out)
                return;
            for (size_t line = 0; line < lengths_.size(); ++line) {
                for (size_t i = 0; i < lengths_[line]; ++i)
                    fputc(line_byte(file, line, i), out);
                fputc('\n', out);
            }
            if (fclose(out) != 0)
                return;
            paths_.push_back(path);
        }
    }
    ~line_files() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    line_files(const line_files &) = delete;
    line_files &operator=(const line_files &) = delete;

    bool ready(unsigned count) const { return paths_.size() == count; }
    const std::string &path(unsigned file) const { return paths_[file]; }
    const std::vector<size_t> &lengths() const { return lengths_; }

private:
    std::string dir_;
    std::vector<std::string> paths_;
    std::vector<size_t> lengths_ = line_lengths();
};

// Reader threads reading their files over and over with getline, each line
// into a fresh buffer, and a thread calling fflush(NULL) in a loop, for as
// long as the object lives. Made in the process that forks, after
// `files` is written.
class busy_streams {
public:
    busy_streams(const line_files &files, unsigned readers)
        : files_(files), faults_(readers), passes_(readers) {
        for (unsigned r = 0; r < readers; ++r)
            threads_.emplace_back([this, r] { read_until_stopped(r); });
        threads_.emplace_back([this] {
            while (!stop_) {
                fflush(nullptr);
                ++flushes_;
            }
        });
    }
    ~busy_streams() { stop(); }
    busy_streams(const busy_streams &) = delete;
    busy_streams &operator=(const busy_streams &) = delete;

    // Waits until every reader is inside its first pass.
    void wait_until_reading() {
        while (started_ < passes_.size())
            std::this_thread::yield();
    }

    // Stops and joins the threads; the first fault any of them saw, or why
    // they showed nothing.
    std::string stop() {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        for (size_t r = 0; r < faults_.size(); ++r) {
            if (!faults_[r].empty())
                return "reader " + std::to_string(r) + ": " + faults_[r];
            if (passes_[r] == 0)
                return "reader " + std::to_string(r) + " never finished a pass";
        }
        if (flushes_ == 0)
            return "the flushing thread never flushed";
        return "";
    }

private:
    void read_until_stopped(unsigned r) {
        bool counted = false;
        while (!stop_ && faults_[r].empty()) {
            FILE *in = fopen(files_.path(r).c_str(), "r");
            if (!in) {
                faults_[r] = std::string("fopen: ") + strerror(errno);
                return;
            }
            if (!counted) {
                ++started_;
                counted = true;
            }
            faults_[r] = read_pass(in, r);
            fclose(in);
            ++passes_[r];
        }
    }

    std::string read_pass(FILE *in, unsigned r) {
        const std::vector<size_t> &lengths = files_.lengths();
        for (size_t line = 0; line < lengths.size(); ++line) {
            char *text = nullptr;
            size_t capacity = 0;
            ssize_t n = getline(&text, &capacity, in);
            std::string fault;
            if (n != static_cast<ssize_t>(lengths[line] + 1))
                fault = "line " + std::to_string(line) + " read as " + std::to_string(n) +
                        " bytes, not " + std::to_string(lengths[line] + 1);
            for (size_t i = 0; fault.empty() && i < lengths[line]; ++i)
                if (text[i] != line_byte(r, line, i))
                    fault = "line " + std::to_string(line) + " differs at byte " +
                            std::to_string(i);
            free(text);
            if (!fault.empty())
                return fault;
        }
        return "";
    }

    const line_files &files_;
    std::vector<std::string> faults_;
    std::vector<unsigned long> passes_;
    std::atomic<unsigned> started_{0};
    std::atomic<unsigned long> flushes_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Allocates blocks of many sizes, a few large enough for regions of their
// own, checks their fills and releases them; false when a fill was lost.
bool allocate_and_release(unsigned count, uint32_t seed) {
    std::vector<void *> blocks(count);
    std::vector<size_t> sizes(count);
    for (unsigned i = 0; i < count; ++i) {
        sizes[i] = 1 + (seed + i * 2654435761u) % (i % 8 == 0 ? 40000 : 600);
        blocks[i] = malloc(sizes[i]);
        if (!blocks[i])
            return false;
        fill(blocks[i], sizes[i], seed + i);
    }
    bool whole = true;
    for (unsigned i = 0; i < count; ++i) {
        whole = whole && first_mismatch(blocks[i], sizes[i], seed + i) == sizes[i];
        free(blocks[i]);
    }
    return whole;
}

// Waits for `pid` until `seconds` have passed, then kills it. Empty when it
// exited with status 0.
std::string wait_for(pid_t pid, double seconds) {
    double deadline = now_seconds() + seconds;
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0) {
        if (now_seconds() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "did not exit within " + std::to_string(static_cast<int>(seconds)) + " s";
        }
        timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (done != pid)
        return std::string("waitpid: ") + strerror(errno);
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return "exited with " + std::to_string(WEXITSTATUS(status));
    return "";
}

const unsigned readers = 4;
// A scenario that hangs is killed after this long; one that works takes a
// second or two.
const int hang_bound_seconds = 60;

// Runs `round` `rounds` times, each forking once, while the streams are
// busy; the first fault of a round or of the streams.
std::string while_streams_busy(const line_files &files, unsigned rounds,
                               const std::function<std::string(unsigned round)> &round) {
    int quiet = open("/dev/null", O_WRONLY);
    redirect no_release_lines(STDERR_FILENO, quiet);
    close(quiet);
    busy_streams streams(files, readers);
    streams.wait_until_reading();
    std::string failure;
    for (unsigned r = 0; r < rounds && failure.empty(); ++r) {
        failure = round(r);
        if (!failure.empty())
            failure = "round " + std::to_string(r) + ": " + failure;
    }
    std::string fault = streams.stop();
    return failure.empty() ? fault : failure;
}

std::string scenario_outcome(const child_outcome &outcome) {
    if (outcome.timed_out)
        return "the scenario hung and was killed after " + std::to_string(hang_bound_seconds) +
               " s (a fork() that never returned, or a child that never ended)";
    return describe(outcome);
}

// Hundreds of forks, each child allocating and releasing before it exits:
// the parent must get through all of them.
TEST(ForkWithBusyStreams, ParentGetsThroughHundredsOfForks) {
    line_files files(readers);
    ASSERT_TRUE(files.ready(readers));
    child_outcome outcome = run_in_child(
        [&files] {
            return while_streams_busy(files, 300, [](unsigned round) -> std::string {
                pid_t pid = fork();
                if (pid < 0)
                    return std::string("fork: ") + strerror(errno);
                if (pid == 0)
                    _exit(allocate_and_release(40, round) ? 0 : 3);
                std::string ended = wait_for(pid, 10);
                return ended.empty() ? "" : "child " + ended;
            });
        },
        hang_bound_seconds);
    EXPECT_TRUE(passed(outcome)) << scenario_outcome(outcome);
}

// The lines a child is given on standard input: short ones and ones long
// enough that getline reallocates its buffer.
std::vector<std::string> stdin_lines(unsigned round) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < 12; ++i)
        lines.push_back(std::string(1 + (round * 131 + i * 997) % 3000, line_byte(round, i, 0)));
    return lines;
}

unsigned checksum(const char *text, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = sum * 31 + static_cast<unsigned char>(text[i]);
    return sum;
}

// What a child writes for its standard input: a line per line read, then the
// outcome of its own allocations.
std::string expected_stdout(unsigned round) {
    std::string text;
    for (const std::string &line : stdin_lines(round)) {
        char row[64];
        snprintf(row, sizeof row, "%zu %08x\n", line.size(), checksum(line.data(), line.size()));
        text += row;
    }
    return text + "blocks whole\n";
}

// In the child: getline from standard input, printf to standard output, and
// many blocks allocated and released in between.
int echo_stdin_to_stdout(unsigned round) {
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, stdin)) > 0) {
        size_t length = static_cast<size_t>(n) - (line[n - 1] == '\n');
        printf("%zu %08x\n", length, checksum(line, length));
        if (!allocate_and_release(50, round))
            return 3;
    }
    free(line);
    printf("blocks %s\n", allocate_and_release(400, round) ? "whole" : "lost their fills");
    return fflush(stdout) == 0 ? 0 : 4;
}

// Reads `fd` to its end, giving up after `seconds`.
std::string read_to_end(int fd, double seconds) {
    std::string text;
    double deadline = now_seconds() + seconds;
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        int ready = poll(&readable, 1, 20);
        if (ready > 0) {
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return text;
            text.append(chunk, static_cast<size_t>(n));
        } else if (now_seconds() > deadline) {
            return text + "[no end of output within the bound]";
        }
    }
}

// A child of fork() made while the streams are busy reads standard input,
// writes standard output and allocates as any process does.
TEST(ForkWithBusyStreams, ChildUsesStandardInputAndOutput) {
    line_files files(readers);
    ASSERT_TRUE(files.ready(readers));
    child_outcome outcome = run_in_child(
        [&files] {
            return while_streams_busy(files, 40, [](unsigned round) -> std::string {
                // The input is written whole before the fork, less than a
                // pipe holds, and its writing end closed, so that the child
                // reads it to its end.
                int to_child[2], from_child[2];
                if (pipe(to_child) != 0)
                    return std::string("pipe: ") + strerror(errno);
                if (pipe(from_child) != 0) {
                    close(to_child[0]);
                    close(to_child[1]);
                    return std::string("pipe: ") + strerror(errno);
                }
                std::string input;
                for (const std::string &line : stdin_lines(round))
                    input += line + "\n";
                ssize_t written = write(to_child[1], input.data(), input.size());
                close(to_child[1]);
                pid_t pid = written == static_cast<ssize_t>(input.size()) ? fork() : -1;
                if (pid == 0) {
                    close(from_child[0]);
                    if (dup2(to_child[0], STDIN_FILENO) < 0 ||
                        dup2(from_child[1], STDOUT_FILENO) < 0)
                        _exit(5);
                    close(to_child[0]);
                    close(from_child[1]);
                    _exit(echo_stdin_to_stdout(round));
                }
                close(to_child[0]);
                close(from_child[1]);
                if (pid < 0) {
                    close(from_child[0]);
                    return std::string("write or fork: ") + strerror(errno);
                }
                std::string out = read_to_end(from_child[0], 10);
                close(from_child[0]);
                std::string ended = wait_for(pid, 10);
                if (!ended.empty())
                    return "child " + ended + ", having written\n" + out;
                if (out != expected_stdout(round))
                    return "child wrote\n" + out + "\ninstead of\n" + expected_stdout(round);
                return "";
            });
        },
        hang_bound_seconds);
    EXPECT_TRUE(passed(outcome)) << scenario_outcome(outcome);
}

} // namespace
