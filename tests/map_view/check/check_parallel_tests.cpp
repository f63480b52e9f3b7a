// The check on several threads against the check on one: the skeleton's
// checkpoint is the replayed list after every record, and cut into segments
// of a record or two, a history gives the same outcome and the same report
// as when it is checked in one pass, whether it holds, breaks a rule deep
// in, names a block that is not there, leaves a move unreleased, stops
// between a move and its release, is cut, or cannot be read to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"
#include "check_parallel.h"
#include "history.h"
#include "list_skeleton.h"
#include "replay.h"
#include "view_support.h"

using namespace map_view::history;

namespace {

// A synthetic history from make-history: first fit with some best fit,
// worst fit and no-strategy records, four threads, aligned blocks, realloc
// in place and moving, labels, regions mapped and unmapped.
std::string generated(const scratch_dir &dir, uint64_t records) {
    const std::string path = dir.path() + "/generated.txt";
    child_result made = run_child({MAKE_HISTORY, "--records", std::to_string(records), "--live",
                                   "120", "--how", "mixed", "-o", path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return read_file(path);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string text_of(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The index of the first line at or after `from` that holds `part`.
size_t line_with(const std::vector<std::string> &lines, const std::string &part, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos)
            return i;
    ADD_FAILURE() << "no line holds " << part;
    return lines.size() - 1;
}

TEST(check_parallel, the_skeletons_checkpoint_is_the_replayed_list_after_every_record) {
    scratch_dir dir;
    history h;
    std::string error;
    ASSERT_TRUE(parse_history(generated(dir, 3000), "h.txt", &h, &error)) << error;
    replay_state live(h.head.page_size);
    ASSERT_TRUE(live.reset(h.start, &error)) << error;
    list_skeleton skeleton;
    ASSERT_TRUE(skeleton.reset(h.start));
    size_t moves = 0, leads = 0, unmaps = 0;
    for (size_t i = 0; i < h.records.size(); ++i) {
        const record &r = h.records[i];
        ASSERT_TRUE(live.apply(r, nullptr, &error)) << i << ": " << error;
        skeleton.apply(r);
        moves += r.find(effect_kind::move) != nullptr;
        leads += r.find(effect_kind::lead) != nullptr;
        unmaps += r.find(effect_kind::unmap) != nullptr;
        check_checkpoint c = skeleton.checkpoint();
        ASSERT_EQ(c.list.applied, i + 1);
        replay_state from(h.head.page_size);
        ASSERT_TRUE(from.reset(c.list, &error)) << i << ": " << error;
        ASSERT_EQ(from.print_memory(), live.print_memory()) << "after record " << i + 1;
        ASSERT_EQ(from.next_id(), live.next_id()) << "after record " << i + 1;
        for (const block_state &b : live.blocks())
            ASSERT_EQ(from.changed_at(b.header), live.changed_at(b.header))
                << "block " << b.header << " after record " << i + 1;
    }
    EXPECT_FALSE(skeleton.lost());
    // The history has what the skeleton must follow.
    EXPECT_GT(moves, 0u);
    EXPECT_GT(leads, 0u);
    EXPECT_GT(unmaps, 0u);
}

check_outcome checked_in_one(const std::string &path, std::string *reader_error) {
    history_reader reader;
    reader.expand_frames(false);
    EXPECT_TRUE(reader.open(path)) << reader.error();
    check_outcome o = check_stream(reader, path);
    *reader_error = reader.error();
    return o;
}

// Pieces of a line, a segment cut after each.
check_outcome checked_in_segments(const std::string &path, std::string *reader_error) {
    history_reader reader;
    reader.expand_frames(false);
    reader.set_piece_bytes(1);
    EXPECT_TRUE(reader.open(path)) << reader.error();
    parallel_check how;
    how.checkers = 3;
    how.segment_records = 1;
    how.least_records = 0;
    check_outcome o = check_in_parallel(reader, path, how);
    *reader_error = reader.error();
    return o;
}

struct variant {
    const char *name;
    std::string text;
    bool holds;
    bool cut_move = false; // it stops between a move and its release
};

TEST(check_parallel, segments_give_the_outcome_and_report_of_one_pass) {
    scratch_dir dir;
    const std::vector<std::string> lines = lines_of(generated(dir, 2500));
    std::vector<variant> variants = {{"as made", text_of(lines), true}};

    // Deep in: a placement whose usage is not its real size's.
    std::vector<std::string> usage = lines;
    size_t at = line_with(usage, " usage=", usage.size() * 3 / 4);
    usage[at].insert(usage[at].find(" usage=") + 7, "1");
    variants.push_back({"a broken rule deep in", text_of(usage), false});

    // A release of a block that is not there: the skeleton loses the list.
    std::vector<std::string> lost = lines;
    at = line_with(lost, " -> ok free=0x", lost.size() / 2);
    lost[at].insert(lost[at].find(" -> ok free=0x") + 14, "1");
    variants.push_back({"a block that is not there", text_of(lost), false});

    // A moving realloc's release dropped: the thread's next record breaks
    // the rule, in a segment after the move's.
    std::vector<std::string> unreleased = lines;
    at = line_with(unreleased, " via=realloc ", unreleased.size() / 3);
    unreleased[at].replace(unreleased[at].find(" free ptr="), std::string::npos,
                           " free ptr=0x0 -> ok");
    variants.push_back({"a move never released", text_of(unreleased), false});

    // The history stops right after a move, the process killed there or
    // ended by a signal handler on the move's thread: the last segment
    // holds the move, and the history is cut between its two records.
    std::vector<std::string> ends = lines;
    at = line_with(ends, " move=0x", ends.size() / 2);
    ends.resize(at + 1);
    variants.push_back({"the history ends after a move", text_of(ends), true});
    variants.back().cut_move = true;
    // "<seq> <time> <thread>" of the move, for the exit record after it.
    std::string seq = ends.back().substr(0, ends.back().find(' '));
    std::string time_and_thread = ends.back().substr(seq.size(), ends.back().find(" realloc ") -
                                                                     seq.size());
    variants.push_back({"the move's thread exits",
                        text_of(ends) + std::to_string(std::stoull(seq) + 1) + time_and_thread +
                            " exit -> ok\n",
                        true, true});
    // ... or is cut inside the release's line: that stands.
    std::string cut = text_of(ends) + "12345 999";
    variants.push_back({"cut inside the move's release", cut, true});

    // A record dropped: the reader stops at the gap, after records that hold.
    std::vector<std::string> gap = lines;
    at = line_with(gap, " free ptr=0x", gap.size() * 2 / 3);
    gap.erase(gap.begin() + static_cast<long>(at));
    variants.push_back({"a gap in the numbers", text_of(gap), false});

    // A line past 1 MiB half-way, which the pieces stop in front of.
    std::vector<std::string> long_line = lines;
    long_line.insert(long_line.begin() + static_cast<long>(long_line.size() / 2),
                     std::string((1 << 20) + 1, 'x'));
    variants.push_back({"a line past 1 MiB", text_of(long_line), false});

    // Other threads' records between a search and its map: the blocks they
    // changed and the threads' last records cross the segments.
    const std::string header = "allocator-history 1\npid 10\nppid 1\nprogram \"/bin/fixture\"\n"
                               "page-size 4096\nstart 2026-12-22T09:10:11.123456Z\nframes 2\n";
    const std::string raced =
        "1 100 10 malloc size=4016 how=first_fit -> 0x100050 real=4096 map=0x100000:4096 id=0 "
        "usage=4096\n"
        "2 200 11 malloc size=5000 how=first_fit -> 0x200050 real=5080 map=0x200000:8192 id=1 "
        "usage=5080\n"
        "3 300 10 malloc size=3000 how=first_fit -> 0x300050 real=3080 map=0x300000:4096 id=2 "
        "usage=3080\n";
    variants.push_back({"a map after other threads' records", header + raced, true});
    std::string same_thread = raced;
    same_thread.replace(same_thread.rfind(" 10 malloc"), 4, " 11 ");
    variants.push_back({"a map after the same thread's block", header + same_thread, false});

    // A fork child's snapshot, its names and ids carried into checkpoints.
    const std::string forked =
        "snapshot next-id=2\nregion base=0x100000 len=4096\n"
        "block at=0x100000 size=184 usage=184 id=0 name=\"\"\n"
        "block at=0x1000b8 size=3912 usage=0 id=1 name=\"old\"\nend-snapshot\n"
        "1 100 10 malloc size=8 how=first_fit -> 0x100108 real=88 take=0x1000b8 id=2 usage=88\n"
        "2 200 10 free ptr=0x100108 -> ok free=0x1000b8\n"
        "3 300 10 malloc size=8 how=first_fit -> 0x100108 real=88 take=0x1000b8 id=3 usage=88\n"
        "4 400 10 free ptr=0x100050 -> ok free=0x100000\n"
        "5 500 10 free ptr=0x100108 -> ok free=0x1000b8 unmap=0x100000:4096\n";
    variants.push_back({"a snapshot", header + forked, true});
    std::string late_id = forked;
    late_id.replace(late_id.find("id=3"), 4, "id=4");
    variants.push_back({"a snapshot, then a wrong id", header + late_id, false});

    for (const variant &v : variants) {
        SCOPED_TRACE(v.name);
        std::string path = dir.file("v.txt", v.text);
        std::string one_error, segments_error;
        check_outcome one = checked_in_one(path, &one_error);
        check_outcome segments = checked_in_segments(path, &segments_error);
        EXPECT_EQ(one.ok && one_error.empty(), v.holds) << one.report << one_error;
        EXPECT_EQ(segments.ok, one.ok);
        EXPECT_EQ(segments.report, one.report);
        EXPECT_EQ(segments_error, one_error);
        // A history that cannot be read to its end has the reader's message
        // and no report.
        if (!one.report.empty() && !one.ok) {
            EXPECT_EQ(segments.index, one.index);
            EXPECT_EQ(segments.rule, one.rule);
        }
        EXPECT_EQ(segments.checked, one.checked);
        EXPECT_EQ(one.cut_move != 0, v.cut_move);
        EXPECT_EQ(segments.cut_move, one.cut_move);
    }
}

} // namespace
