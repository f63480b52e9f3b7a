// The history reader on version 2 and as a stream: the stack table and the
// records that refer to it, the fields version 2 adds, zstd frames, a cut
// last line, each line parsed again on its own, and the messages for what
// version 2 does not allow.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zstd.h>

#include "check.h"
#include "history.h"

using namespace map_view::history;

namespace {

const std::string header2 = "allocator-history 2\n"
                            "pid 10\n"
                            "ppid 1\n"
                            "program \"/bin/fixture\"\n"
                            "page-size 4096\n"
                            "start 2026-12-22T09:10:11.123456Z\n"
                            "frames 3\n";

// Every kind of line version 2 adds, in a history check holds to the rules:
// a stack table (node 4 a second branch under node 1), records by st= and by
// at=, a take that keeps the name its block had, how=none with the strategy
// asked for, and a failed munmap after the release that unmapped.
const std::string walk2 =
    header2 +
    "module base=0x400000 build-id=- path=\"/bin/fixture\"\n"
    "stack 1 0 0x401000\n"
    "stack 2 1 0x402000\n"
    "stack 3 2 0x403000\n"
    "1 5 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 name=\"\" id=0 "
    "usage=184 st=3\n"
    "stack 4 1 0x404000\n"
    "2 6 10 malloc_name size=10 label=\"two\" how=first_fit -> 0x100108 real=96 split=0x100000 "
    "name=\"two\" id=1 usage=96 st=4\n"
    "3 7 11 free ptr=0x100108 -> ok free=0x1000b8 at=0x405000\n"
    "4 8 10 malloc size=8 how=first_fit -> 0x100108 real=88 take=0x1000b8 name=\"two\" id=2 "
    "usage=88 st=2\n"
    "5 9 10 malloc size=4000 how=none asked=\"fastest\" -> 0x200050 real=4080 "
    "map=0x200000:4096 name=\"\" id=3 usage=4080\n"
    "6 10 10 free ptr=0x200050 -> ok free=0x200000 unmap=0x200000:4096\n"
    "7 11 10 munmap base=0x200000 len=4096 -> failed errno=EINVAL\n"
    "8 12 10 exit -> ok\n";

// The text as zstd frames, one for each `frame` bytes of it (the recorder
// writes a frame for each buffer).
std::string compressed(const std::string &text, size_t frame) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += frame) {
        size_t n = std::min(frame, text.size() - at);
        std::string piece(ZSTD_compressBound(n), '\0');
        size_t written = ZSTD_compress(&piece[0], piece.size(), text.data() + at, n, 3);
        EXPECT_FALSE(ZSTD_isError(written));
        out.append(piece.data(), written);
    }
    return out;
}

history parsed(const std::string &text) {
    history h;
    std::string error;
    EXPECT_TRUE(parse_history(text, "h.txt", &h, &error)) << error;
    return h;
}

// A record's fields as one comparable line: its text, frames and line.
std::string summary(const record &r) {
    std::string out = format_record(r) + " |";
    for (uint64_t f : r.frames)
        out += " " + std::to_string(f);
    return out + " | line " + std::to_string(r.line);
}

TEST(history_stream, version_2_records_carry_their_stacks_times_names_and_asked_strategy) {
    history h = parsed(walk2);
    EXPECT_EQ(h.head.version, 2);
    ASSERT_EQ(h.records.size(), 8u);
    ASSERT_EQ(h.stacks.size(), 4u);
    EXPECT_EQ(h.stacks.parent(4), 1u);
    EXPECT_EQ(h.stacks.address(4), 0x404000u);

    // st= is expanded innermost first, and kept; at= stays inline.
    const record &first = h.records[0];
    EXPECT_EQ(first.stack, 3u);
    EXPECT_EQ(first.frames, (std::vector<uint64_t>{0x403000, 0x402000, 0x401000}));
    EXPECT_EQ(h.records[1].frames, (std::vector<uint64_t>{0x404000, 0x401000}));
    EXPECT_EQ(h.records[2].stack, 0u);
    EXPECT_EQ(h.records[2].frames, (std::vector<uint64_t>{0x405000}));
    EXPECT_TRUE(h.records[4].frames.empty());

    // Microseconds become nanoseconds.
    EXPECT_EQ(first.ns, 5000u);
    EXPECT_EQ(h.records[7].ns, 12000u);

    const effect *name = h.records[3].find(effect_kind::name);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text, "two");
    EXPECT_TRUE(h.records[4].has(has_asked));
    EXPECT_EQ(h.records[4].how, strategy::none);
    EXPECT_EQ(h.records[4].asked, "fastest");

    const record &failed = h.records[6];
    EXPECT_EQ(failed.call, call_kind::munmap);
    EXPECT_EQ(failed.base, 0x200000u);
    EXPECT_EQ(failed.length, 4096u);
    EXPECT_EQ(failed.result, result_kind::failed);
    EXPECT_EQ(failed.errno_name, "EINVAL");
    EXPECT_EQ(format_record(failed, 2), "7 11 10 munmap base=0x200000 len=4096 -> failed errno=EINVAL");

    ASSERT_EQ(h.modules.size(), 1u);
    EXPECT_EQ(h.modules[0].before_record, 0u);
    EXPECT_FALSE(h.cut);
    EXPECT_TRUE(check_history(h).ok) << check_history(h).report;
}

// Plain, one frame, a frame for every few lines: the same records.
TEST(history_stream, zstd_frames_read_as_the_plain_text) {
    history plain = parsed(walk2);
    const struct {
        const char *name;
        std::string bytes;
    } forms[] = {
        {"one frame", compressed(walk2, walk2.size())},
        {"a frame every 100 bytes", compressed(walk2, 100)},
        {"a frame every byte", compressed(walk2, 1)},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        history h = parsed(form.bytes);
        ASSERT_EQ(h.records.size(), plain.records.size());
        for (size_t i = 0; i < h.records.size(); ++i)
            EXPECT_EQ(summary(h.records[i]), summary(plain.records[i]));
        EXPECT_EQ(h.stacks.size(), plain.stacks.size());
        EXPECT_FALSE(h.cut);
    }
}

// A history still being written, or cut by a crash, is read up to its last
// whole line, and says it was cut.
TEST(history_stream, a_cut_history_is_read_to_its_last_whole_line) {
    size_t last_line = walk2.rfind('\n', walk2.size() - 2) + 1; // "8 12 10 exit -> ok"
    std::string in_last_line = walk2.substr(0, last_line + 6);
    std::string zst = compressed(walk2, 200);
    const struct {
        const char *name;
        std::string bytes;
        size_t records;
        bool cut;
    } cases[] = {
        {"whole", walk2, 8, false},
        {"cut inside the last line", in_last_line, 7, true},
        {"cut after a newline", walk2.substr(0, last_line), 7, false},
        {"compressed, the last frame cut short", zst.substr(0, zst.size() - 5), 0, true},
        {"compressed, cut inside the last line", compressed(in_last_line, 200), 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        history h = parsed(c.bytes);
        EXPECT_EQ(h.cut, c.cut);
        if (c.records)
            EXPECT_EQ(h.records.size(), c.records);
        else
            EXPECT_LT(h.records.size(), 8u);
    }
}

// What a version 2 history may not hold, each with its one message.
TEST(history_stream, each_kind_of_bad_version_2_line_gets_its_message) {
    const std::string r1 = "1 5 10 malloc size=100 how=first_fit -> 0x100050 real=184 "
                           "map=0x100000:4096 name=\"\" id=0 usage=184";
    std::string v1 = header2;
    v1.replace(18, 1, "1");
    const struct {
        const char *name;
        std::string text;
        std::string message;
    } cases[] = {
        {"a stack id out of turn", header2 + "stack 2 0 0x401000\n",
         "h.txt: line 8: stack node 2 where 1 should follow (stack ids count from 1 with no "
         "gaps)"},
        {"a parent that is not earlier", header2 + "stack 1 1 0x401000\n",
         "h.txt: line 8: stack node 1 has parent 1, which is not an earlier node"},
        {"a malformed stack line", header2 + "stack 1 0 401000\n",
         "h.txt: line 8: expected 'stack <id> <parent> <address>', found 'stack 1 0 401000'"},
        {"st= before its node", header2 + r1 + " st=1\n",
         "h.txt: record 1 (line 8): st=1 names no stack node before it"},
        {"a stack deeper than the header's frames",
         header2 + "stack 1 0 0x1\nstack 2 1 0x2\nstack 3 2 0x3\nstack 4 3 0x4\n" + r1 +
             " st=4\n",
         "h.txt: record 1 (line 12): st=4 holds 4 frames, more than the header's 3"},
        {"fields after st=", header2 + "stack 1 0 0x1\n" + "1 5 10 free ptr=0x0 -> ok st=1 "
                                                           "free=0x0\n",
         "h.txt: record 1 (line 9): fields after the frames: st= must come last"},
        {"asked= before how=",
         header2 + "1 5 10 malloc size=1 asked=\"x\" how=none -> null errno=ENOMEM refused\n",
         "h.txt: record 1 (line 8): asked= before how=: 'asked=\"x\"'"},
        {"a failed munmap without errno", header2 + "1 5 10 munmap base=0x1000 len=4096 -> failed\n",
         "h.txt: record 1 (line 8): a failed munmap without its errno="},
        {"a stack line in version 1", v1 + "stack 1 0 0x401000\n",
         "h.txt: line 8: a stack line in a version 1 history: 'stack 1 0 0x401000'"},
        {"st= in version 1", v1 + "1 5 10 free ptr=0x0 -> ok st=1\n",
         "h.txt: record 1 (line 8): st= in a version 1 history: 'st=1'"},
        {"munmap in version 1", v1 + "1 5 10 munmap base=0x1000 len=4096 -> failed errno=EINVAL\n",
         "h.txt: record 1 (line 8): unknown call 'munmap'"},
        {"damaged compressed data", compressed(walk2, walk2.size()).replace(20, 8, "garbage!"),
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        history h;
        std::string error;
        ASSERT_FALSE(parse_history(c.text, "h.txt", &h, &error));
        if (c.message.empty())
            EXPECT_EQ(error.compare(0, 36, "h.txt: the compressed data is damage"), 0) << error;
        else
            EXPECT_EQ(error, c.message);
    }
}

// A record read again from its offset in the file, given the header and the
// stack table, is the record the stream handed out.
TEST(history_stream, a_line_parsed_on_its_own_is_the_record_the_stream_read) {
    history whole = parsed(walk2);
    line_state state;
    state.head = whole.head;
    state.stacks = whole.stacks;
    size_t records = 0;
    size_t offset = walk2.find("module ");
    while (offset < walk2.size()) {
        size_t end = walk2.find('\n', offset);
        std::string_view line(walk2.data() + offset, end - offset);
        line_kind kind;
        record r;
        module m;
        std::string why;
        ASSERT_TRUE(parse_line(line, &state, &kind, &r, &m, &why)) << why;
        if (kind == line_kind::record) {
            r.line = whole.records[records].line;
            EXPECT_EQ(summary(r), summary(whole.records[records]));
            ++records;
        }
        offset = end + 1;
    }
    EXPECT_EQ(records, whole.records.size());

    // A stack line read again is known; one that differs is refused.
    line_kind kind;
    record r;
    module m;
    std::string why;
    EXPECT_TRUE(parse_line("stack 2 1 0x402000", &state, &kind, &r, &m, &why)) << why;
    EXPECT_EQ(kind, line_kind::stack);
    EXPECT_FALSE(parse_line("stack 2 1 0x999", &state, &kind, &r, &m, &why));
    EXPECT_EQ(why, "stack node 2 given twice, differently");
    // Starting from the header alone, the table grows line by line.
    line_state fresh;
    fresh.head = whole.head;
    EXPECT_FALSE(parse_line("1 5 10 free ptr=0x0 -> ok st=1", &fresh, &kind, &r, &m, &why));
    EXPECT_EQ(why, "st=1 names no stack node before it");
    EXPECT_TRUE(parse_line("stack 1 0 0x401000", &fresh, &kind, &r, &m, &why));
    EXPECT_TRUE(parse_line("1 5 10 free ptr=0x0 -> ok st=1", &fresh, &kind, &r, &m, &why));
    EXPECT_EQ(r.frames, std::vector<uint64_t>{0x401000});
}

// A history large enough for its plain text to be read on several threads,
// and the same compressed in frames of 64 KiB as the recorder writes them:
// streamed record by record, the compressed one gives what the plain one
// does, each stack line in the table by the record that names it.
TEST(history_stream, a_large_compressed_history_streams_as_the_plain_one_reads) {
    std::string text = header2;
    const size_t count = 300000;
    uint64_t nodes = 0;
    for (size_t i = 1; i <= count; ++i) {
        if (i % 1000 == 1) {
            ++nodes;
            text += "stack " + std::to_string(nodes) + " " + std::to_string(nodes > 1 ? 1 : 0) +
                    " 0x" + std::to_string(400000 + nodes) + "\n";
        }
        text += std::to_string(i) + " " + std::to_string(i) + " 7 free ptr=0x0 -> ok st=" +
                std::to_string(nodes) + "\n";
    }
    history plain = parsed(text);
    ASSERT_EQ(plain.records.size(), count);
    std::string zst = compressed(text, 1 << 16);
    history_reader reader;
    ASSERT_TRUE(reader.open_text(zst, "h.zst")) << reader.error();
    size_t i = 0;
    while (const record *r = reader.next()) {
        ASSERT_LT(i, count);
        ASSERT_EQ(summary(*r), summary(plain.records[i])) << i;
        ++i;
    }
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(i, count);
    EXPECT_EQ(reader.stacks().size(), nodes);
    EXPECT_FALSE(reader.cut());
}

} // namespace
