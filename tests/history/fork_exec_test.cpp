// Histories across fork and exec, their file names, and a history that cannot
// be written: history-fixture (fixture.cpp) runs each case.

#include "files.h"
#include "history_text.h"

#include <gtest/gtest.h>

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

// The history's replay at its exit record must be the map the process wrote.
void expect_replay_is_map(const history_text &h, const std::string &map_path) {
    SCOPED_TRACE(h.path);
    exit_map map = read_exit_map(map_path);
    EXPECT_EQ(map.pid, h.pid) << map_path;
    const history_record *exit_record = nullptr;
    for (const history_record &r : h.records)
        if (r.call == "exit")
            exit_record = &r;
    ASSERT_NE(exit_record, nullptr);
    child_result replay = map_view({"replay", h.path, "--at", std::to_string(exit_record->seq)});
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
