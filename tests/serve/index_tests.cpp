// What map-view serve keeps of a history, against the history read whole
// and replayed record by record: the list at a step rebuilt from a
// checkpoint, the chart's buckets, the records re-read from an offset, a
// file read while it grows, and the messages for a history that breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <zstd.h>

#include "child.h"
#include "files.h"
#include "history.h"
#include "recording/compact.h"
#include "replay.h"
#include "serve_index.h"

using namespace map_view::history;
using map_view::history::history;
namespace serve = map_view::serve;
using serve::history_index;
using serve::index_limits;

namespace {

// A synthetic history of `records` records from make-history, in format
// `version` (2: stacks by st= into a stack table that grows among the records).
std::string make_history(const scratch_dir &dir, const std::string &name, uint64_t records,
                         const char *how, int version = 2, uint64_t live = 300) {
    const std::string path = dir.path() + "/" + name;
    child_result made = run_child({MAKE_HISTORY, "--records", std::to_string(records), "--live",
                                   std::to_string(live), "--how", how, "--version",
                                   std::to_string(version), "-o", path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
}

// The text in the compact form, a zstd frame for every `frame_lines` lines,
// as the recorder writes one a buffer at a time.
std::string compact_of(const std::string &text, size_t frame_lines) {
    compact_writer writer{};
    EXPECT_TRUE(compact_open(&writer));
    std::string out, items = COMPACT_FIRST_LINE;
    auto end_frame = [&] {
        // The frame's columns go ahead of its items.
        std::string columns(compact_columns_bytes(&writer), '\0');
        columns.resize(compact_take_columns(&writer, reinterpret_cast<uint8_t *>(&columns[0])));
        items.insert(0, columns);
        std::string frame(ZSTD_compressBound(items.size()), '\0');
        size_t n = ZSTD_compress(&frame[0], frame.size(), items.data(), items.size(), 3);
        EXPECT_FALSE(ZSTD_isError(n));
        out.append(frame.data(), n);
        items.clear();
        compact_mark_frame(&writer);
    };
    size_t lines = 0;
    for (size_t at = text.find('\n') + 1; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string item(compact_bound(end - at), '\0');
        item.resize(compact_encode(&writer, text.data() + at, end - at,
                                   reinterpret_cast<uint8_t *>(&item[0])));
        items += item;
        if (++lines % frame_lines == 0)
            end_frame();
        at = end + 1;
    }
    end_frame();
    return out;
}

history read_whole(const std::string &path) {
    history h;
    std::string error;
    EXPECT_TRUE(read_history(path, &h, &error)) << error;
    return h;
}

// Reads the whole file into the index, as serve does without --follow.
void read_all(history_index *index) {
    while (index->read_more(true)) {
    }
    ASSERT_FALSE(index->status().failed) << index->status().error;
}

// The bytes in use and mapped after each record, replayed whole; [0] is
// the start.
struct totals {
    std::vector<uint64_t> in_use, mapped;
};

totals replay_totals(const history &h) {
    totals t;
    replay_state s(h.head.page_size);
    std::string error;
    if (h.has_snapshot) {
        EXPECT_TRUE(s.reset(h.start, &error)) << error;
    }
    t.in_use.push_back(s.in_use());
    t.mapped.push_back(s.mapped());
    for (const record &r : h.records) {
        EXPECT_TRUE(s.apply(r, nullptr, &error)) << error;
        t.in_use.push_back(s.in_use());
        t.mapped.push_back(s.mapped());
    }
    return t;
}

std::string touched_text(const step &s) {
    std::string out;
    for (const touched_block &b : s.blocks)
        out += std::to_string(b.header) + ":" + role_name(b.role) + " ";
    if (s.mapped)
        out += "mapped " + std::to_string(s.map_base) + " ";
    if (s.unmapped)
        out += "unmapped " + std::to_string(s.unmap_base);
    return out;
}

class ServeIndex : public ::testing::Test {
protected:
    scratch_dir dir;
};

struct limits_case {
    const char *what;
    const char *how;
    index_limits limits;
    uint64_t records;
    int version;
    size_t frame_lines = 0; // compact, a frame every so many lines; 0: text
};

// Small limits, so that a few thousand records make many stretches, drop
// checkpoints and merge buckets; reads smaller than a line included.
const limits_case limit_cases[] = {
    {"first fit, stretches of 64, reads of 4 KB", "first_fit", {64, 8, 1ull << 40, 32, 4096}, 3000,
     2},
    {"version 1, first fit, stretches of 64, reads of 4 KB", "first_fit",
     {64, 8, 1ull << 40, 32, 4096}, 3000, 1},
    {"mixed, stretches of 1 dropped to 4 checkpoints, reads of 100 bytes", "mixed",
     {1, 4, 1ull << 40, 7, 100}, 3000, 2},
    {"mixed, checkpoints dropped for their bytes", "mixed", {16, 1000, 20000, 1 << 19, 1 << 16},
     3000, 2},
    {"mixed, chains of 3, dropped to 8 checkpoints and compressed again", "mixed",
     {16, 8, 1ull << 40, 32, 4096, 8 << 20, 1024, 3}, 3000, 2},
    {"mixed, every checkpoint alone, dropped for their bytes", "mixed",
     {16, 1000, 20000, 1 << 19, 1 << 16, 8 << 20, 1024, 1}, 3000, 2},
    {"mixed, compact, a frame every 97 lines, dropped to 8 checkpoints", "mixed",
     {64, 8, 1ull << 40, 32, 4096}, 3000, 2, 97},
    {"mixed, the defaults: reads parsed in pieces side by side", "mixed", {}, 30000, 2},
    {"version 1, mixed, the defaults", "mixed", {}, 30000, 1},
};

TEST_F(ServeIndex, ACheckpointReplayedForwardIsTheWholeReplayAtEveryStep) {
    for (const limits_case &c : limit_cases) {
        SCOPED_TRACE(c.what);
        const std::string plain =
            make_history(dir, c.how + std::to_string(c.version), c.records, c.how, c.version);
        const history h = read_whole(plain);
        const std::string path =
            c.frame_lines ? dir.file("packed.zst", compact_of(read_file(plain), c.frame_lines))
                          : plain;
        const uint64_t n = h.records.size();
        history_index index(c.limits);
        std::string error;
        ASSERT_TRUE(index.open(path, &error)) << error;
        read_all(&index);
        serve::progress p = index.status();
        ASSERT_EQ(p.records, n);
        // The checkpoints stay within their limit, and still reach the end.
        EXPECT_LE(p.checkpoints, std::max<size_t>(c.limits.max_checkpoints, 2));
        EXPECT_GT(p.checkpoints * p.stretch, n);

        std::vector<uint64_t> steps = {0, 1, 2, 63, 64, 65, 127, 128, 129, n - 1, n};
        for (uint64_t at = 5; at < n; at += 211)
            steps.push_back(at);
        std::sort(steps.begin(), steps.end());
        // The whole replay's list and step at each, in order.
        std::vector<std::string> expected;
        replay_state whole(h.head.page_size);
        size_t applied = 0;
        step last_step;
        for (uint64_t at : steps) {
            for (; applied < at; ++applied)
                ASSERT_TRUE(whole.apply(h.records[applied], &(last_step = step()), &error)) << error;
            expected.push_back(whole.print_memory() + "in use " + std::to_string(whole.in_use()) +
                               ", next id " + std::to_string(whole.next_id()) + "; did " +
                               (at ? touched_text(last_step) : ""));
        }
        // Asked forward (each from the step before or a checkpoint), the
        // same again, and backward.
        std::vector<size_t> order(steps.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::vector<size_t> asked = order;
        asked.insert(asked.end(), order.begin(), order.begin() + 4);
        asked.insert(asked.end(), order.rbegin(), order.rend());
        for (size_t i : asked) {
            const uint64_t at = steps[i];
            std::string got;
            ASSERT_TRUE(index.map_at(at,
                                     [&](const serve::map_step &s) {
                                         got = s.state->print_memory() + "in use " +
                                               std::to_string(s.state->in_use()) + ", next id " +
                                               std::to_string(s.state->next_id()) + "; did " +
                                               touched_text(s.did);
                                     },
                                     &error))
                << "at " << at << ": " << error;
            ASSERT_EQ(got, expected[i]) << "at " << at;
        }
        EXPECT_FALSE(index.map_at(n + 1, [](const serve::map_step &) {}, &error));
    }
}

TEST_F(ServeIndex, TheChartHoldsTheLeastTheMostAndTheLastOfEachStretch) {
    const std::string path = make_history(dir, "h", 2500, "mixed");
    const history h = read_whole(path);
    const totals t = replay_totals(h);
    const uint64_t n = h.records.size();
    // At most 40 buckets: 2500 records merge them to buckets of 64.
    history_index index({64, 8, 1ull << 40, 40, 8192});
    std::string error;
    ASSERT_TRUE(index.open(path, &error)) << error;
    read_all(&index);

    struct chart_case {
        uint64_t from, to;
        size_t width;
    };
    const chart_case cases[] = {{1, n, 1},    {1, n, 7},      {1, n, 100000}, {17, 1400, 9},
                                {n, n, 5},    {2000, 2010, 3}, {1, 1, 1},     {0, n + 50, 13}};
    for (const chart_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " in " +
                     std::to_string(c.width));
        std::vector<serve::chart_point> points = index.chart(c.from, c.to, c.width);
        ASSERT_FALSE(points.empty());
        EXPECT_LE(points.size(), c.width);
        EXPECT_LE(points.front().first, std::max<uint64_t>(c.from, 1));
        EXPECT_GE(points.back().last, std::min(c.to, n));
        EXPECT_LE(points.back().last, n);
        for (size_t i = 0; i < points.size(); ++i) {
            const serve::chart_point &p = points[i];
            if (i > 0) {
                EXPECT_EQ(p.first, points[i - 1].last + 1) << "the points tile the records";
            }
            uint64_t least = UINT64_MAX, most = 0, mapped_least = UINT64_MAX, mapped_most = 0;
            for (uint64_t r = p.first; r <= p.last; ++r) {
                least = std::min(least, t.in_use[r]);
                most = std::max(most, t.in_use[r]);
                mapped_least = std::min(mapped_least, t.mapped[r]);
                mapped_most = std::max(mapped_most, t.mapped[r]);
            }
            EXPECT_EQ(p.in_use.least, least) << "point " << i;
            EXPECT_EQ(p.in_use.most, most) << "point " << i;
            EXPECT_EQ(p.in_use.last, t.in_use[p.last]) << "point " << i;
            EXPECT_EQ(p.mapped.least, mapped_least) << "point " << i;
            EXPECT_EQ(p.mapped.most, mapped_most) << "point " << i;
            EXPECT_EQ(p.mapped.last, t.mapped[p.last]) << "point " << i;
        }
    }
    EXPECT_TRUE(index.chart(n + 1, n + 10, 10).empty());
}

// Every record that maps a region is given searched=, naming a record half
// as far into the file (before the stretch it is read in, often).
std::string with_searched(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        size_t mark = line.find(" map=");
        if (!line.empty() && line[0] >= '1' && line[0] <= '9' && mark != std::string::npos) {
            unsigned long long seq = std::stoull(line);
            line.insert(mark, " searched=" + std::to_string(seq / 2));
        }
        out += line + "\n";
        at = end + 1;
    }
    return out;
}

TEST_F(ServeIndex, RecordsReReadFromAnOffsetAreTheRecordsOfTheFile) {
    // Version 2 stretches start among stack lines, and their records'
    // frames come from the table; format_record writes them out as at=.
    const std::string plain = make_history(dir, "plain", 1200, "mixed");
    const std::string first = make_history(dir, "first", 1200, "mixed", 1);
    const std::string searched = dir.file("searched", with_searched(read_file(plain)));
    // Stretches decoded from the start of the frame that holds them.
    const std::string packed = dir.file("packed.zst", compact_of(read_file(plain), 97));
    for (const std::string &path : {plain, first, searched, packed}) {
        SCOPED_TRACE(path);
        const history h = read_whole(path);
        const uint64_t n = h.records.size();
        history_index index({50, 1000, 1ull << 40, 100, 3000, 7});
        std::string error;
        ASSERT_TRUE(index.open(path, &error)) << error;
        read_all(&index);
        struct records_case {
            uint64_t from;
            size_t count;
        };
        const records_case cases[] = {{1, 1}, {1, 60}, {49, 3}, {50, 1}, {51, 100}, {777, 250},
                                      {n - 2, 10}, {n, 1}, {n + 1, 5}, {0, 5}};
        for (const records_case &c : cases) {
            std::vector<record> got;
            ASSERT_TRUE(index.records_at(c.from, c.count, &got, &error)) << error;
            std::vector<std::string> expected, read;
            for (uint64_t r = std::max<uint64_t>(c.from, 1);
                 c.from > 0 && r < c.from + c.count && r <= n; ++r)
                expected.push_back(format_record(h.records[r - 1]) + " line " +
                                   std::to_string(h.records[r - 1].line));
            for (const record &r : got)
                read.push_back(format_record(r) + " line " + std::to_string(r.line));
            EXPECT_EQ(read, expected) << "from " << c.from << ", " << c.count;
        }
    }
}

TEST_F(ServeIndex, AGrowingFileIsReadAWholeLineAtATime) {
    const std::string source = make_history(dir, "source", 900, "mixed");
    const std::string text = read_file(source);
    const history h = read_whole(source);
    const std::string path = dir.path() + "/growing";
    std::ofstream out(path, std::ios::binary);
    history_index index({32, 1000, 1ull << 40, 1 << 19, 1 << 12});
    std::string error;
    ASSERT_TRUE(index.open(path, &error)) << error;

    // Cut points: inside the header, after it, inside a record's line,
    // just before a newline and just after one, and the end.
    const size_t header_end = text.find("\n1 ") + 1;
    // The header is known once the line after it is whole.
    size_t eighth_line_end = 0;
    for (int i = 0; i < 8; ++i)
        eighth_line_end = text.find('\n', eighth_line_end) + 1;
    const size_t some_line = text.find('\n', text.size() / 3) + 1;
    const size_t cuts[] = {10, header_end - 3, header_end, some_line + 20,
                           text.find('\n', some_line) , text.find('\n', some_line) + 1,
                           text.size() - 5, text.size()};
    size_t written = 0;
    for (size_t cut : cuts) {
        out.write(text.data() + written, static_cast<std::streamsize>(cut - written));
        out.flush();
        written = cut;
        while (index.read_more(false)) {
        }
        ASSERT_FALSE(index.status().failed) << index.status().error;
        // The records whose lines are whole so far.
        uint64_t whole = 0;
        for (size_t at = header_end; at < cut;) {
            size_t newline = text.find('\n', at);
            if (newline >= cut)
                break;
            whole += text[at] >= '0' && text[at] <= '9';
            at = newline + 1;
        }
        EXPECT_EQ(index.status().records, whole) << "cut at " << cut;
        header head;
        EXPECT_EQ(index.header(&head), cut >= eighth_line_end) << "cut at " << cut;
    }
    std::string last;
    ASSERT_TRUE(index.map_at(h.records.size(),
                             [&](const serve::map_step &s) { last = s.state->print_memory(); },
                             &error))
        << error;
    replay_state whole(h.head.page_size);
    ASSERT_TRUE(replay_history(h, h.records.size(), &whole, &error)) << error;
    EXPECT_EQ(last, whole.print_memory());
}

// A line of a record changed, in a stretch read whole or in pieces: the
// message is the one the whole reader or the whole replay gives.
TEST_F(ServeIndex, AHistoryThatBreaksIsReportedAtItsRecordAndLine) {
    struct where_case {
        uint64_t records, broken;
        size_t read_bytes;
    };
    for (const where_case &w : {where_case{2000, 1500, 4096}, where_case{30000, 23456, 8 << 20}}) {
        const std::string source = make_history(dir, "source", w.records, "first_fit");
        const std::string text = read_file(source);
        const std::string number = std::to_string(w.broken);
        const size_t begin = text.find("\n" + number + " ") + 1, end = text.find('\n', begin);
        const std::string line = text.substr(begin, end - begin);
        ASSERT_NE(line.find(" st="), std::string::npos) << line;
        // The file's last stack node, given after the broken record.
        const uint64_t last_stack =
            std::stoull(text.substr(text.rfind("\nstack ") + 7, 20));
        ASSERT_GT(text.rfind("\nstack "), end);
        struct break_case {
            const char *what;
            std::string line;
        };
        const break_case cases[] = {
            {"a record number out of turn", std::to_string(w.broken + 1) + line.substr(number.size())},
            {"an unknown effect", line + " spilt=0x10"},
            {"a line that is not a record", "this is not a record"},
            {"a call that does not fit the list", number + " 1 1 free ptr=0x50 -> ok free=0x0"},
            {"a stack node given again, differently", "stack 1 0 0x1\n" + line},
            {"a stack node out of turn", "stack " + std::to_string(last_stack + 5) + " 0 0x1\n" + line},
            {"a stack named before its line", line.substr(0, line.rfind(" st=")) + " st=" +
                                                  std::to_string(last_stack)},
        };
        for (const break_case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at record " + number);
            const std::string broken = text.substr(0, begin) + c.line + text.substr(end);
            const std::string path = dir.file("broken", broken);
            std::string expected;
            history h;
            if (parse_history(broken, path, &h, &expected)) {
                replay_state s(h.head.page_size);
                ASSERT_FALSE(replay_history(h, h.records.size(), &s, &expected));
            }
            history_index index({64, 8, 1ull << 40, 32, w.read_bytes});
            std::string error;
            ASSERT_TRUE(index.open(path, &error)) << error;
            while (index.read_more(true)) {
            }
            serve::progress p = index.status();
            EXPECT_TRUE(p.failed);
            EXPECT_EQ(p.error, expected);
            EXPECT_EQ(p.records, w.broken - 1) << "the records before it stay";
        }
    }
}

} // namespace
