// Every process of a recorded run leaves a history, and those that exit
// normally a map too. The history rebuilt by map-view replay must be the map
// the allocator itself wrote, byte for byte, at the exit record and at every
// print_memory; and map-view check must find every decision of the
// allocator's in it to be the one its rules make. The exercisers run as they
// are; python3, perl, g++, cmake and dash under the launcher, where one
// command may be many processes (python3 may be a shell script that runs the
// interpreter): every one of them is held to the same. perl runs under every
// strategy. Every process that ends, by exit or by _exit as dash does, leaves
// its map and a history whose last record is its exit record: nothing it
// freed on its way out is missing from the map.

#include "history_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct recorded_program {
    const char *name;
    // "{dir}" stands for the run's directory, "{workloads}" for the scripts'.
    std::vector<std::string> argv;
    // The program prints its map with print_memory, and nothing else.
    bool prints_map;
    const char *algorithm = nullptr; // ALLOCATOR_ALGORITHM, when set
};

void PrintTo(const recorded_program &program, std::ostream *out) { *out << program.name; }

std::string expand(std::string arg, const std::string &dir) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{dir}", dir},
                            {"{workloads}", HISTORY_WORKLOADS}}) {
        size_t at = arg.find(from);
        if (at != std::string::npos)
            arg.replace(at, from.size(), to);
    }
    return arg;
}

class RecordedProgram : public testing::TestWithParam<recorded_program> {};

TEST_P(RecordedProgram, ReplayGivesTheMapsItWroteAndCheckFindsNoBrokenRule) {
    const recorded_program &program = GetParam();
    scratch_dir dir;
    std::vector<std::string> argv;
    for (const std::string &arg : program.argv)
        argv.push_back(expand(arg, dir.path()));
    child_options options;
    options.set_env = {{"LC_ALL", "C"},
                       {"ALLOCATOR_HISTORY", dir.path() + "/h.%p"},
                       {"ALLOCATOR_MAP_AT_EXIT", dir.path() + "/m.%p"}};
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_HISTORY_FRAMES"};
    if (program.algorithm)
        options.set_env.push_back({"ALLOCATOR_ALGORITHM", program.algorithm});
    child_result run = run_child(argv, options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << tail(run.err);
    // The allocator's own complaints start their lines; the launcher's word
    // on a strategy that names none is not one.
    EXPECT_EQ(("\n" + run.err).find("\nallocator: "), std::string::npos) << tail(run.err);

    std::vector<history_text> histories = histories_in(dir.path(), "h.");
    std::vector<exit_map> maps = maps_in(dir.path(), "m.");
    ASSERT_FALSE(histories.empty());
    ASSERT_FALSE(maps.empty());
    for (const history_text &h : histories)
        EXPECT_EQ(h.error, "");

    // A process that exec'd left a history with no exit record and no map;
    // the image that ended, its last (h.P, h.P.2, ...: the one with the
    // highest number), left both, its exit record last.
    std::map<std::string, std::pair<unsigned long, const history_text *>> last_image;
    for (const history_text &h : histories) {
        std::string name = h.path.substr(h.path.rfind('/') + 1);
        size_t dot = name.find('.', 2);
        unsigned long image = dot == std::string::npos ? 1 : std::stoul(name.substr(dot + 1));
        auto &last = last_image[h.pid];
        if (!last.second || image > last.first)
            last = {image, &h};
    }
    size_t exited = 0;
    for (const history_text &h : histories) {
        exited += h.has_exit;
        if (last_image[h.pid].second != &h) {
            EXPECT_FALSE(h.has_exit) << h.path << " is not its process's last image";
            continue;
        }
        ASSERT_FALSE(h.records.empty()) << h.path;
        EXPECT_EQ(h.records.back().call, "exit") << h.path << ": " << h.records.back().line;
    }
    EXPECT_EQ(exited, maps.size());
    for (const exit_map &m : maps) {
        SCOPED_TRACE(m.path);
        const history_text *mine = nullptr;
        for (const history_text &h : histories)
            if (h.pid == m.pid && h.has_exit) {
                EXPECT_EQ(mine, nullptr) << "two histories of pid " << m.pid << " have an exit";
                mine = &h;
            }
        ASSERT_NE(mine, nullptr) << "no history of pid " << m.pid << " has an exit record";
        EXPECT_EQ(mine->program, m.program) << mine->path;
        child_result replay = map_view({"replay", mine->path});
        EXPECT_EQ(replay.exit_code, 0) << mine->path << ": " << replay.err;
        EXPECT_TRUE(replay.out == m.map) << mine->path << " at its end, against the map at exit: "
                                         << parting_line(m.map, replay.out);
    }

    for (const history_text &h : histories) {
        child_result check = map_view({"check", h.path});
        EXPECT_EQ(check.exit_code, 0) << h.path << ": " << check.out << check.err;
    }

    if (program.prints_map) {
        ASSERT_EQ(histories.size(), 1u);
        const history_text &h = histories[0];
        std::string replayed;
        for (const history_record &r : h.records)
            if (r.call == "print_memory") {
                child_result replay = map_view({"replay", h.path, "--at", std::to_string(r.seq)});
                EXPECT_EQ(replay.exit_code, 0) << replay.err;
                replayed += replay.out;
            }
        EXPECT_NE(replayed, "");
        EXPECT_TRUE(replayed == run.out) << "against what print_memory printed: "
                                         << parting_line(run.out, replayed);
    }
}

const recorded_program programs[] = {
    {"reuse_small", {REUSE_SMALL}, true},
    {"reuse_mixed", {REUSE_MIXED}, true},
    {"map_dump", {MAP_DUMP}, true},
    {"page_budget", {PAGE_BUDGET}, false},
    {"python3", {LAUNCHER, "python3", "{workloads}/dicts.py", "300"}, false},
    {"perl", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, false},
    {"perl_best_fit", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, false, "best_fit"},
    {"perl_worst_fit", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, false, "worst_fit"},
    // Any other value: no reuse, a region for every request.
    {"perl_no_reuse", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, false, "none"},
    {"gxx",
     {LAUNCHER, "g++", "-std=c++17", "-c", "-o", "{dir}/squares.o", "{workloads}/squares.cpp"},
     false},
    // Its libraries free hundreds of blocks in their destructors.
    {"cmake", {LAUNCHER, "cmake", "--version"}, false},
    // dash ends by _exit, and runs ls in a child of vfork that execs.
    {"dash", {LAUNCHER, "dash", "-c", "ls / > /dev/null; true"}, false},
};

INSTANTIATE_TEST_SUITE_P(Programs, RecordedProgram, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<recorded_program> &info) {
                             return std::string(info.param.name);
                         });

// The probe frees blocks after main returns: an exit handler it registers
// after its first allocation (444 bytes), a static object of its own (222)
// and one of its shared library (333), whose destructor runs among the
// libraries' last. Each block is allocated and released once, all before
// the exit record, which is the last record.
TEST(LateFrees, BlocksReleasedAfterMainAreFreeInTheMapAtExit) {
    scratch_dir dir;
    child_options options;
    options.set_env = {{"ALLOCATOR_HISTORY", dir.path() + "/h.%p"},
                       {"ALLOCATOR_MAP_AT_EXIT", dir.path() + "/m.%p"}};
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_HISTORY_FRAMES"};
    child_result run = run_child({LAUNCHER, LATE_FREES_PROBE}, options);
    ASSERT_EQ(run.exit_code, 0) << tail(run.err);
    EXPECT_EQ(run.out, "10 library blocks\n");
    std::vector<history_text> histories = histories_in(dir.path(), "h.");
    std::vector<exit_map> maps = maps_in(dir.path(), "m.");
    ASSERT_EQ(histories.size(), 1u);
    ASSERT_EQ(maps.size(), 1u);
    const history_text &h = histories[0];
    EXPECT_EQ(h.error, "");
    ASSERT_FALSE(h.records.empty());
    EXPECT_EQ(h.records.back().call, "exit") << h.records.back().line;

    for (const char *size : {"222", "333", "444"}) {
        SCOPED_TRACE(std::string("blocks of ") + size);
        std::vector<std::string> allocated, released;
        for (const history_record &r : h.records) {
            std::vector<std::string> f = fields(r.what);
            if (f.size() > 3 && f[0] == "malloc" && f[1] == std::string("size=") + size)
                allocated.push_back(f[4]);
        }
        for (const history_record &r : h.records) {
            std::vector<std::string> f = fields(r.what);
            for (const std::string &pointer : allocated)
                if (f.size() > 1 && f[0] == "free" && f[1] == "ptr=" + pointer)
                    released.push_back(pointer);
        }
        EXPECT_EQ(allocated.size(), 10u);
        EXPECT_EQ(released, allocated);
    }
    child_result replay = map_view({"replay", h.path});
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_TRUE(replay.out == maps[0].map) << parting_line(maps[0].map, replay.out);
    child_result check = map_view({"check", h.path});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

} // namespace
