// Ordinary programs of the system run once as they are and once under the
// launcher: standard output and exit status must be the same. Standard error
// is set aside, since under the launcher it carries the release trace lines.
//
// The allocator walks its whole list on every search, append and release, so
// the workloads are sized to take seconds under it, not minutes. Each test
// prints how long the two runs took.

#include "child.h"
#include "files.h"
#include "memory_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string workloads = DROP_IN_WORKLOADS;

struct real_program {
    const char *name;
    // "{dir}" is replaced by the test's directory of generated inputs,
    // "{scratch}" by a fresh directory of each run's own, "{workloads}" by
    // the directory of the scripts.
    std::vector<std::string> argv;
    // One process: the allocator's map at exit is checked as well.
    bool single_process;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const real_program &program, std::ostream *out) { *out << program.name; }

std::string replace_all(std::string text, const std::string &from,
                        const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A pseudo-random generator of our own, so that the inputs are the same on
// every machine.
struct generator {
    unsigned long long state;
    unsigned next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state >> 33);
    }
};

void write_lines(const std::string &path) {
    generator random{1};
    std::ofstream out(path);
    for (int i = 0; i < 200000; ++i) {
        char key[16];
        snprintf(key, sizeof key, "%08x", random.next());
        out << key << ' ' << std::string(1 + random.next() % 30, 'a' + random.next() % 26)
            << ' ' << random.next() % 1000 << '\n';
    }
}

void write_tree(const std::string &root) {
    generator random{7};
    mkdir(root.c_str(), 0755);
    for (int d = 0; d < 20; ++d) {
        std::string directory = root + "/d" + std::to_string(d);
        mkdir(directory.c_str(), 0755);
        std::string sub = directory + "/sub" + std::to_string(d % 3);
        mkdir(sub.c_str(), 0755);
        for (int f = 0; f < 40; ++f) {
            std::ofstream out(sub + "/f" + std::to_string(f) + ".txt");
            unsigned length = random.next() % 5000;
            for (unsigned i = 0; i < length; ++i)
                out << "abcdefgh \n"[random.next() % 10];
        }
    }
}

class RealProgram : public testing::TestWithParam<real_program> {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/drop-in-programs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write_lines(dir_ + "/lines.txt");
        write_tree(dir_ + "/tree");
    }
    static void TearDownTestSuite() { run_child({"rm", "-rf", dir_}); }

    // The program's argv for one run, with that run's scratch directory.
    static std::vector<std::string> command(const real_program &program,
                                            const std::string &run) {
        std::string scratch = dir_ + "/" + run;
        mkdir(scratch.c_str(), 0755);
        std::vector<std::string> argv;
        for (const std::string &arg : program.argv)
            argv.push_back(replace_all(
                replace_all(replace_all(arg, "{dir}", dir_), "{scratch}", scratch),
                "{workloads}", workloads));
        return argv;
    }

    static std::string dir_;
};

std::string RealProgram::dir_;

child_options environment(int timeout_seconds) {
    child_options options;
    options.set_env = {{"LC_ALL", "C"}};
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_MAP_AT_EXIT"};
    options.timeout_seconds = timeout_seconds;
    return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string tail(const std::string &text, size_t bytes = 3000) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Where two outputs part, for a failure message that fits on a screen.
std::string first_difference(const std::string &a, const std::string &b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    size_t line = a.rfind('\n', at == 0 ? 0 : at - 1);
    line = line == std::string::npos ? 0 : line + 1;
    std::ostringstream text;
    text << "sizes " << a.size() << " and " << b.size() << ", first difference at byte "
         << at << "\nplain:  " << a.substr(line, 200) << "\nserved: " << b.substr(line, 200);
    return text.str();
}

TEST_P(RealProgram, SameOutputAndStatusUnderTheAllocator) {
    const real_program &program = GetParam();

    auto start = std::chrono::steady_clock::now();
    child_result plain = run_child(command(program, "plain"), environment(120));
    double plain_seconds = seconds_since(start);
    ASSERT_FALSE(plain.timed_out);
    ASSERT_EQ(plain.exit_code, 0) << tail(plain.err);
    ASSERT_NE(plain.out, "");

    std::string map_file = dir_ + "/map-at-exit-" + program.name;
    child_options served_options = environment(400);
    if (program.single_process)
        served_options.set_env.push_back({"ALLOCATOR_MAP_AT_EXIT", map_file});
    std::vector<std::string> argv = {LAUNCHER};
    for (const std::string &arg : command(program, "served"))
        argv.push_back(arg);
    start = std::chrono::steady_clock::now();
    child_result served = run_child(argv, served_options);
    double served_seconds = seconds_since(start);
    printf("[ timing   ] %s: %.2f s without the allocator, %.2f s under it\n",
           program.name, plain_seconds, served_seconds);

    ASSERT_FALSE(served.timed_out) << tail(served.err);
    EXPECT_EQ(served.signal, 0) << tail(served.err);
    EXPECT_EQ(served.exit_code, plain.exit_code) << tail(served.err);
    EXPECT_TRUE(served.out == plain.out) << first_difference(plain.out, served.out);
    EXPECT_EQ(served.err.find("\nallocator: "), std::string::npos) << tail(served.err);
    // The trace lines show that the allocator, not the C library's, served
    // the program.
    EXPECT_NE(served.err.find("free(): FREE request at "), std::string::npos)
        << tail(served.err);

    if (program.single_process) {
        // One map per process the program ran, each whole.
        std::vector<std::string> written =
            files_starting_with(dir_, "map-at-exit-" + std::string(program.name) + ".");
        ASSERT_FALSE(written.empty());
        for (const std::string &path : written) {
            SCOPED_TRACE(path);
            std::string error;
            std::vector<memory_map> maps = parse_maps(read_file(path), &error);
            EXPECT_EQ(error, "");
            ASSERT_EQ(maps.size(), 1u);
            EXPECT_FALSE(maps[0].regions.empty());
            EXPECT_EQ(check_invariants(maps[0]), "");
        }
    }
}

const real_program programs[] = {
    {"ls", {"ls", "-lRa", "--time-style=full-iso", "/usr/include"}, true},
    {"sort",
     {"sort", "--parallel=2", "-S", "1M", "-T", "{scratch}", "-k2,2", "-k1,1r",
      "{dir}/lines.txt"},
     true},
    {"python3", {"python3", "{workloads}/threads.py", "4", "6000"}, true},
    {"gxx",
     {"sh", "{workloads}/compile_and_run.sh", "{workloads}/squares.cpp",
      "{scratch}/squares"},
     false},
    {"tar_gzip", {"sh", "{workloads}/tar_round_trip.sh", "{dir}/tree", "{scratch}"}, false},
    {"perl", {"perl", "{workloads}/hash.pl", "8000"}, true},
};

INSTANTIATE_TEST_SUITE_P(Programs, RealProgram, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<real_program> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
