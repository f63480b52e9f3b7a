// page-budget: its verdict under first fit and without reuse, and the counts
// it reads, served by a preloaded fopen that stands in for its statm file.
#include "output.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct page_counts {
    bool printed = false;
    unsigned long start = 0, end = 0;
    bool verdict = false; // "Allocated too many pages!" follows
};

page_counts read_counts(const std::string &out) {
    static const std::regex format(
        "Pages at start = ([0-9]+); pages after allocations = ([0-9]+)\n"
        "(Allocated too many pages!\n)?");
    std::smatch match;
    page_counts counts;
    if (!std::regex_match(out, match, format))
        return counts;
    counts.printed = true;
    counts.start = std::stoul(match[1]);
    counts.end = std::stoul(match[2]);
    counts.verdict = match[3].matched;
    return counts;
}

int allocation_requests(const std::string &err) {
    int requests = 0;
    for (const log_line &line : read_log(err))
        requests += line.function == "malloc_name" &&
                    line.message.rfind("Allocation request with size = ", 0) == 0;
    return requests;
}

TEST(page_budget, first_fit_stays_within_one_page) {
    const struct {
        const char *name;
        child_options options;
    } cases[] = {
        {"unset", environment({}, {"ALLOCATOR_ALGORITHM"})},
        {"first_fit", environment({{"ALLOCATOR_ALGORITHM", "first_fit"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result result = run_child({PAGE_BUDGET}, c.options);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        page_counts counts = read_counts(result.out);
        ASSERT_TRUE(counts.printed) << result.out;
        EXPECT_FALSE(counts.verdict);
        EXPECT_GT(counts.start, 0u);
        EXPECT_LE(counts.end - counts.start, 1u);
        EXPECT_EQ(allocation_requests(result.err), 8);
    }
}

// Without reuse every request maps a region of its own, and six of the eight
// blocks are still allocated when the second count is taken.
TEST(page_budget, no_strategy_costs_a_page_per_live_block) {
    child_result result =
        run_child({PAGE_BUDGET}, environment({{"ALLOCATOR_ALGORITHM", "none"}}));
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    page_counts counts = read_counts(result.out);
    ASSERT_TRUE(counts.printed) << result.out;
    EXPECT_TRUE(counts.verdict);
    EXPECT_GE(counts.end, counts.start + 6);
}

// The two counts are whatever the process's own statm file says, and a
// count that cannot be read never passes for a verdict.
TEST(page_budget, verdict_follows_the_counts_of_its_own_statm_file) {
    const std::string not_measured = "page-budget: could not measure the pages of this process";
    const struct {
        const char *statm; // PAGE_BUDGET_STATM, see fake_statm.cpp
        int exit_code;
        const char *out;
        std::vector<std::string> err; // text standard error must hold
    } cases[] = {
        {"500 120 80 1 0 200 0\n|500 121 80 1 0 201 0\n", 0,
         "Pages at start = 500; pages after allocations = 500\n", {}},
        {"500|501", 0, "Pages at start = 500; pages after allocations = 501\n", {}},
        {"500|502", 1,
         "Pages at start = 500; pages after allocations = 502\n"
         "Allocated too many pages!\n",
         {}},
        {"500|499", 1,
         "Pages at start = 500; pages after allocations = 499\n"
         "Allocated too many pages!\n",
         {}},
        {"!", 2, "", {"/statm: No such file or directory\n", not_measured}},
        {"500|!", 2, "", {"/statm: No such file or directory\n", not_measured}},
        {"no number", 2, "", {"/statm: no program size to read\n", not_measured}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statm);
        child_result result = run_child(
            {PAGE_BUDGET},
            environment({{"LD_PRELOAD", FAKE_STATM}, {"PAGE_BUDGET_STATM", c.statm}}));
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(result.out, c.out);
        for (const std::string &text : c.err)
            EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    }
}

} // namespace
