// What a real program may do to the allocator that serves it, and what it
// must survive: its environment changed while other threads allocate, its
// threads cancelled while recording, its standard error closed or a pipe no
// one reads, its environment lost before it ends, a block's header
// overwritten by an overrun. And where the allocator's own lines go when
// ALLOCATOR_LOG names a file.
#include "child.h"
#include "files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using variables = std::vector<std::pair<std::string, std::string>>;

// Where a child's standard error goes, beyond run_child's captured file.
enum class standard_error { discarded, closed, reader_gone };

// Runs `argv` under the launcher with `set` in its environment and its
// standard error as `err`; its standard output is read through a pipe. A
// child still running after `timeout_seconds` is killed.
child_result run_with(const std::vector<std::string> &argv, const variables &set,
                      standard_error err, int timeout_seconds = 30) {
    child_result result;
    int out[2], err_pipe[2];
    if (pipe(out) != 0 || pipe(err_pipe) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (err == standard_error::discarded)
            dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
        else if (err == standard_error::closed)
            close(STDERR_FILENO);
        else
            dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        signal(SIGPIPE, SIG_DFL);
        for (const auto &[name, value] : set)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> args{const_cast<char *>(LAUNCHER)};
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(LAUNCHER, args.data());
        _exit(127);
    }
    close(out[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    time_t deadline = time(nullptr) + timeout_seconds;
    for (;;) {
        pollfd ready = {out[0], POLLIN, 0};
        if (poll(&ready, 1, 200) > 0) {
            char buffer[4096];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            result.out.append(buffer, static_cast<size_t>(n));
        }
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

child_result run_captured(const std::vector<std::string> &argv, const variables &set,
                          int timeout_seconds = 30) {
    child_options options;
    options.set_env = set;
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_MAP_AT_EXIT", "ALLOCATOR_HISTORY", "ALLOCATOR_LOG"};
    options.timeout_seconds = timeout_seconds;
    std::vector<std::string> args{LAUNCHER};
    args.insert(args.end(), argv.begin(), argv.end());
    return run_child(args, options);
}

std::string describe(const child_result &r) {
    return "exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
           (r.timed_out ? ", timed out" : "") + "\nout: " + r.out.substr(0, 400) +
           "\nerr: " + r.err.substr(0, 400) +
           (r.err.size() > 400 ? "\n...\n" + r.err.substr(r.err.size() - 400) : "");
}

std::string last_line(const std::string &text) {
    size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1,
                       end - (start == std::string::npos || end == 0 ? 0 : start + 1));
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The environment array is replaced and released by setenv, unsetenv and
// clearenv while eight threads allocate; the settings still take effect at
// the next allocation.
TEST(environment, changing_the_environment_while_threads_allocate) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        child_result r = run_with({FIXTURE, "environment", "400"}, {}, standard_error::discarded);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(r.out, "scribble set: marked, unset: zeros\nno reuse: a region of its own\n");
    }
}

// Cancelled threads must never leave the allocator's lock held: with the
// recorder's writes inside the locked section, the next round would wait for
// ever.
TEST(cancellation, cancelling_threads_while_recording) {
    scratch_dir dir;
    child_result r = run_with({FIXTURE, "cancel", "150"}, {{"ALLOCATOR_HISTORY", dir.path() + "/h.%p"}},
                              standard_error::discarded, 20);
    EXPECT_FALSE(r.timed_out) << "deadlocked";
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "150 rounds\n");
    EXPECT_EQ(files_starting_with(dir.path(), "h.").size(), 1u);
}

// The trace lines never touch the program's stderr stream, raise no SIGPIPE
// and leave the exit status as the program alone would have it.
TEST(standard_error, closed_or_unread_changes_nothing) {
    const struct {
        const char *name;
        std::vector<std::string> argv;
        standard_error err;
    } cases[] = {
        {"ls with standard error closed", {"ls", "/"}, standard_error::closed},
        {"ls with standard error a pipe no one reads", {"ls", "/"}, standard_error::reader_gone},
        {"sort with standard error a pipe no one reads", {"sort", "/etc/passwd"},
         standard_error::reader_gone},
        {"releases with standard error closed", {FIXTURE, "release", "20"}, standard_error::closed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_with(c.argv, {}, c.err);
        EXPECT_EQ(r.signal, 0) << describe(r);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_FALSE(r.out.empty());
    }
}

// The settings of the process's end are read before the program can change
// its environment: the files are still written.
TEST(process_end, is_written_whatever_the_program_did_to_its_environment) {
    const struct {
        const char *name;
        std::vector<std::string> argv;
    } cases[] = {
        {"perl setting $0", {"perl", "-e", "$0 = \"x\"; print 1"}},
        {"clearenv", {FIXTURE, "environ-lost", "clearenv"}},
        {"unsetenv", {FIXTURE, "environ-lost", "unset"}},
        {"the strings overwritten", {FIXTURE, "environ-lost", "overwrite"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        child_result r = run_captured(c.argv, {{"ALLOCATOR_MAP_AT_EXIT", dir.path() + "/m.%p"},
                                               {"ALLOCATOR_HISTORY", dir.path() + "/h.%p"},
                                               {"ALLOCATOR_LOG", dir.path() + "/l.%p"}});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        std::vector<std::string> maps = files_starting_with(dir.path(), "m.");
        ASSERT_EQ(maps.size(), 1u);
        EXPECT_EQ(last_line(read_file(maps[0])), "-- End of Memory State --");
        std::vector<std::string> histories = files_starting_with(dir.path(), "h.");
        ASSERT_EQ(histories.size(), 1u);
        EXPECT_NE(last_line(read_file(histories[0])).find(" exit -> ok"), std::string::npos);
        std::vector<std::string> logs = files_starting_with(dir.path(), "l.");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_GE(count_of(read_file(logs[0]), "FREE request at "), 2u);
        EXPECT_EQ(r.err.find("FREE request at "), std::string::npos) << describe(r);
    }
}

// An overrun of the block in front rewrites the header of the block behind
// it. The next operation that would write through that header stops the
// process with one line naming the check, as a bad pointer does.
TEST(header, an_overwritten_header_is_named_and_aborts) {
    const struct {
        const char *name;
        const char *from, *count, *call;
        std::string check;
    } cases[] = {
        // The damaged block seems to fit the request and is split.
        {"48 bytes over, then a request", "0", "48", "malloc", "its size runs past its region"},
        {"the usage alone, then a request", "48", "8", "malloc", "its usage exceeds its size"},
        // The search passes the damaged block on its way.
        {"80 bytes over, then a request", "0", "80", "malloc",
         "its region size is not whole pages"},
        {"the link alone, then a request", "72", "8", "malloc",
         "the next region does not start on a page"},
        {"48 bytes over, then its release", "0", "48", "free", "its size runs past its region"},
        {"the region's base alone, then its release", "56", "8", "free",
         "it lies outside the region it names"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_captured({FIXTURE, "damage", c.from, c.count, c.call}, {});
        ASSERT_EQ(r.out.rfind("victim 0x", 0), 0u) << describe(r);
        std::string victim = r.out.substr(7, r.out.find('\n') - 7);
        EXPECT_EQ(r.signal, SIGABRT) << describe(r);
        EXPECT_EQ(last_line(r.err), "allocator: block " + victim + ": header overwritten: " + c.check)
            << describe(r);
    }
}

// Whatever a label holds, the map left at exit reads back with it, and
// every line of the file is a line of the map.
TEST(map_labels, read_back_whatever_they_hold) {
    const struct {
        const char *name;
        std::string label;
        bool written_as_it_is;
    } cases[] = {
        {"a quote, a newline and a block line", "it's\n[BLOCK]  0x1-0x2 (1) 'y' 1", false},
        {"a backslash and an escape's text", "a\\b\\x41", false},
        {"control bytes and DEL", "\x01\t\r\x7f", false},
        {"UTF-8", "caf\xc3\xa9", true},
        {"ordinary", "Test Allocation: 4", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        child_result r = run_captured({FIXTURE, "label", c.label},
                                      {{"ALLOCATOR_MAP_AT_EXIT", dir.path() + "/m.%p"}});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        std::vector<std::string> maps = files_starting_with(dir.path(), "m.");
        ASSERT_EQ(maps.size(), 1u);
        child_options plain;
        plain.unset_env = {"LD_PRELOAD"};
        child_result view = run_child({MAP_VIEW, "--json", maps[0]}, plain);
        ASSERT_EQ(view.exit_code, 0) << view.err;
        nlohmann::json report = nlohmann::json::parse(view.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded());
        size_t named = 0;
        for (const auto &region : report["regions"])
            for (const auto &block : region["blocks"])
                named += block["label"] == c.label;
        EXPECT_EQ(named, 1u) << read_file(maps[0]);
        EXPECT_EQ(read_file(maps[0]).find(" '" + c.label + "' ") != std::string::npos,
                  c.written_as_it_is);
    }
}

// With ALLOCATOR_LOG, every line the allocator writes goes to the process's
// own file and none to standard error; a file that cannot be made is said
// in one line there, and the lines follow it.
TEST(allocator_log, takes_every_line) {
    scratch_dir dir;
    const std::string log = dir.path() + "/log.%p";
    child_result released = run_captured({FIXTURE, "release", "3"}, {{"ALLOCATOR_LOG", log}});
    ASSERT_EQ(released.exit_code, 0) << describe(released);
    EXPECT_EQ(released.err, "");
    std::vector<std::string> logs = files_starting_with(dir.path(), "log.");
    ASSERT_EQ(logs.size(), 1u);
    std::string text = read_file(logs[0]);
    EXPECT_GE(count_of(text, "free(): FREE request at "), 3u) << text;
    EXPECT_EQ(count_of(text, "free(): FREE request at "), count_of(text, "free(): Freeing block:"));

    child_result aborted = run_captured({FIXTURE, "double-free"}, {{"ALLOCATOR_LOG", log}});
    EXPECT_EQ(aborted.signal, SIGABRT);
    EXPECT_EQ(aborted.err, "");
    logs = files_starting_with(dir.path(), "log.");
    ASSERT_EQ(logs.size(), 2u);
    std::string misuse = last_line(read_file(logs[0]) == text ? read_file(logs[1]) : read_file(logs[0]));
    EXPECT_EQ(misuse.rfind("allocator: free(0x", 0), 0u) << misuse;

    scratch_dir forked;
    child_result parent = run_captured({FIXTURE, "fork"}, {{"ALLOCATOR_LOG", forked.path() + "/log"}});
    ASSERT_EQ(parent.exit_code, 0) << describe(parent);
    EXPECT_EQ(parent.err, "");
    std::string child = parent.out.substr(6, parent.out.find('\n') - 6);
    std::vector<std::string> both = files_starting_with(forked.path(), "log.");
    ASSERT_EQ(both.size(), 2u);
    for (const std::string &path : both)
        EXPECT_GE(count_of(read_file(path), "FREE request at "), 1u) << path;
    EXPECT_TRUE(both[0] == forked.path() + "/log." + child || both[1] == forked.path() + "/log." + child);

    child_result nowhere = run_captured({FIXTURE, "release", "3"},
                                        {{"ALLOCATOR_LOG", dir.path() + "/missing/log"}});
    ASSERT_EQ(nowhere.exit_code, 0) << describe(nowhere);
    std::string first = nowhere.err.substr(0, nowhere.err.find('\n'));
    EXPECT_EQ(first.rfind("allocator: cannot write the log to " + dir.path() + "/missing/log.", 0), 0u)
        << first;
    EXPECT_NE(first.find(": No such file or directory"), std::string::npos) << first;
    EXPECT_EQ(count_of(nowhere.err, "allocator: cannot write the log"), 1u);
    EXPECT_GE(count_of(nowhere.err, "free(): FREE request at "), 3u);
}

// A program that puts a file of its own on the log's descriptor never gets
// the allocator's lines in it: they go to standard error from then on,
// after one line that says so.
TEST(allocator_log, never_writes_into_a_file_that_took_its_descriptor) {
    scratch_dir dir;
    const std::string own = dir.path() + "/own";
    child_result r = run_captured({FIXTURE, "take-descriptors", own},
                                  {{"ALLOCATOR_LOG", dir.path() + "/log.%p"}});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "taken\n");
    EXPECT_EQ(read_file(own), "");
    EXPECT_EQ(r.err.rfind("allocator: the program closed the log " + dir.path() + "/log.", 0), 0u)
        << describe(r);
    EXPECT_EQ(count_of(r.err, "the program closed the log"), 1u);
    EXPECT_GE(count_of(r.err, "free(): FREE request at "), 1u);
    std::vector<std::string> logs = files_starting_with(dir.path(), "log.");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_GE(count_of(read_file(logs[0]), "free(): FREE request at "), 1u);
}

} // namespace
