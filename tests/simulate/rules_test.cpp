// map-view simulate on small hand-made histories, each recorded under one
// strategy and checked to hold to its rules, whose outcome under every other
// strategy follows from the rules by hand; reallocs that move under one
// strategy and not under another; requests that name no block in use; and
// the command's usage errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "compare.h"
#include "view_support.h"

namespace {

std::string history_of(const std::vector<std::string> &records) {
    std::string text = "allocator-history 1\n"
                       "pid 10\n"
                       "ppid 1\n"
                       "program \"/bin/fixture\"\n"
                       "page-size 4096\n"
                       "start 2026-12-22T09:10:11.123456Z\n"
                       "frames 1\n";
    for (const std::string &r : records)
        text += r + "\n";
    return text;
}

// Regions of one page. First fit splits the first block whose free tail is
// greater than the request; best fit the one whose tail is the smallest such,
// which leaves the larger tail whole for a larger request. R1 holds 3080
// bytes (free tail 1016), R2 3784 (free tail 312); then 232 bytes and 904.
//   first fit: 232 from R1 (tail left 784), 904 fits neither: a third region.
//   best fit:  232 from R2 (312 is the smallest tail above 232), 904 from R1.
//   worst fit: 232 from R1 (1016 is the largest), as first fit.
//   none:      a region for each.
// The 904 bytes are released last: under first and worst fit and none their
// region goes back; under best fit R1 still holds its first block.
const std::vector<std::string> best_fits_better = {
    "1 100 10 malloc size=3000 how=first_fit -> 0x100050 real=3080 searched=0 "
    "map=0x100000:4096 id=0 usage=3080 at=0x401000",
    "2 200 10 malloc size=3700 how=first_fit -> 0x200050 real=3784 searched=1 "
    "map=0x200000:4096 id=1 usage=3784 at=0x401000",
    "3 300 10 malloc size=150 how=first_fit -> 0x100c58 real=232 split=0x100000 id=2 usage=232 "
    "at=0x401000",
    "4 400 10 malloc_name size=820 label=\"big\" how=first_fit -> 0x300050 real=904 searched=3 "
    "map=0x300000:4096 id=3 usage=904 at=0x401000",
    "5 500 10 free ptr=0x300050 -> ok free=0x300000 unmap=0x300000:4096 at=0x401000",
};

// Worst fit keeps the larger tail for later. R1 holds 3592 bytes (free tail
// 504), R2 3096 (free tail 1000); then 304, 600 and 456 bytes.
//   first and best fit: 304 from R1 (tail left 200), 600 from R2 (left 400),
//                       456 fits neither: a third region.
//   worst fit: 304 from R2 (left 696), 600 from R2 (left 96), 456 from R1.
const std::vector<std::string> worst_fits_better = {
    "1 100 10 malloc size=3512 how=first_fit -> 0x100050 real=3592 searched=0 "
    "map=0x100000:4096 id=0 usage=3592",
    "2 200 10 malloc size=3016 how=first_fit -> 0x200050 real=3096 searched=1 "
    "map=0x200000:4096 id=1 usage=3096",
    "3 300 10 malloc size=224 how=first_fit -> 0x100e58 real=304 split=0x100000 id=2 usage=304",
    "4 400 10 malloc size=520 how=first_fit -> 0x200c68 real=600 split=0x200000 id=3 usage=600",
    "5 500 10 malloc size=376 how=first_fit -> 0x300050 real=456 searched=4 "
    "map=0x300000:4096 id=4 usage=456",
};

struct expected_run {
    const char *strategy;
    uint64_t regions_mapped, regions_unmapped, peak_mapped, mapped_at_end;
    // Blocks visited by all the searches together, and by the longest:
    // first fit the chosen block's list position, or the whole list when
    // nothing fits; best and worst fit the whole list; none nothing.
    uint64_t visited, most_visited;
};

struct rule_case {
    const char *name;
    const std::vector<std::string> *records;
    uint64_t peak_in_use, in_use_at_end;
    uint64_t searches; // every allocation searches, under none too
    std::vector<expected_run> runs;
};

const rule_case rule_cases[] = {
    {"best_fit_maps_fewer_regions_than_first_fit",
     &best_fits_better,
     3080 + 3784 + 232 + 904,
     3080 + 3784 + 232,
     4,
     {
         {"first_fit", 3, 1, 3 * 4096, 2 * 4096, 0 + 1 + 1 + 3, 3},
         {"best_fit", 2, 0, 2 * 4096, 2 * 4096, 0 + 1 + 2 + 3, 3},
         {"worst_fit", 3, 1, 3 * 4096, 2 * 4096, 0 + 1 + 2 + 3, 3},
         {"none", 4, 1, 4 * 4096, 3 * 4096, 0, 0},
     }},
    {"worst_fit_maps_fewer_regions_than_first_and_best_fit",
     &worst_fits_better,
     3592 + 3096 + 304 + 600 + 456,
     3592 + 3096 + 304 + 600 + 456,
     5,
     {
         {"first_fit", 3, 0, 3 * 4096, 3 * 4096, 0 + 1 + 1 + 3 + 4, 4},
         {"best_fit", 3, 0, 3 * 4096, 3 * 4096, 0 + 1 + 2 + 3 + 4, 4},
         {"worst_fit", 2, 0, 2 * 4096, 2 * 4096, 0 + 1 + 2 + 3 + 4, 4},
         {"none", 5, 0, 5 * 4096, 5 * 4096, 0, 0},
     }},
};

class StrategyOutcome : public testing::TestWithParam<rule_case> {};

void PrintTo(const rule_case &c, std::ostream *out) { *out << c.name; }

// The figures of one row of the text table, by strategy, in column order.
std::vector<std::string> table_row(const std::string &table, const std::string &title) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, title.size(), title) == 0 && line.size() > 34 &&
            line.find_first_not_of(' ', title.size()) >= 34) {
            std::istringstream cells(line.substr(34));
            std::vector<std::string> out;
            std::string cell;
            while (cells >> cell)
                out.push_back(cell);
            return out;
        }
    return {};
}

TEST_P(StrategyOutcome, EachStrategyPlacesAsItsRuleSays) {
    const rule_case &c = GetParam();
    scratch_dir dir;
    std::string path = dir.file("h", history_of(*c.records));
    child_result check = run_map_view({"check", path});
    ASSERT_EQ(check.exit_code, 0) << "the fixture itself breaks a rule: " << check.out;

    child_result json = run_map_view({"simulate", path, "--json", "--history", dir.path() + "/s"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["strategies"].size(), c.runs.size());
    for (size_t i = 0; i < c.runs.size(); ++i) {
        const expected_run &want = c.runs[i];
        const nlohmann::json &got = doc["strategies"][i];
        SCOPED_TRACE(want.strategy);
        EXPECT_EQ(got["strategy"], want.strategy);
        EXPECT_EQ(got["regions_mapped"], want.regions_mapped);
        EXPECT_EQ(got["regions_unmapped"], want.regions_unmapped);
        EXPECT_EQ(got["peak_mapped"], want.peak_mapped);
        EXPECT_EQ(got["mapped_at_end"], want.mapped_at_end);
        EXPECT_EQ(got["peak_in_use"], c.peak_in_use);
        EXPECT_EQ(got["in_use_at_end"], c.in_use_at_end);
        EXPECT_EQ(got["searches"], c.searches);
        EXPECT_EQ(got["blocks_visited"], want.visited);
        EXPECT_EQ(got["blocks_visited_worst"], want.most_visited);
        EXPECT_DOUBLE_EQ(got["peak_mapped_per_peak_in_use"].get<double>(),
                         double(want.peak_mapped) / double(c.peak_in_use));
        EXPECT_EQ(got["refused"], 0);
        // Every simulated run is a history that holds to the rules.
        child_result simulated = run_map_view({"check", dir.path() + "/s." + want.strategy});
        EXPECT_EQ(simulated.exit_code, 0) << simulated.out << simulated.err;
    }

    // The text table gives the same figures, a column per strategy.
    child_result text = run_map_view({"simulate", path});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    std::vector<std::string> regions = table_row(text.out, "regions mapped");
    std::vector<std::string> peaks = table_row(text.out, "peak bytes mapped");
    ASSERT_EQ(regions.size(), c.runs.size()) << text.out;
    ASSERT_EQ(peaks.size(), c.runs.size()) << text.out;
    for (size_t i = 0; i < c.runs.size(); ++i) {
        EXPECT_EQ(regions[i], std::to_string(c.runs[i].regions_mapped)) << c.runs[i].strategy;
        EXPECT_EQ(peaks[i], std::to_string(c.runs[i].peak_mapped)) << c.runs[i].strategy;
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, StrategyOutcome, testing::ValuesIn(rule_cases),
                         [](const testing::TestParamInfo<rule_case> &info) {
                             return std::string(info.param.name);
                         });

// An aligned block cut out of a fresh region, a mapping the kernel refused
// when the program ran, and a size that wraps: under every strategy the
// kernel refuses that mapping again and the size is refused before any
// search; the aligned block is cut where its user area falls on 64 bytes.
const std::vector<std::string> refusals = {
    "1 100 10 posix_memalign align=64 size=100 how=first_fit -> 0x1000c0 real=328 searched=0 "
    "map=0x100000:4096 lead=0x100070 id=1 usage=184",
    "2 200 10 malloc size=100000 how=first_fit -> null errno=ENOMEM real=100080 searched=1 "
    "mmap-failed=102400",
    "3 300 10 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused",
    "4 400 10 free ptr=0x1000c0 -> ok free=0x100070 unmap=0x100000:4096",
};

TEST(SimulateRefusals, TheKernelRefusesAgainAndWrappingSizesAreRefusedUnderEveryStrategy) {
    scratch_dir dir;
    std::string path = dir.file("h", history_of(refusals));
    child_result check = run_map_view({"check", path});
    ASSERT_EQ(check.exit_code, 0) << "the fixture itself breaks a rule: " << check.out;
    std::string out = dir.path() + "/s";
    child_result run = run_map_view(
        {"simulate", path, "--json", "--strategy", "recorded,best_fit,none", "--history", out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    nlohmann::json doc = nlohmann::json::parse(run.out);
    for (const nlohmann::json &s : doc["strategies"]) {
        std::string name = s["strategy"];
        SCOPED_TRACE(name);
        EXPECT_EQ(s["refused"], 2);
        EXPECT_EQ(s["regions_mapped"], 1);
        EXPECT_EQ(s["regions_unmapped"], 1);
        EXPECT_EQ(s["peak_in_use"], 184);
        child_result simulated = run_map_view({"check", out + "." + name});
        EXPECT_EQ(simulated.exit_code, 0) << simulated.out << simulated.err;
    }
    history_difference same =
        compare_histories(load_history(path), load_history(out + ".recorded"));
    EXPECT_TRUE(same.same) << same.what;
}

// One block that first fit splits off R1's tail of 504 bytes and best fit
// off R2's tail of 296, resized to 400 bytes: in place in the first, moved
// in the second. Recorded under first fit, best fit must move and release
// the old block right after; recorded under best fit (moved, and released
// by a record of its own), first fit resizes in place and has nothing to
// release there.
const std::vector<std::string> grows_in_place = {
    "1 100 10 malloc size=3512 how=first_fit -> 0x100050 real=3592 searched=0 "
    "map=0x100000:4096 id=0 usage=3592",
    "2 200 10 malloc size=3720 how=first_fit -> 0x200050 real=3800 searched=1 "
    "map=0x200000:4096 id=1 usage=3800",
    "3 300 10 malloc size=104 how=first_fit -> 0x100e58 real=184 split=0x100000 id=2 usage=184",
    "4 400 10 realloc ptr=0x100e58 size=320 how=first_fit -> 0x100e58 resize=0x100e08 usage=400",
    "5 500 10 free ptr=0x100e58 -> ok free=0x100e08",
};
const std::vector<std::string> moves = {
    "1 100 10 malloc size=3512 how=best_fit -> 0x100050 real=3592 searched=0 "
    "map=0x100000:4096 id=0 usage=3592",
    "2 200 10 malloc size=3720 how=best_fit -> 0x200050 real=3800 searched=1 "
    "map=0x200000:4096 id=1 usage=3800",
    "3 300 10 malloc size=104 how=best_fit -> 0x200f28 real=184 split=0x200000 id=2 usage=184",
    "4 400 10 realloc ptr=0x200f28 size=320 how=best_fit -> 0x100e58 move=0x200ed8 real=400 "
    "split=0x100000 id=3 usage=400",
    "5 500 10 free ptr=0x200f28 via=realloc -> ok free=0x200ed8",
    "6 600 10 free ptr=0x100e58 -> ok free=0x100e08",
};

struct realloc_case {
    const char *name;
    const std::vector<std::string> *records;
    const char *recorded, *other;
    size_t other_records;      // records the other strategy's run writes
    const char *other_realloc; // the effect its realloc begins with
};

const realloc_case realloc_cases[] = {
    {"moved_only_in_the_simulation", &grows_in_place, "first_fit", "best_fit", 6, "move="},
    {"moved_only_when_recorded", &moves, "best_fit", "first_fit", 5, "resize="},
};

class Realloc : public testing::TestWithParam<realloc_case> {};

void PrintTo(const realloc_case &c, std::ostream *out) { *out << c.name; }

TEST_P(Realloc, ReleasesTheOldBlockOnceWhereTheAllocatorWould) {
    const realloc_case &c = GetParam();
    scratch_dir dir;
    std::string path = dir.file("h", history_of(*c.records));
    ASSERT_EQ(run_map_view({"check", path}).exit_code, 0);
    std::string out = dir.path() + "/s";
    child_result run = run_map_view(
        {"simulate", path, "--strategy", std::string(c.recorded) + "," + c.other, "--history", out});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    map_view::history::history recorded = load_history(path);
    history_difference same = compare_histories(recorded, load_history(out + "." + c.recorded));
    EXPECT_TRUE(same.same) << same.what;

    std::string other_path = out + "." + c.other;
    child_result check = run_map_view({"check", other_path});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // The other history tools read it as they read a recorded one.
    for (const char *command : {"replay", "callers", "timeline"}) {
        child_result read = run_map_view({command, other_path});
        EXPECT_EQ(read.exit_code, 0) << command << ": " << read.err;
        EXPECT_NE(read.out, "") << command;
    }
    map_view::history::history other = load_history(other_path);
    ASSERT_EQ(other.records.size(), c.other_records);
    const map_view::history::record &resized = other.records[3];
    ASSERT_EQ(resized.call, map_view::history::call_kind::realloc);
    ASSERT_FALSE(resized.effects.empty());
    EXPECT_EQ(map_view::history::effect_text(resized.effects[0]).rfind(c.other_realloc, 0), 0u)
        << map_view::history::format_record(resized);
    // The program's last free names the block the realloc handed out.
    const map_view::history::record &last = other.records.back();
    EXPECT_EQ(last.call, map_view::history::call_kind::free);
    EXPECT_FALSE(last.via_realloc);
    EXPECT_EQ(last.ptr, resized.value);
}

INSTANTIATE_TEST_SUITE_P(Moves, Realloc, testing::ValuesIn(realloc_cases),
                         [](const testing::TestParamInfo<realloc_case> &info) {
                             return std::string(info.param.name);
                         });

// Requests that name no block the history handed out: each replays (the
// records alone contradict no list) but cannot be served again.
struct unmatched_case {
    const char *name;
    std::string record;
    const char *pointer;
};

const std::string first = "1 100 10 malloc size=100 how=first_fit -> 0x100050 real=184 "
                          "searched=0 map=0x100000:4096 id=0 usage=184";

const unmatched_case unmatched_cases[] = {
    {"free_of_a_pointer_never_allocated", "2 200 10 free ptr=0x900050 -> ok", "0x900050"},
    {"realloc_of_an_unknown_block",
     "2 200 10 realloc ptr=0x900050 size=300 how=first_fit -> 0x900050 resize=0x100000 usage=384",
     "0x900050"},
    {"malloc_usable_size_of_an_unknown_block", "2 200 10 malloc_usable_size ptr=0x100060 -> 104",
     "0x100060"},
    {"release_after_a_realloc_that_did_not_move",
     "2 200 10 free ptr=0x100050 via=realloc -> ok free=0x100000 unmap=0x100000:4096",
     "0x100050"},
};

class Unmatched : public testing::TestWithParam<unmatched_case> {};

void PrintTo(const unmatched_case &c, std::ostream *out) { *out << c.name; }

TEST_P(Unmatched, GetsOneLineNamingTheRecordAndStatusOne) {
    const unmatched_case &c = GetParam();
    scratch_dir dir;
    std::string path = dir.file("h", history_of({first, c.record}));
    ASSERT_EQ(run_map_view({"replay", path}).exit_code, 0);
    child_result run = run_map_view({"simulate", path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    std::string prefix = "map-view: " + path + ": record 2 (line 9): ";
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.pointer, prefix.size()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Requests, Unmatched, testing::ValuesIn(unmatched_cases),
                         [](const testing::TestParamInfo<unmatched_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(SimulateUsage, BadArgumentsExitTwoAndAFileThatIsNoHistoryOne) {
    scratch_dir dir;
    std::string path = dir.file("h", history_of({first}));
    const std::vector<std::vector<std::string>> usage = {
        {"simulate"},
        {"simulate", path, "--strategy", "next_fit"},
        {"simulate", path, "--strategy", "best_fit,best_fit"},
        {"simulate", path, "--strategy"},
        {"simulate", path, "--svg"},
        {"simulate", path, "--pid"},
        {"simulate", path, "--at", "3"},
    };
    for (const std::vector<std::string> &arguments : usage) {
        child_result run = run_map_view(arguments);
        EXPECT_EQ(run.exit_code, 2) << arguments.back();
        EXPECT_EQ(run.err.rfind("map-view: simulate: ", 0), 0u) << run.err;
    }
    child_result not_history = run_map_view({"simulate", dir.file("m", "-- Current Memory State --\n")});
    EXPECT_EQ(not_history.exit_code, 1);
    child_result unwritable =
        run_map_view({"simulate", path, "--history", dir.path() + "/no/such/dir/s"});
    EXPECT_EQ(unwritable.exit_code, 2);
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

TEST(SimulateHistory, OneStrategyWritesOutItselfAndSeveralOutDotStrategy) {
    scratch_dir dir;
    std::string path = dir.file("h", history_of(best_fits_better));
    std::string one = dir.path() + "/one", several = dir.path() + "/several";
    ASSERT_EQ(run_map_view({"simulate", path, "--strategy", "best_fit", "--history", one})
                  .exit_code, 0);
    ASSERT_EQ(run_map_view({"simulate", path, "--strategy=none,worst_fit", "--history=" + several})
                  .exit_code, 0);
    EXPECT_EQ(files_starting_with(dir.path(), "one"), std::vector<std::string>{one});
    EXPECT_EQ(files_starting_with(dir.path(), "several"),
              (std::vector<std::string>{several + ".none", several + ".worst_fit"}));
    // Under best fit the 904 bytes are split off R1: no third region.
    map_view::history::history best = load_history(one);
    ASSERT_EQ(best.records.size(), best_fits_better.size());
    EXPECT_EQ(map_view::history::format_record(best.records[3]).find("map="), std::string::npos)
        << map_view::history::format_record(best.records[3]);
}

TEST(SimulateChart, DrawsOneLineOfBytesMappedPerStrategy) {
    scratch_dir dir;
    std::string path = dir.file("h", history_of(best_fits_better));
    std::string svg = dir.path() + "/chart.svg";
    child_result run = run_map_view(
        {"simulate", path, "--svg", svg, "--strategy", "none,best_fit,first_fit"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(xml_complaint(svg), "");
    std::string text = read_file(svg);
    for (const char *name : {"none", "best_fit", "first_fit", "in use"})
        EXPECT_NE(text.find(std::string("data-strategy=\"") + name + "\""), std::string::npos)
            << name;
    EXPECT_EQ(text.find("data-strategy=\"worst_fit\""), std::string::npos);
}

} // namespace
