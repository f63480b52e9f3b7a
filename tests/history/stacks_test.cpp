// What the recorder writes besides the calls: whole stacks through the stack
// table, the names blocks are given, the strategy asked for, a refused munmap
// and zstd framing. history-stacks (stacks_fixture.cpp) runs each case; the
// histories are read by history_text, independently of map-view.

#include "files.h"
#include "history_text.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct recorded_run {
    child_result run;
    std::vector<history_text> histories;
};

recorded_run record(const std::vector<std::string> &argv, const scratch_dir &dir,
                    const std::vector<std::pair<std::string, std::string>> &env = {},
                    const std::string &name = "h.%p") {
    child_options options;
    options.set_env = {{"LC_ALL", "C"}, {"ALLOCATOR_HISTORY", dir.path() + "/" + name}};
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE",
                         "ALLOCATOR_HISTORY_FRAMES", "ALLOCATOR_MAP_AT_EXIT"};
    for (const auto &pair : env)
        options.set_env.push_back(pair);
    recorded_run r;
    r.run = run_child(argv, options);
    r.histories = histories_in(dir.path(), "h.");
    return r;
}

// The one history of a run, read whole and laid out as the format says.
const history_text &only_history(const recorded_run &r) {
    static const history_text none;
    EXPECT_EQ(r.run.exit_code, 0) << tail(r.run.err);
    EXPECT_EQ(r.histories.size(), 1u);
    if (r.histories.size() != 1)
        return none;
    EXPECT_EQ(r.histories[0].error, "");
    EXPECT_EQ(r.histories[0].version, "2");
    EXPECT_TRUE(r.histories[0].has_exit);
    return r.histories[0];
}

std::string field_value(const history_record &r, const std::string &key) {
    for (const std::string &field : fields(r.what))
        if (field.compare(0, key.size() + 1, key + "=") == 0)
            return field.substr(key.size() + 1);
    return "";
}

bool has_field(const history_record &r, const std::string &key) {
    for (const std::string &field : fields(r.what))
        if (field.compare(0, key.size() + 1, key + "=") == 0)
            return true;
    return false;
}

const history_record *labelled(const history_text &h, const std::string &label) {
    for (const history_record &r : h.records)
        if (field_value(r, "label") == "\"" + label + "\"")
            return &r;
    return nullptr;
}

std::vector<unsigned long long> lines_as_addresses(const std::string &text) {
    std::vector<unsigned long long> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(std::stoull(line, nullptr, 16));
    return out;
}

// Each (parent, address) pair once: a stack is written once, whatever
// number of records share it.
void expect_nodes_distinct(const history_text &h) {
    std::set<std::pair<unsigned long, unsigned long long>> seen;
    for (const stack_node &node : h.stacks)
        EXPECT_TRUE(seen.insert({node.parent, node.address}).second)
            << h.path << ": node (" << node.parent << ", " << std::hex << node.address
            << ") written twice";
}

struct frame_case {
    const char *name;
    const char *frames; // ALLOCATOR_HISTORY_FRAMES, or "" for the default
    int limit;          // the header's frames
};

class StackFrames : public ::testing::TestWithParam<frame_case> {};

// 150 nested calls and an allocation at the bottom, 128 times: the records'
// frames, read back through the stack lines, are the return addresses the
// calls had, in order, up to the limit; the deepest limit reaches main and
// beyond.
TEST_P(StackFrames, RecordCarriesTheCallersInOrderUpToTheLimit) {
    const frame_case &c = GetParam();
    const int depth = 150;
    scratch_dir dir;
    std::vector<std::pair<std::string, std::string>> env;
    if (*c.frames)
        env.push_back({"ALLOCATOR_HISTORY_FRAMES", c.frames});
    recorded_run r = record({STACKS, "chain", std::to_string(depth)}, dir, env);
    const history_text &h = only_history(r);
    EXPECT_EQ(h.frame_limit, c.limit);
    const history_record *deep = labelled(h, "deep");
    ASSERT_NE(deep, nullptr);
    std::vector<unsigned long long> returns = lines_as_addresses(r.run.out);
    ASSERT_EQ(returns.size(), static_cast<size_t>(depth));
    EXPECT_FALSE(deep->frames_inline);
    if (c.limit > depth + 1) {
        EXPECT_GT(deep->frames.size(), static_cast<size_t>(depth + 1));
        EXPECT_LT(deep->frames.size(), static_cast<size_t>(c.limit));
    } else {
        EXPECT_EQ(deep->frames.size(), static_cast<size_t>(c.limit));
    }
    for (size_t i = 1; i < deep->frames.size() && i <= returns.size(); ++i)
        ASSERT_EQ(deep->frames[i], returns[i - 1]) << "frame " << i;
    for (const history_record &record : h.records)
        EXPECT_LE(record.frames.size(), static_cast<size_t>(c.limit)) << record.line;
    // Every round's record the same stack, whichever walk made it: a
    // thread's first records are walked by another unwinder than the rest.
    size_t rounds = 0;
    for (const history_record &record : h.records) {
        if (field_value(record, "label") != "\"deep\"")
            continue;
        ++rounds;
        EXPECT_EQ(record.frames, deep->frames) << record.line;
    }
    EXPECT_EQ(rounds, 128u);
    expect_nodes_distinct(h);
}

INSTANTIATE_TEST_SUITE_P(Limits, StackFrames,
                         ::testing::Values(frame_case{"one", "1", 1},
                                           frame_case{"four", "4", 4},
                                           frame_case{"the_default", "", 128},
                                           frame_case{"raised", "256", 256},
                                           frame_case{"out_of_range_keeps_the_default", "257",
                                                      128}),
                         [](const auto &info) { return std::string(info.param.name); });

// 2^8 paths of eight nested calls each, twice over: some 500 nodes for the
// tree, against a table of 64. The records whose stacks are not in it carry
// their frames inline; those whose stacks are keep naming them.
TEST(StackTable, AFullTableLeavesTheFramesInlineAndKeepsServingItsStacks) {
    scratch_dir dir;
    recorded_run r = record({STACKS_SMALL_TABLE, "branches", "8"}, dir);
    const history_text &h = only_history(r);
    EXPECT_EQ(h.stacks.size(), 64u);
    expect_nodes_distinct(h);
    size_t inline_records = 0, table_records = 0, after_full = 0;
    size_t deepest = 0;
    for (const history_record &record : h.records) {
        if (record.call != "malloc" && record.call != "free")
            continue;
        deepest = std::max(deepest, record.frames.size());
        if (record.frames_inline) {
            ++inline_records;
        } else if (!record.frames.empty()) {
            ++table_records;
            after_full += inline_records > 0;
        }
    }
    EXPECT_GT(inline_records, 0u);
    EXPECT_GT(table_records, 0u);
    // The second pass over the paths finds the first ones' stacks in the
    // full table.
    EXPECT_GT(after_full, 0u);
    for (const history_record &record : h.records) {
        if (record.frames_inline) {
            EXPECT_GE(record.frames.size(), 9u) << record.line;
        }
    }
    EXPECT_GE(deepest, 9u);
}

// Histories of fork's parent and child: each its own table from 1, so every
// st= of the child names a node of the child's own file.
TEST(StackTable, AChildOfForkStartsATableOfItsOwn) {
    scratch_dir dir;
    child_options options;
    options.set_env = {{"LC_ALL", "C"}, {"ALLOCATOR_HISTORY", dir.path() + "/h.%p"}};
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_ALGORITHM", "ALLOCATOR_HISTORY_FRAMES"};
    child_result run = run_child({FIXTURE, "fork", "40"}, options);
    EXPECT_EQ(run.exit_code, 0) << tail(run.err);
    std::vector<history_text> histories = histories_in(dir.path(), "h.");
    ASSERT_EQ(histories.size(), 2u);
    for (const history_text &h : histories) {
        EXPECT_EQ(h.error, "");
        ASSERT_FALSE(h.stacks.empty()) << h.path;
        EXPECT_EQ(h.stacks[0].parent, 0u) << h.path;
        expect_nodes_distinct(h);
        size_t with_frames = 0;
        for (const history_record &record : h.records)
            with_frames += !record.frames.empty() && !record.frames_inline;
        EXPECT_GT(with_frames, 0u) << h.path;
    }
    const history_text &child = histories[0].snapshot.empty() ? histories[1] : histories[0];
    const history_text &parent = histories[0].snapshot.empty() ? histories[0] : histories[1];
    ASSERT_FALSE(child.snapshot.empty());
    // The child's table holds only what its own records need.
    EXPECT_LT(child.stacks.size(), parent.stacks.size());
    ASSERT_NE(labelled(child, "child 0"), nullptr);
    EXPECT_GT(labelled(child, "child 0")->frames.size(), 2u);
}

// The name every placement gives its block, by the rule: the label when one
// is given, cut to 31 bytes; otherwise "" for a split, a fresh region or an
// aligned block, and the name the block had for a block taken whole.
TEST(Names, EveryPlacementCarriesTheNameItsBlockIsGiven) {
    scratch_dir dir;
    recorded_run r = record({STACKS, "names"}, dir);
    const history_text &h = only_history(r);
    std::map<unsigned long long, std::string> name_at; // by header
    size_t placements = 0, kept_names = 0;
    for (const history_record &record : h.records) {
        bool placed = has_field(record, "take") || has_field(record, "split") ||
                      has_field(record, "map");
        EXPECT_EQ(placed, has_field(record, "name")) << record.line;
        if (!placed)
            continue;
        ++placements;
        std::vector<std::string> f = fields(record.what);
        auto arrow = std::find(f.begin(), f.end(), "->");
        ASSERT_NE(arrow, f.end());
        unsigned long long header = std::stoull(*(arrow + 1), nullptr, 16) - 80;
        std::string expected = "\"\"";
        std::string label = field_value(record, "label");
        if (!label.empty())
            expected = label;
        else if (has_field(record, "take") && !has_field(record, "lead")) {
            unsigned long long taken = std::stoull(field_value(record, "take"), nullptr, 16);
            ASSERT_EQ(name_at.count(taken), 1u) << record.line;
            expected = name_at[taken];
            kept_names += expected != "\"\"";
        }
        EXPECT_EQ(field_value(record, "name"), expected) << record.line;
        // The name is the last effect before id=.
        auto name = std::find_if(f.begin(), f.end(),
                                 [](const std::string &x) { return x.rfind("name=", 0) == 0; });
        ASSERT_NE(name + 1, f.end());
        EXPECT_EQ((name + 1)->rfind("id=", 0), 0u) << record.line;
        name_at[header] = field_value(record, "name");
    }
    EXPECT_EQ(placements, 8u);
    EXPECT_EQ(kept_names, 1u);
    // The fixture's long label, cut to the 31 bytes a name holds.
    std::string cut = std::string("a label longer than the name field of a block").substr(0, 31);
    const history_record *long_label = labelled(h, cut);
    ASSERT_NE(long_label, nullptr);
    EXPECT_EQ(field_value(*long_label, "name"), "\"" + cut + "\"");
}

struct asked_case {
    const char *name;
    const char *value; // ALLOCATOR_ALGORITHM, or nullptr for none
    const char *how;
    const char *asked; // the asked= field expected, or nullptr for none
};

class AskedStrategy : public ::testing::TestWithParam<asked_case> {};

TEST_P(AskedStrategy, ARequestThatNamesNoStrategyRecordsWhatItAskedFor) {
    const asked_case &c = GetParam();
    scratch_dir dir;
    std::vector<std::pair<std::string, std::string>> env;
    if (c.value)
        env.push_back({"ALLOCATOR_ALGORITHM", c.value});
    // With no strategy the allocation fails: the fixture's exit status is not
    // the point here.
    recorded_run r = record({STACKS, "work"}, dir, env);
    ASSERT_EQ(r.histories.size(), 1u);
    const history_text &h = r.histories[0];
    EXPECT_EQ(h.error, "");
    size_t requests = 0;
    for (const history_record &record : h.records) {
        if (!has_field(record, "how"))
            continue;
        ++requests;
        EXPECT_EQ(field_value(record, "how"), c.how) << record.line;
        if (c.asked) {
            EXPECT_EQ(field_value(record, "asked"), c.asked) << record.line;
        } else {
            EXPECT_FALSE(has_field(record, "asked")) << record.line;
        }
    }
    EXPECT_GT(requests, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AskedStrategy,
    ::testing::Values(asked_case{"unset", nullptr, "first_fit", nullptr},
                      asked_case{"a_strategy", "worst_fit", "worst_fit", nullptr},
                      asked_case{"misspelt", "best-fit", "none", "\"best-fit\""},
                      asked_case{"empty", "", "none", "\"\""},
                      asked_case{"quoted", "first fit\"", "none", "\"first fit\\x22\""},
                      asked_case{"long", "0123456789012345678901234567890123456789012345678901234567890123456789",
                                 "none", "\"0123456789012345678901234567890123456789012345678901234567890123\""}),
    [](const auto &info) { return std::string(info.param.name); });

// The release is recorded before the kernel is asked; the refusal follows as
// a record of its own, for the same region, with the release's stack.
TEST(Munmap, ARefusedUnmapFollowsTheReleaseAsARecordOfItsOwn) {
    scratch_dir dir;
    recorded_run r = record({STACKS, "munmap"}, dir);
    const history_text &h = only_history(r);
    std::vector<const history_record *> refused;
    for (const history_record &record : h.records)
        if (record.call == "munmap")
            refused.push_back(&record);
    ASSERT_EQ(refused.size(), 1u);
    const history_record &failure = *refused[0];
    ASSERT_GE(failure.seq, 2u);
    const history_record &release = h.records[failure.seq - 2];
    ASSERT_EQ(release.call, "free");
    std::string unmap = field_value(release, "unmap");
    ASSERT_NE(unmap, "");
    std::string base = unmap.substr(0, unmap.find(':'));
    std::string length = unmap.substr(unmap.find(':') + 1);
    EXPECT_EQ(failure.what,
              "munmap base=" + base + " len=" + length + " -> failed errno=EINVAL");
    EXPECT_EQ(failure.frames, release.frames);
    EXPECT_FALSE(failure.frames.empty());
    // The second region went back to the kernel: no record for that.
    size_t unmapped = 0;
    for (const history_record &record : h.records)
        unmapped += has_field(record, "unmap");
    EXPECT_EQ(unmapped, 2u);
}

// The threads' first unwinding, with the C library allocating for keys
// beyond the first 32, and their exit: every record whole, none made from
// inside the unwinder.
TEST(Threads, ThreadsThatStartAfterManyKeysAreRecordedWhole) {
    scratch_dir dir;
    recorded_run r = record({STACKS, "threads"}, dir);
    const history_text &h = only_history(r);
    std::map<std::string, size_t> per_thread;
    for (const history_record &record : h.records)
        per_thread[record.tid] += record.call == "malloc" && field_value(record, "size") != "";
    size_t workers = 0;
    for (const auto &thread : per_thread)
        workers += thread.second >= 50;
    EXPECT_GE(workers, 4u);
    expect_nodes_distinct(h);
}

// A record's time is microseconds since the start: never more than the
// run took, measured from outside, and in the order of the records of its
// one thread.
TEST(Times, RecordsAreTimedInMicrosecondsSinceTheStart) {
    scratch_dir dir;
    auto before = std::chrono::steady_clock::now();
    recorded_run r = record({STACKS, "work"}, dir);
    auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - before)
                      .count();
    const history_text &h = only_history(r);
    ASSERT_GT(h.records.size(), 1000u);
    unsigned long long last = 0;
    for (const history_record &record : h.records) {
        EXPECT_GE(record.time, last) << record.line;
        EXPECT_LE(record.time, static_cast<unsigned long long>(run_us)) << record.line;
        last = record.time;
    }
    EXPECT_GT(last, 0u);
}

// The zstd frames of a history in their order, each decompressed alone.
// Each zstd frame of the file, decompressed on its own.
std::vector<std::string> zstd_frames(const std::string &bytes) {
    std::vector<std::string> frames;
    ZSTD_DStream *stream = ZSTD_createDStream();
    std::vector<char> out(ZSTD_DStreamOutSize());
    for (size_t at = 0; at < bytes.size();) {
        size_t size = ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
        if (ZSTD_isError(size)) {
            ADD_FAILURE() << "not a whole zstd frame at byte " << at;
            break;
        }
        ZSTD_initDStream(stream);
        ZSTD_inBuffer in = {bytes.data() + at, size, 0};
        std::string text;
        size_t status = 1;
        while (in.pos < in.size || status != 0) {
            ZSTD_outBuffer chunk = {out.data(), out.size(), 0};
            status = ZSTD_decompressStream(stream, &chunk, &in);
            if (ZSTD_isError(status) || (chunk.pos == 0 && in.pos == in.size && status != 0)) {
                ADD_FAILURE() << "frame at byte " << at << " does not decompress";
                break;
            }
            text.append(out.data(), chunk.pos);
        }
        frames.push_back(text);
        at += size;
    }
    ZSTD_freeDStream(stream);
    return frames;
}

// The text without what differs between two runs of one program laid out
// alike: pids, the start, every record's time, and the addresses of blocks,
// which the compressor's own mapping moves. Stack and module lines stay.
std::string comparable(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind("pid ", 0) == 0 || line.rfind("ppid ", 0) == 0 ||
            line.rfind("start ", 0) == 0)
            continue;
        std::vector<std::string> f = fields(line);
        if (f.size() > 3 && !f[0].empty() && isdigit(static_cast<unsigned char>(f[0][0]))) {
            f[1] = "T";
            f[2] = "TID";
            for (std::string &field : f) {
                size_t address = field.find("0x");
                if (address != std::string::npos && field.rfind("st=", 0) != 0)
                    field = field.substr(0, address) + "ADDRESS";
            }
        }
        for (size_t i = 0; i < f.size(); ++i)
            out += (i ? " " : "") + f[i];
        out += "\n";
    }
    return out;
}

TEST(Compression, AZstHistoryIsTheCompactFormInFramesAndDecodesToThePlainText) {
    scratch_dir plain_dir, zstd_dir;
    recorded_run plain = record({STACKS, "--fixed-layout", "work"}, plain_dir);
    recorded_run packed = record({STACKS, "--fixed-layout", "work"}, zstd_dir, {}, "h.%p.zst");
    const history_text &plain_history = only_history(plain);
    const history_text &packed_history = only_history(packed);
    ASSERT_EQ(packed_history.path.substr(packed_history.path.size() - 4), ".zst");
    std::string bytes = read_file(packed_history.path);
    std::vector<std::string> frames = zstd_frames(bytes);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].compare(0, 20, "allocator-history 6\n"), 0);
    // A reader may decode any later frame on its own: each begins with its
    // columns, then the registers, and defines the shapes it uses.
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].substr(0, 1), "\x08") << "frame " << i;
    // The first 1,000 records, which go out one at a time, are blocks of one
    // frame, not a frame each.
    EXPECT_LT(frames.size(), 10u);
    std::string expected = comparable(read_file(plain_history.path));
    std::string actual = comparable(read_history_file(packed_history.path));
    EXPECT_TRUE(expected == actual) << parting_line(expected, actual);
    EXPECT_LT(bytes.size() * 5, read_file(plain_history.path).size());
}


// The blocks of one zstd frame: after the frame header, each block is a
// 3-byte little-endian header (bit 0 the last block, bits 1-2 its type,
// the rest its size) and its bytes, one byte for a repeated-byte block.
size_t zstd_blocks(const std::string &frame) {
    unsigned descriptor = static_cast<unsigned char>(frame[4]);
    static const size_t dictionary_bytes[] = {0, 1, 2, 4};
    static const size_t size_bytes[] = {0, 2, 4, 8};
    bool single_segment = descriptor & 0x20;
    size_t at = 5 + (single_segment ? 0 : 1) + dictionary_bytes[descriptor & 3] +
                (descriptor >> 6 == 0 && single_segment ? 1 : size_bytes[descriptor >> 6]);
    size_t blocks = 0;
    bool last = false;
    while (!last && at + 3 <= frame.size()) {
        uint32_t header = static_cast<unsigned char>(frame[at]) |
                          static_cast<unsigned char>(frame[at + 1]) << 8 |
                          static_cast<unsigned char>(frame[at + 2]) << 16;
        last = header & 1;
        at += 3 + ((header >> 1 & 3) == 1 ? 1 : header >> 3);
        ++blocks;
    }
    return blocks;
}

// A zstd skippable frame of `length` bytes of filler, which readers pass over.
std::string skippable_frame(uint32_t length) {
    std::string frame("\x50\x2a\x4d\x18", 4);
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>(length >> (8 * i));
    return frame + std::string(length, '\x28');
}

// The first records go out one at a time as blocks of a frame, which is
// written again whole once it ends; a process killed before the file is cut
// to the new frame leaves the rest of the blocks under a skippable frame.
TEST(Compression, TheFirstRecordsEndAsOneWholeFrameAndASkippableTailStillReads) {
    scratch_dir dir;
    recorded_run packed = record({STACKS, "--fixed-layout", "work"}, dir, {}, "h.%p.zst");
    const history_text &history = only_history(packed);
    std::string bytes = read_file(history.path);
    size_t first = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
    ASSERT_FALSE(ZSTD_isError(first));
    // The header and the first records share the frame, compressed whole: a
    // block or two, not a block a record.
    std::string first_frame = read_history_file(dir.file("first.zst", bytes.substr(0, first)));
    EXPECT_NE(first_frame.find("\n1 "), std::string::npos) << first_frame.substr(0, 2000);
    EXPECT_LE(zstd_blocks(bytes.substr(0, first)), 2u);
    ASSERT_LT(first, bytes.size());

    child_result dump = map_view({"dump", history.path});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const std::string killed_before_the_cut = bytes + skippable_frame(3000);
    const std::string cut_refused = bytes.substr(0, first) + skippable_frame(700) +
                                    bytes.substr(first);
    for (const std::string &variant : {killed_before_the_cut, cut_refused}) {
        std::string path = dir.file("variant.zst", variant);
        child_result again = map_view({"dump", path});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_TRUE(again.out == dump.out) << parting_line(dump.out, again.out);
        child_result check = map_view({"check", path});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    }
}

} // namespace
