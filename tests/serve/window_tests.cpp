// The page's data for a served history: which records a stretch holds, and
// that a stretch, replayed from the list before its first record, ends in the
// list serve rebuilds after its last.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"
#include "serve_index.h"
#include "serve_window.h"

namespace serve = map_view::serve;
using json = nlohmann::json;

namespace {

TEST(WindowAround, HoldsTheStepAndStaysInsideTheHistory) {
    const serve::window_limits limits{1000, 400};
    struct { uint64_t at, total, first, count; } cases[] = {
        {0, 1000, 0, 1000},     // small enough to send whole
        {1000, 1000, 0, 1000},
        {0, 5000, 0, 400},      // the start
        {1, 5000, 0, 400},
        {100, 5000, 0, 400},    // a quarter in: still from the start
        {101, 5000, 1, 400},
        {2500, 5000, 2400, 400},
        {4990, 5000, 4600, 400}, // near the end: the last 400
        {5000, 5000, 4600, 400},
    };
    for (const auto &c : cases) {
        serve::window_span s = serve::window_around(c.at, c.total, limits);
        EXPECT_EQ(s.first, c.first) << c.at << " of " << c.total;
        EXPECT_EQ(s.count, c.count) << c.at << " of " << c.total;
    }
}

// One stretch as the page gets it.
json stretch(const serve::history_index &index, uint64_t at, const serve::window_limits &limits) {
    serve::name_cache names;
    std::string body, error;
    EXPECT_TRUE(serve::window_body(index, at, limits, &names, &body, &error)) << error;
    // The description, a newline, and the bytes it describes.
    const size_t cut = body.find('\n');
    json meta = json::parse(body.substr(0, cut));
    EXPECT_EQ(meta["bytes"], body.size() - cut - 1);
    return meta;
}

TEST(WindowJson, AStretchReplaysToTheListServeRebuilds) {
    scratch_dir dir;
    const std::string path = dir.path() + "/h";
    child_result made = run_child({MAKE_HISTORY, "--records", "3000", "--live", "200", "--how",
                                   "mixed", "--version", "2", "-o", path});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    serve::history_index index;
    std::string error;
    ASSERT_TRUE(index.open(path, &error)) << error;
    while (index.read_more(true)) {
    }
    ASSERT_EQ(index.status().records, 3000u);

    struct { serve::window_limits limits; uint64_t at; } cases[] = {
        {{5000, 400}, 0},    {{5000, 400}, 3000}, // whole
        {{1000, 400}, 0},    {{1000, 400}, 1},    {{1000, 400}, 1777},
        {{1000, 400}, 2999}, {{1000, 400}, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.at) + ", whole up to " +
                     std::to_string(c.limits.whole));
        json meta = stretch(index, c.at, c.limits);
        const uint64_t first = meta["first"], records = meta["records"];
        EXPECT_EQ(meta["total"], 3000u);
        EXPECT_TRUE(c.at == 0 ? first == 0 : first < c.at && c.at <= first + records);
        EXPECT_EQ(records, c.limits.whole >= 3000 ? 3000u : 400u);
        // The page checks its own replay against these figures.
        ASSERT_TRUE(index.map_at(first + records, [&](const serve::map_step &s) {
            EXPECT_EQ(meta["final"]["inUse"], s.state->in_use());
            EXPECT_EQ(meta["final"]["mapped"], s.state->mapped());
            EXPECT_EQ(meta["final"]["blocks"], s.state->block_count());
            EXPECT_EQ(meta["final"]["regions"], s.state->region_count());
        }, &error)) << error;
        // A stretch after the start begins from the list there.
        EXPECT_EQ(meta["snapshot"], first > 0);
    }
}

TEST(WindowJson, AStepPastTheRecordsReadIsRefused) {
    scratch_dir dir;
    const std::string path = dir.path() + "/h";
    ASSERT_EQ(run_child({MAKE_HISTORY, "--records", "50", "-o", path}).exit_code, 0);
    serve::history_index index;
    std::string error, body;
    ASSERT_TRUE(index.open(path, &error)) << error;
    while (index.read_more(true)) {
    }
    serve::name_cache names;
    EXPECT_FALSE(serve::window_body(index, 51, {}, &names, &body, &error));
    EXPECT_EQ(error, "record 51 is past the 50 records read");
}

} // namespace
