// thread-churn under this allocator, and when threads or memory run out.
#include "output.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Far beyond a normal run: a hung run fails rather than blocking the suite.
const int churn_timeout = 300;

const std::regex count_line("Performed 25000 multi-threaded allocations in [0-9]+\\.[0-9]{2}s\n");

// Every worker releases its array, and the allocator logs each release.
void expect_served_by_the_allocator(const child_result &result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
    EXPECT_TRUE(std::regex_match(result.out, count_line)) << result.out;
    int releases = 0;
    for (const log_line &line : read_log(result.err))
        releases += line.function == "free" &&
                    line.message.rfind("FREE request at ", 0) == 0;
    EXPECT_GE(releases, 25000);
}

TEST(thread_churn, no_mismatch_under_the_preloaded_library) {
    expect_served_by_the_allocator(run_child(
        {THREAD_CHURN}, environment({{"LD_PRELOAD", LIBALLOCATOR}}, {}, churn_timeout)));
}

TEST(thread_churn, no_mismatch_under_the_launcher) {
    expect_served_by_the_allocator(run_child(
        {LAUNCHER, THREAD_CHURN}, environment({}, {"LD_PRELOAD"}, churn_timeout)));
}

// A worker refused its memory says so and touches nothing; the run still
// completes.
TEST(thread_churn, a_refused_allocation_is_reported_not_used) {
    child_result result = run_child(
        {THREAD_CHURN}, environment({{"LD_PRELOAD", FAILING_MALLOC}}, {}, churn_timeout));
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
    EXPECT_TRUE(std::regex_match(result.out, count_line)) << result.out;
    static const std::regex refusal(
        "thread-churn: thread [0-9]+ could not allocate [0-9]+ integers");
    size_t refusals = 0;
    for (const std::string &line : split_lines(result.err)) {
        EXPECT_TRUE(std::regex_match(line, refusal)) << line;
        refusals++;
    }
    EXPECT_GT(refusals, 0u);
    EXPECT_LE(refusals, 25000u);
}

// 2,500 unjoined threads need far more stack than this address-space limit
// allows, so creation fails early in the first wave.
TEST(thread_churn, a_thread_that_cannot_be_created_fails_the_run) {
    child_result result =
        run_child({"sh", "-c", "ulimit -v 262144 && exec \"$0\"", THREAD_CHURN});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("thread-churn: cannot create thread "), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Performed"), std::string::npos) << result.out;
}

} // namespace
