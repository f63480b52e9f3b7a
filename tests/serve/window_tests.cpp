// The page's data for a served history: which records a stretch holds, and
// that a stretch, replayed from the list before its first record, ends in the
// list serve rebuilds after its last.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"
#include "serve_checkpoint.h"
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

// A body sent as what it adds to the one the page holds, put together as
// the page does: per section the bytes kept, then those sent; the strings
// as runs of the held ones ([first, count]) among new texts. Returns the description and the bytes as a whole body has them.
std::pair<json, std::string> with_held(const json &held_meta, const std::string &held_bytes,
                                       const std::string &body) {
    const size_t cut = body.find('\n');
    json meta = json::parse(body.substr(0, cut));
    const std::string added = body.substr(cut + 1);
    std::string bytes(meta["bytes"].get<size_t>(), '\0');
    size_t from = 0, i = 0;
    for (const char *name : map_view::page_sections) {
        const size_t at = meta["sections"][name][0], length = meta["sections"][name][1];
        const size_t keep = meta["delta"]["keep"][i++], held_at = held_meta["sections"][name][0];
        EXPECT_LE(keep, held_meta["sections"][name][1].get<size_t>()) << name;
        bytes.replace(at, keep, held_bytes, held_at, keep);
        bytes.replace(at + keep, length - keep, added, from, length - keep);
        from += length - keep;
    }
    EXPECT_EQ(from, added.size());
    json strings = json::array();
    for (const auto &s : meta["strings"]) {
        if (s.is_string()) {
            strings.push_back(s);
            continue;
        }
        for (size_t k = s[0]; k < s[0].get<size_t>() + s[1].get<size_t>(); ++k)
            strings.push_back(held_meta["strings"].at(k));
    }
    meta["strings"] = strings;
    meta.erase("delta");
    return {meta, bytes};
}

TEST(WindowJson, AGrowingHistoryIsSentAsWhatIsNewAndAddsUpToTheWholeBody) {
    scratch_dir dir;
    const std::string source = dir.path() + "/source", path = dir.path() + "/growing";
    child_result made = run_child({MAKE_HISTORY, "--records", "3000", "--live", "200", "--how",
                                   "mixed", "--version", "2", "-o", source});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string text = read_file(source);
    std::ofstream out(path, std::ios::binary);
    serve::history_index index;
    std::string error;
    ASSERT_TRUE(index.open(path, &error)) << error;

    serve::name_cache names;
    serve::sent_bodies sent;
    json held_meta;
    std::string held_bytes;
    uint64_t held_records = 0;
    size_t written = 0;
    for (size_t cut : {text.size() / 3, text.size() * 2 / 3, text.size()}) {
        cut = text.rfind('\n', cut - 1) + 1;
        out.write(text.data() + written, static_cast<std::streamsize>(cut - written));
        out.flush();
        written = cut;
        while (index.read_more(false)) {
        }
        const uint64_t records = index.status().records;
        SCOPED_TRACE(std::to_string(records) + " records");
        std::string whole, body;
        ASSERT_TRUE(serve::window_body(index, records, {}, &names, &whole, &error)) << error;
        serve::held_body held{!held_meta.is_null(), held_records,
                              held_meta.is_null() ? 0u : held_meta["check"].get<uint32_t>()};
        ASSERT_TRUE(serve::window_body(index, records, {}, &names, held, &sent, &body, &error))
            << error;
        const size_t cut_at = whole.find('\n');
        json whole_meta = json::parse(whole.substr(0, cut_at));
        const std::string whole_bytes = whole.substr(cut_at + 1);
        if (held_meta.is_null()) {
            EXPECT_EQ(body, whole) << "the first body is sent whole";
        } else {
            auto [meta, bytes] = with_held(held_meta, held_bytes, body);
            EXPECT_EQ(meta, whole_meta);
            EXPECT_EQ(bytes, whole_bytes);
            // The records held are not sent again, nor the blocks and
            // regions. (The frames' names are strings after the records'
            // ones, so they move when new records bring new strings.)
            const json keep = json::parse(body.substr(0, body.find('\n')))["delta"]["keep"];
            for (const char *name : {"regions", "slots", "records", "nodes", "callers"}) {
                const size_t i = static_cast<size_t>(
                    std::find(std::begin(map_view::page_sections),
                              std::end(map_view::page_sections), std::string(name)) -
                    std::begin(map_view::page_sections));
                EXPECT_EQ(keep[i], held_meta["sections"][name][1]) << name;
            }
            EXPECT_LT(body.size(), whole.size() * 2 / 3);
        }
        held_meta = whole_meta;
        held_bytes = whole_bytes;
        held_records = records;
    }
    // A body the server does not hold (another file's, or one never sent)
    // is answered whole.
    std::string whole, body;
    ASSERT_TRUE(serve::window_body(index, held_records, {}, &names, &whole, &error)) << error;
    const serve::held_body unknown{true, held_records, held_meta["check"].get<uint32_t>() + 1};
    ASSERT_TRUE(serve::window_body(index, held_records, {}, &names, unknown, &sent, &body, &error));
    EXPECT_EQ(body, whole);
}

// A stretch's list and records against the same found another way: the
// list as map_at replays it, the records as records_at reads them; and a
// compact history's stretch, decoded from the start of its frame, against
// its text's. Checkpoints every 1,000 records, in runs compressed against
// one another; two frames of the compact form.
TEST(WindowJson, AStretchIsTheListAndRecordsThereInTextAndCompactAlike) {
    scratch_dir dir;
    const std::string path = dir.path() + "/h";
    ASSERT_EQ(run_child({MAKE_HISTORY, "--records", "70000", "--how", "mixed", "-o", path})
                  .exit_code,
              0);
    ASSERT_EQ(run_child({MAP_VIEW, "pack", path, path + ".zst"}).exit_code, 0);
    serve::index_limits limits;
    limits.first_stretch = 1000;
    serve::history_index text(limits), compact(limits);
    std::string error;
    ASSERT_TRUE(text.open(path, &error)) << error;
    ASSERT_TRUE(compact.open(path + ".zst", &error)) << error;
    for (serve::history_index *index : {&text, &compact})
        while (index->read_more(true)) {
        }
    ASSERT_EQ(compact.status().records, 70000u);
    // From a checkpoint on; just after one; deep into the second frame; the end.
    struct { uint64_t first, count; } cases[] = {
        {0, 4096}, {17000, 4096}, {17001, 100}, {52345, 4096}, {65904, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE("records after " + std::to_string(c.first));
        map_view::history::replay_state list;
        std::vector<map_view::history::record> records;
        ASSERT_TRUE(compact.stretch_at(c.first, c.count, &list, &records, &error)) << error;
        ASSERT_TRUE(compact.map_at(c.first, [&](const serve::map_step &s) {
            EXPECT_EQ(serve::pack_list(list), serve::pack_list(*s.state));
        }, &error)) << error;
        std::vector<map_view::history::record> read;
        ASSERT_TRUE(compact.records_at(c.first + 1, c.count, &read, &error)) << error;
        ASSERT_EQ(records.size(), c.count);
        ASSERT_EQ(read.size(), c.count);
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(records[i].seq, read[i].seq);
        // The same body but for the file's name.
        const serve::window_limits stretches{1000, c.count};
        std::string bodies[2];
        for (int k = 0; k < 2; ++k) {
            serve::name_cache names;
            ASSERT_TRUE(serve::window_body(k ? compact : text, c.first + c.count / 4, stretches,
                                           &names, &bodies[k], &error)) << error;
            const size_t cut = bodies[k].find('\n');
            json meta = json::parse(bodies[k].substr(0, cut));
            EXPECT_EQ(meta["first"], c.first);
            meta.erase("name");
            bodies[k].replace(0, cut, meta.dump());
        }
        EXPECT_TRUE(bodies[0] == bodies[1]);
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
