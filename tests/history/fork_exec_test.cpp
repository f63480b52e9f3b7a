// Histories across fork and exec, their file names, and a history that cannot
// be written: history-fixture (fixture.cpp) runs each case. The ends of a
// process that run no exit handler (_exit, _Exit, every exec) and the
// children that share their parent's memory (vfork, posix_spawn):
// ending-fixture (ending_fixture.c) under the launcher.

#include "files.h"
#include "history_text.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

child_options recording(const std::string &history_template, const std::string &map_template = "") {
    child_options options;
    options.set_env = {{"LC_ALL", "C"}};
    if (!history_template.empty())
        options.set_env.push_back({"ALLOCATOR_HISTORY", history_template});
    if (!map_template.empty())
        options.set_env.push_back({"ALLOCATOR_MAP_AT_EXIT", map_template});
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_HISTORY_FRAMES", "ALLOCATOR_HISTORY", "ALLOCATOR_MAP_AT_EXIT"};
    return options;
}

// The pid the fixture wrote first on standard error.
std::string fixture_pid(const child_result &run) {
    const std::string marker = "fixture pid ";
    size_t at = run.err.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    return run.err.substr(at, run.err.find('\n', at) - at);
}

// The lines of standard error that the allocator wrote about its files.
std::vector<std::string> allocator_lines(const std::string &err) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos)
            end = err.size();
        if (err.compare(at, 11, "allocator: ") == 0)
            lines.push_back(err.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

size_t count_with(const history_text &h, const std::string &text) {
    size_t n = 0;
    for (const history_record &r : h.records)
        n += r.what.find(text) != std::string::npos;
    return n;
}

const history_record *labelled(const history_text &h, const std::string &label) {
    for (const history_record &r : h.records)
        if (r.what.find("label=\"" + label + "\"") != std::string::npos)
            return &r;
    return nullptr;
}

unsigned long effect_value(const history_record &r, const std::string &key) {
    for (const std::string &field : fields(r.what))
        if (field.compare(0, key.size() + 1, key + "=") == 0)
            return std::stoul(field.substr(key.size() + 1));
    return ~0ul;
}

// The exit record must be the history's last record, and the replay at it
// the map the process wrote.
void expect_replay_is_map(const history_text &h, const std::string &map_path) {
    SCOPED_TRACE(h.path);
    exit_map map = read_exit_map(map_path);
    EXPECT_EQ(map.pid, h.pid) << map_path;
    EXPECT_TRUE(map.whole) << map_path << " lacks its end line";
    ASSERT_FALSE(h.records.empty());
    EXPECT_EQ(h.records.back().call, "exit") << h.records.back().line;
    EXPECT_EQ(count_with(h, "exit -> ok"), 1u);
    child_result replay = map_view({"replay", h.path});
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_TRUE(replay.out == map.map) << parting_line(map.map, replay.out);
}

void expect_check_passes(const history_text &h) {
    child_result check = map_view({"check", h.path});
    EXPECT_EQ(check.exit_code, 0) << h.path << ": " << check.out << check.err;
}

struct fork_case {
    const char *name;
    const char *blocks; // labelled blocks the parent holds before the fork
};

void PrintTo(const fork_case &c, std::ostream *out) { *out << c.name; }

class ForkHistory : public testing::TestWithParam<fork_case> {};

TEST_P(ForkHistory, ChildStartsFromASnapshotOfTheParentsListAndRecordsOnlyItsOwnCalls) {
    scratch_dir dir;
    child_result run = run_child({FIXTURE, "fork", GetParam().blocks},
                                 recording(dir.path() + "/h.%p", dir.path() + "/m.%p"));
    ASSERT_EQ(run.exit_code, 0) << tail(run.err);
    EXPECT_EQ(run.out, "child status 0\n");
    EXPECT_EQ(allocator_lines(run.err), std::vector<std::string>{});
    std::string pid = fixture_pid(run);

    std::vector<history_text> histories = histories_in(dir.path(), "h.");
    ASSERT_EQ(histories.size(), 2u);
    const history_text &parent = histories[0].pid == pid ? histories[0] : histories[1];
    const history_text &child = histories[0].pid == pid ? histories[1] : histories[0];
    ASSERT_EQ(parent.pid, pid);
    ASSERT_EQ(child.ppid, pid);
    EXPECT_EQ(parent.error, "");
    EXPECT_EQ(child.error, "");
    EXPECT_TRUE(parent.snapshot.empty());
    ASSERT_FALSE(child.snapshot.empty());

    // The fork came right after the marker: the child inherited the list the
    // parent's records built up to it, and the id after the marker's.
    const history_record *marker = labelled(parent, "fork marker");
    ASSERT_NE(marker, nullptr);
    child_result at_fork = map_view({"replay", parent.path, "--at", std::to_string(marker->seq)});
    ASSERT_EQ(at_fork.exit_code, 0) << at_fork.err;
    std::string inherited = snapshot_as_map(child.snapshot);
    EXPECT_TRUE(inherited == at_fork.out) << parting_line(at_fork.out, inherited);
    EXPECT_EQ(child.snapshot[0],
              "snapshot next-id=" + std::to_string(effect_value(*marker, "id") + 1));
    child_result child_start = map_view({"replay", child.path, "--at", "0"});
    EXPECT_EQ(child_start.exit_code, 0) << child_start.err;
    EXPECT_TRUE(child_start.out == at_fork.out) << parting_line(at_fork.out, child_start.out);

    // What the parent had buffered before the fork is in its own file, once,
    // and not in the child's; the child's records are its own calls.
    EXPECT_EQ(count_with(parent, "label=\"fork marker\""), 1u);
    EXPECT_EQ(count_with(parent, "label=\"parent "), std::stoul(GetParam().blocks) + 1);
    EXPECT_EQ(count_with(parent, "label=\"child "), 0u);
    EXPECT_EQ(count_with(child, "label=\"parent "), 0u);
    EXPECT_EQ(count_with(child, "label=\"fork marker\""), 0u);
    for (const char *label : {"child 0", "child 1", "child 2"})
        EXPECT_EQ(count_with(child, std::string("label=\"") + label + "\""), 1u) << label;
    for (const history_record &r : child.records)
        EXPECT_EQ(r.tid, child.pid) << r.line;
    ASSERT_NE(labelled(parent, "after fork"), nullptr);
    EXPECT_GT(labelled(parent, "after fork")->seq, marker->seq);

    expect_check_passes(parent);
    expect_check_passes(child);
    expect_replay_is_map(parent, dir.path() + "/m." + parent.pid);
    expect_replay_is_map(child, dir.path() + "/m." + child.pid);
}

const fork_case fork_cases[] = {
    // Few enough records that each went out as it was made.
    {"small_list", "12"},
    // Records still buffered at the fork, and a snapshot larger than the
    // recorder's buffer, which goes out in pieces.
    {"list_larger_than_the_buffer", "1500"},
};

INSTANTIATE_TEST_SUITE_P(Lists, ForkHistory, testing::ValuesIn(fork_cases),
                         [](const testing::TestParamInfo<fork_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(ExecHistory, EachImageHasAHistoryOfItsOwnAndNeitherIsOverwritten) {
    scratch_dir dir;
    child_result run =
        run_child({FIXTURE, "exec"}, recording(dir.path() + "/h.%p", dir.path() + "/m.%p"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string pid = fixture_pid(run);
    ASSERT_NE(pid, "");

    std::vector<std::string> names = files_starting_with(dir.path(), "h.");
    ASSERT_EQ(names, (std::vector<std::string>{dir.path() + "/h." + pid,
                                               dir.path() + "/h." + pid + ".2"}));
    history_text first = read_history_text(names[0]);
    history_text second = read_history_text(names[1]);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(first.pid, pid);
    EXPECT_EQ(second.pid, pid);
    EXPECT_EQ(first.program, second.program);
    // A short process loses nothing at an exec; only the image that exits
    // has an exit record.
    EXPECT_FALSE(first.has_exit);
    EXPECT_NE(labelled(first, "before exec"), nullptr);
    EXPECT_EQ(labelled(first, "small"), nullptr);
    EXPECT_TRUE(second.has_exit);
    EXPECT_NE(labelled(second, "small"), nullptr);
    EXPECT_EQ(labelled(second, "before exec"), nullptr);
    expect_check_passes(first);
    expect_check_passes(second);
    expect_replay_is_map(second, dir.path() + "/m." + pid);
}

// ending-fixture under the launcher, recording into `dir`.
child_result run_ending_fixture(const std::vector<std::string> &arguments,
                                const scratch_dir &dir) {
    std::vector<std::string> argv = {LAUNCHER, ENDING_FIXTURE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv, recording(dir.path() + "/h.%p", dir.path() + "/m.%p"));
}

// Every file in the directory, by name.
std::vector<std::string> names_in(const scratch_dir &dir) {
    std::vector<std::string> names;
    for (const std::string &path : files_starting_with(dir.path(), ""))
        if (path != dir.path() + "/." && path != dir.path() + "/..")
            names.push_back(path.substr(dir.path().size() + 1));
    return names;
}

// More blocks than the recorder writes one by one, so that the last ones
// are still in its buffer when the process ends.
const std::string buffered_blocks = "1500";

struct ending {
    const char *name;
    const char *function;
};

void PrintTo(const ending &e, std::ostream *out) { *out << e.name; }

class EndWithoutHandlers : public testing::TestWithParam<ending> {};

TEST_P(EndWithoutHandlers, LeavesItsMapAndItsWholeHistoryEndingWithTheExitRecord) {
    scratch_dir dir;
    child_result run = run_ending_fixture({"end", GetParam().function, buffered_blocks}, dir);
    ASSERT_EQ(run.exit_code, 0) << tail(run.err);
    EXPECT_EQ(allocator_lines(run.err), std::vector<std::string>{});
    std::string pid = fixture_pid(run);
    ASSERT_EQ(names_in(dir), (std::vector<std::string>{"h." + pid, "m." + pid}));
    history_text h = read_history_text(dir.path() + "/h." + pid);
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(count_with(h, "malloc size=777 "), std::stoul(buffered_blocks));
    expect_check_passes(h);
    expect_replay_is_map(h, dir.path() + "/m." + pid);
}

// exit runs the exit handlers, quick_exit its own; _exit and _Exit none.
const ending endings[] = {
    {"underscore_exit", "_exit"},
    {"underscore_Exit", "_Exit"},
    {"exit", "exit"},
    {"quick_exit", "quick_exit"},
};

INSTANTIATE_TEST_SUITE_P(Ends, EndWithoutHandlers, testing::ValuesIn(endings),
                         [](const testing::TestParamInfo<ending> &info) {
                             return std::string(info.param.name);
                         });

// A short process killed by a signal no handler sees still leaves every
// record, in either form: its first records go out one at a time.
TEST(KilledEarly, AShortProcessLeavesEveryRecord) {
    for (const char *name : {"h.%p", "h.%p.zst"}) {
        scratch_dir dir;
        child_result run = run_child({LAUNCHER, ENDING_FIXTURE, "end", "SIGKILL", "600"},
                                     recording(dir.path() + "/" + name));
        ASSERT_EQ(run.signal, SIGKILL) << tail(run.err);
        std::vector<std::string> files = files_starting_with(dir.path(), "h.");
        ASSERT_EQ(files.size(), 1u) << name;
        history_text h = read_history_text(files[0]);
        EXPECT_EQ(h.error, "") << name;
        EXPECT_EQ(count_with(h, "malloc size=777 "), 600u) << name;
        EXPECT_FALSE(h.has_exit) << name;
        expect_check_passes(h);
    }
}

class ExecAfterBufferedRecords : public testing::TestWithParam<const char *> {};

TEST_P(ExecAfterBufferedRecords, TheImageReplacedLosesNoRecord) {
    scratch_dir dir;
    child_result run = run_ending_fixture({"exec", GetParam(), buffered_blocks}, dir);
    ASSERT_EQ(run.exit_code, 0) << tail(run.err);
    EXPECT_EQ(allocator_lines(run.err), std::vector<std::string>{});
    std::string pid = fixture_pid(run);
    ASSERT_EQ(names_in(dir), (std::vector<std::string>{"h." + pid, "h." + pid + ".2", "m." + pid}));

    history_text before = read_history_text(dir.path() + "/h." + pid);
    EXPECT_EQ(before.error, "");
    EXPECT_FALSE(before.has_exit);
    EXPECT_EQ(count_with(before, "malloc size=777 "), std::stoul(buffered_blocks));
    EXPECT_EQ(count_with(before, "malloc size=555 "), 0u);
    expect_check_passes(before);

    history_text after = read_history_text(dir.path() + "/h." + pid + ".2");
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(count_with(after, "malloc size=777 "), 0u);
    EXPECT_EQ(count_with(after, "malloc size=555 "), 3u);
    expect_replay_is_map(after, dir.path() + "/m." + pid);
}

// Every function of the family; the p-forms search PATH for the program.
INSTANTIATE_TEST_SUITE_P(Family, ExecAfterBufferedRecords,
                         testing::Values("execve", "execv", "execvp", "execvpe", "execl",
                                         "execle", "execlp", "fexecve", "execveat"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

struct shared_memory_child {
    const char *name;
    std::vector<std::string> arguments;
    int child_status;
};

void PrintTo(const shared_memory_child &c, std::ostream *out) { *out << c.name; }

class SharedMemoryChild : public testing::TestWithParam<shared_memory_child> {};

// The child's end must neither write files under its own pid nor touch the
// parent's: the parent goes on and leaves its own end as if no child had
// been.
TEST_P(SharedMemoryChild, LeavesNothingAndTheParentsFilesAreWhole) {
    scratch_dir dir;
    child_result run = run_ending_fixture(GetParam().arguments, dir);
    ASSERT_EQ(run.exit_code, 0) << tail(run.err);
    EXPECT_EQ(allocator_lines(run.err), std::vector<std::string>{});
    std::string pid = fixture_pid(run);
    ASSERT_EQ(run.out.compare(0, 6, "child "), 0) << run.out;
    std::string child = run.out.substr(6, run.out.find(' ', 6) - 6);
    EXPECT_EQ(run.out, "child " + child + " status " + std::to_string(GetParam().child_status) +
                           "\n");
    EXPECT_NE(child, pid);
    ASSERT_EQ(names_in(dir), (std::vector<std::string>{"h." + pid, "m." + pid}));

    history_text h = read_history_text(dir.path() + "/h." + pid);
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(count_with(h, "malloc size=777 "), 30u);
    EXPECT_EQ(count_with(h, "malloc size=999 "), 30u);
    for (const history_record &r : h.records)
        EXPECT_EQ(r.tid, pid) << r.line;
    expect_check_passes(h);
    expect_replay_is_map(h, dir.path() + "/m." + pid);
}

const shared_memory_child shared_memory_children[] = {
    {"vfork_then__exit", {"vfork", "_exit"}, 7},
    {"vfork_then__Exit", {"vfork", "_Exit"}, 7},
    // The new image is started with no environment, so records nothing.
    {"vfork_then_execve", {"vfork", "execve"}, 0},
    // The exec fails, and the child ends by _exit.
    {"vfork_then_failed_execve", {"vfork", "failed-execve"}, 9},
    {"posix_spawn", {"spawn"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Children, SharedMemoryChild, testing::ValuesIn(shared_memory_children),
                         [](const testing::TestParamInfo<shared_memory_child> &info) {
                             return std::string(info.param.name);
                         });

// A signal handler that ends the process while its thread is inside the
// allocator may find the list or a record halfway through a change: the end
// is not written, and the history stays as it was, whole.
TEST(InterruptedInsideTheAllocator, EndsWithoutWritingItsEnd) {
    scratch_dir dir;
    child_result run = run_ending_fixture({"interrupted"}, dir);
    ASSERT_EQ(run.exit_code, 5) << tail(run.err);
    EXPECT_EQ(allocator_lines(run.err), std::vector<std::string>{});
    std::string pid = fixture_pid(run);
    ASSERT_EQ(names_in(dir), std::vector<std::string>{"h." + pid});
    history_text h = read_history_text(dir.path() + "/h." + pid);
    EXPECT_EQ(h.error, "");
    ASSERT_FALSE(h.records.empty());
    EXPECT_EQ(h.records.back().call, "print_memory");
    EXPECT_FALSE(h.has_exit);
    expect_check_passes(h);
}

struct naming_case {
    const char *name;
    const char *history_template; // in the run's directory
    const char *expected;         // "{pid}" for the process id
};

void PrintTo(const naming_case &c, std::ostream *out) { *out << c.name; }

class HistoryName : public testing::TestWithParam<naming_case> {};

TEST_P(HistoryName, TemplateExpandsToOneFileOfTheProcess) {
    scratch_dir dir;
    child_result run =
        run_child({FIXTURE, "small"}, recording(dir.path() + "/" + GetParam().history_template));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string pid = fixture_pid(run);
    std::string expected = GetParam().expected;
    expected.replace(expected.find("{pid}"), 5, pid);

    std::vector<std::string> names;
    for (const std::string &path : files_starting_with(dir.path(), ""))
        if (path != dir.path() + "/." && path != dir.path() + "/..")
            names.push_back(path);
    ASSERT_EQ(names, std::vector<std::string>{dir.path() + "/" + expected});
    history_text h = read_history_text(names[0]);
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(h.pid, pid);
    EXPECT_TRUE(h.has_exit);
}

const naming_case naming_cases[] = {
    {"pid_in_the_middle", "h.%p.log", "h.{pid}.log"},
    {"no_pid_gets_one_appended", "plain", "plain.{pid}"},
    {"percent_escaped", "h%%.%p", "h%.{pid}"},
};

INSTANTIATE_TEST_SUITE_P(Templates, HistoryName, testing::ValuesIn(naming_cases),
                         [](const testing::TestParamInfo<naming_case> &info) {
                             return std::string(info.param.name);
                         });

// A history that cannot be written costs one line on standard error; the
// program's output and status stay what they are without recording.
class UnwritableHistory : public testing::Test {
protected:
    void SetUp() override {
        plain_ = run_child({FIXTURE, "work"}, recording(""));
        ASSERT_EQ(plain_.exit_code, 3) << plain_.err;
        ASSERT_NE(plain_.out, "");
        ASSERT_TRUE(allocator_lines(plain_.err).empty()) << plain_.err;
    }

    void expect_unchanged(const child_result &run) {
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, plain_.exit_code);
        EXPECT_EQ(run.out, plain_.out);
    }

    scratch_dir dir_;
    child_result plain_;
};

TEST_F(UnwritableHistory, MissingDirectoryIsReportedOnceAtTheStart) {
    child_result run = run_child({FIXTURE, "work"}, recording(dir_.path() + "/missing/h.%p"));
    expect_unchanged(run);
    EXPECT_EQ(allocator_lines(run.err),
              std::vector<std::string>{"allocator: cannot write the history to " + dir_.path() +
                                       "/missing/h." + fixture_pid(run) +
                                       ": No such file or directory"});
}

TEST_F(UnwritableHistory, FullDiskStopsTheRecordingOnceAndTheProgramGoesOn) {
    const size_t limit = 16384;
    child_result run = run_child({FIXTURE, "--file-limit", std::to_string(limit), "work"},
                                 recording(dir_.path() + "/h.%p"));
    expect_unchanged(run);
    std::string name = dir_.path() + "/h." + fixture_pid(run);
    EXPECT_EQ(allocator_lines(run.err),
              std::vector<std::string>{"allocator: cannot write the history to " + name +
                                       ": File too large; recording stopped"});
    // The header went out whole when the recording began; the records met
    // the limit when the buffer first went out, before the program's first
    // release.
    std::string written = read_file(name);
    EXPECT_EQ(written.compare(0, 20, "allocator-history 2\n"), 0) << written.substr(0, 200);
    EXPECT_LE(written.size(), limit);
    size_t stopped = run.err.find("; recording stopped");
    size_t first_release = run.err.find("FREE request");
    EXPECT_NE(first_release, std::string::npos);
    EXPECT_LT(stopped, first_release);
}

} // namespace
