// Who holds each block, as serve keeps it beside its checkpoints: the rules
// a record follows, on records written by hand, and the holdings rebuilt
// for any record of a synthetic history against the same records applied
// from the first, with kept holdings thinned for their bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "history.h"
#include "serve_before.h"
#include "serve_index.h"

using namespace map_view::history;
namespace serve = map_view::serve;

namespace {

// A block's header lies this far below its pointer: pointer 0x10050 gives header 0x10000, printed
// as 65536 in the expected text below.
constexpr uint64_t header_bytes = 80;

// Only the first frame varies, so each distinct `frame` makes a stack of its own and text_of can
// name a stack by that one number.
record call(uint64_t seq, call_kind kind, uint64_t frame) {
    record r;
    r.seq = seq;
    r.call = kind;
    r.frames = {frame, 0x401000};
    return r;
}

// A call that returned a block. For a realloc the caller still has to set the old pointer and add
// the resize or move effect through with().
record placed(uint64_t seq, call_kind kind, uint64_t size, uint64_t ptr, uint64_t frame) {
    record r = call(seq, kind, frame);
    r.size = size;
    r.result = result_kind::pointer;
    r.value = ptr;
    return r;
}

// Takes the record by value and returns the copy, so it can wrap a record just built; the effect
// goes after those already there.
record with(record r, effect_kind kind, uint64_t value) {
    effect e;
    e.kind = kind;
    e.value = value;
    r.effects.push_back(e);
    return r;
}

// The call names the pointer and its effect names the header: freeing 0x20050 gives ptr 0x20050
// and a free effect of 0x20000.
record freed(uint64_t seq, uint64_t ptr, uint64_t frame) {
    record r = with(call(seq, call_kind::free, frame), effect_kind::free, ptr - header_bytes);
    r.ptr = ptr;
    return r;
}

// Holdings know stacks by number only, so `table` must have interned them in the same order;
// otherwise the text shows the wrong frames or the lookup runs past the table.
std::string text_of(const serve::holdings &h, const serve::stack_table &table) {
    std::string out;
    std::vector<uint64_t> headers;
    for (const auto &[at, held] : h.by_header)
        headers.push_back(at);
    // Sorted so that equal holdings give equal text, whatever order by_header yields them in.
    std::sort(headers.begin(), headers.end());
    for (uint64_t at : headers) {
        const serve::hold &held = h.by_header.at(at);
        out += std::to_string(at) + ": " + std::to_string((*table.frames[held.stack])[0]) + " " +
               std::to_string(held.bytes) + " from " + std::to_string(held.placed);
        if (h.resized.count(at))
            for (const serve::resize_in_place &r : h.resized.at(at))
                out += ", resized by " + std::to_string(r.record) + " at " +
                       std::to_string((*table.frames[r.stack])[0]);
        out += "\n";
    }
    // `asked` is indexed by stack number; a stack whose calls placed no block gets no line.
    for (uint32_t s = 0; s < h.asked.size(); ++s)
        if (h.asked[s].blocks)
            out += "asked at " + std::to_string((*table.frames[s])[0]) + ": " +
                   std::to_string(h.asked[s].bytes) + " in " + std::to_string(h.asked[s].blocks) +
                   "\n";
    return out;
}

} // namespace

TEST(ServeHolds, ABlockIsHeldByItsPlacingStackUntilItIsFreed) {
    const uint64_t a = 0x10050, b = 0x20050, c = 0x30050;
    record calloc_b = placed(2, call_kind::calloc, 8, b, 2);
    // A calloc asks for count times size: 3 times 8 is the 24 bytes expected for stack 2.
    calloc_b.count = 3;
    // Resized in place, the block stays with stack 1 and record 1 while its bytes go from 24 to
    // 40; stack 3 is listed only as the resizer.
    record in_place = with(placed(3, call_kind::realloc, 40, a, 3), effect_kind::resize, a - header_bytes);
    in_place.ptr = a;
    // Moved: the old block is released by the free record that follows.
    record moved = with(placed(4, call_kind::realloc, 100, c, 4), effect_kind::move, b - header_bytes);
    moved.ptr = b;
    // This free carries the same effect as one that succeeds, but it ended in an abort, so the
    // block must still be held afterwards.
    record aborted = freed(6, a, 6);
    aborted.result = result_kind::abort;
    record refused = call(7, call_kind::malloc, 7);
    refused.size = 1 << 30;
    refused.result = result_kind::null;
    const record records[] = {placed(1, call_kind::malloc, 24, a, 1), calloc_b, in_place, moved,
                              freed(5, b, 5), aborted, refused};
    serve::holdings h;
    serve::stack_table table;
    for (const record &r : records)
        serve::apply_hold(&h, r, table.intern(r.frames));
    // What was asked for is never taken back: stack 2 keeps its 24 bytes though its block is
    // freed. Stacks 5 to 7 placed nothing and have no line.
    EXPECT_EQ(text_of(h, table), "65536: 1 40 from 1, resized by 3 at 3\n"
                                 "196608: 4 100 from 4\n"
                                 "asked at 1: 24 in 1\n"
                                 "asked at 2: 24 in 1\n"
                                 "asked at 3: 40 in 1\n"
                                 "asked at 4: 100 in 1\n");
    // The aborted and the refused record change no holding but still count as applied.
    EXPECT_EQ(h.after, 7u);
}

TEST(ServeHolds, TheHoldingsAtAnyRecordAreTheRecordsAppliedFromTheFirst) {
    scratch_dir dir;
    struct limits_case {
        const char *what;
        int version;
        serve::holds_limits limits;
    };
    const limits_case cases[] = {
        {"kept every 64 records, thinned for their bytes", 2, {64, 200000}},
        {"version 1 (stacks written out), kept every 4096 records", 1, {4096, 1ull << 30}},
    };
    for (const limits_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path() + "/h" + std::to_string(c.version);
        child_result made =
            run_child({MAKE_HISTORY, "--records", "20000", "--live", "300", "--how", "mixed",
                       "--version", std::to_string(c.version), "-o", path});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        serve::history_index index({}, c.limits);
        std::string error;
        ASSERT_TRUE(index.open(path, &error)) << error;
        while (index.read_more(true)) {
        }
        ASSERT_FALSE(index.status().failed) << index.status().error;
        // Checks the byte limit only where it is small enough to force thinning: 200000 is below
        // 1048576, the second case's 1 << 30 is not.
        if (c.limits.bytes < (1u << 20)) {
            EXPECT_LE(index.holds().kept_bytes(), c.limits.bytes);
        }

        history whole;
        ASSERT_TRUE(read_history(path, &whole, &error)) << error;
        serve::holdings direct;
        serve::stack_table table;
        size_t next = 0;
        // The steps must ascend, since `direct` only moves forward. 63 and 64 lie on either side
        // of the first interval of 64, and 4097 is just past one of 4096.
        for (uint64_t at : {0u, 1u, 63u, 64u, 4097u, 12345u, 19999u, 20000u}) {
            SCOPED_TRACE("after record " + std::to_string(at));
            for (; next < at; ++next)
                serve::apply_hold(&direct, whole.records[next], table.intern(whole.records[next].frames));
            serve::holdings rebuilt;
            ASSERT_TRUE(serve::holdings_at(index, at, &rebuilt, &error)) << error;
            // Both tables intern the stacks in the records' order.
            EXPECT_EQ(text_of(rebuilt, table), text_of(direct, table));
        }
        // Still held at the end: as many blocks, the same bytes.
        uint64_t read = 0, bytes = 0, direct_bytes = 0;
        const std::vector<serve::hold> end = index.holds().still_held(20000, &read);
        for (const serve::hold &h : end)
            bytes += h.bytes;
        for (const auto &[at, h] : direct.by_header)
            direct_bytes += h.bytes;
        EXPECT_EQ(read, 20000u);
        EXPECT_EQ(end.size(), direct.by_header.size());
        EXPECT_EQ(bytes, direct_bytes);
    }
}
