// The round trip: a recorded run simulated under the strategy each record
// read comes out as the history it was recorded as, in every field and byte
// for byte (stack lines where the recorder put them), and the
// simulated run under every strategy holds to the rules check applies. The
// exercisers run as they are, python3, perl and sort under the launcher
// (perl under every strategy), each process's history simulated on its own.
// thread-churn's threads map regions while other threads' records come
// between search and mapping: there the simulation, serving one request
// after the other, may take a block instead, and the two runs agree up to
// the first such mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compare.h"
#include "view_support.h"

namespace {

struct recorded_program {
    const char *name;
    // "{dir}" stands for the run's directory, "{workloads}" for the scripts'.
    std::vector<std::string> argv;
    const char *algorithm; // ALLOCATOR_ALGORITHM, or null
    bool threaded;         // mappings may have other threads' records before them
};

void PrintTo(const recorded_program &p, std::ostream *out) { *out << p.name; }

std::string expand(std::string arg, const std::string &dir) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{dir}", dir},
                            {"{workloads}", HISTORY_WORKLOADS}}) {
        size_t at = arg.find(from);
        if (at != std::string::npos)
            arg.replace(at, from.size(), to);
    }
    return arg;
}

// Lines of words in no order, for sort.
std::string unsorted_lines(size_t count) {
    std::string text;
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        text += "w" + std::to_string(x % 100000) + " " + std::to_string(x % 977) + "\n";
    }
    return text;
}

const char *const strategies[] = {"recorded", "first_fit", "best_fit", "worst_fit", "none"};

class RoundTrip : public testing::TestWithParam<recorded_program> {};

TEST_P(RoundTrip, RecordedStrategyGivesTheRecordedHistoryAndEveryRunHoldsToTheRules) {
    const recorded_program &program = GetParam();
    scratch_dir dir;
    dir.file("unsorted", unsorted_lines(20000));
    std::vector<std::string> argv;
    for (const std::string &arg : program.argv)
        argv.push_back(expand(arg, dir.path()));
    child_options options;
    options.set_env = {{"LC_ALL", "C"}, {"ALLOCATOR_HISTORY", dir.path() + "/h.%p"}};
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_HISTORY_FRAMES", "ALLOCATOR_MAP_AT_EXIT"};
    if (program.algorithm)
        options.set_env.push_back({"ALLOCATOR_ALGORITHM", program.algorithm});
    options.timeout_seconds = 240;
    child_result run = run_child(argv, options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);

    std::vector<std::string> histories = files_starting_with(dir.path(), "h.");
    ASSERT_FALSE(histories.empty());
    for (const std::string &path : histories) {
        SCOPED_TRACE(path);
        std::string out = dir.path() + "/s." + path.substr(path.rfind('/') + 3);
        child_result simulated = run_map_view(
            {"simulate", path, "--strategy", "recorded,first_fit,best_fit,worst_fit,none",
             "--history", out});
        ASSERT_EQ(simulated.exit_code, 0) << simulated.err;

        map_view::history::history recorded = load_history(path);
        history_difference d = compare_histories(recorded, load_history(out + ".recorded"));
        if (!program.threaded) {
            EXPECT_TRUE(d.same) << d.what;
            // The writer makes every line as the recorder does.
            EXPECT_TRUE(read_file(path) == read_file(out + ".recorded"));
        } else if (!d.same) {
            // The first difference is a mapping whose search came before
            // other threads' records.
            ASSERT_LT(d.record, recorded.records.size()) << d.what;
            const map_view::history::record &r = recorded.records[d.record];
            EXPECT_TRUE(r.has_searched && r.searched + 1 < r.seq) << d.what;
        }
        for (const char *strategy : strategies) {
            child_result check = run_map_view({"check", out + "." + strategy});
            EXPECT_EQ(check.exit_code, 0) << strategy << ": " << check.out << check.err;
        }
    }
}

const recorded_program programs[] = {
    {"reuse_small", {REUSE_SMALL}, nullptr, false},
    {"reuse_mixed", {REUSE_MIXED}, nullptr, false},
    {"map_dump", {MAP_DUMP}, nullptr, false},
    {"page_budget", {PAGE_BUDGET}, nullptr, false},
    {"python3", {LAUNCHER, "python3", "{workloads}/dicts.py", "300"}, nullptr, false},
    {"perl", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, nullptr, false},
    {"perl_best_fit", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, "best_fit", false},
    {"perl_worst_fit", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, "worst_fit", false},
    {"perl_no_reuse", {LAUNCHER, "perl", "{workloads}/hash.pl", "600"}, "none", false},
    {"sort",
     {LAUNCHER, "sort", "--parallel=1", "-S", "64K", "-T", "{dir}", "-o", "{dir}/sorted",
      "{dir}/unsorted"},
     nullptr, false},
    {"thread_churn", {LAUNCHER, THREAD_CHURN}, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Programs, RoundTrip, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<recorded_program> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
