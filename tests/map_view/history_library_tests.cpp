// The history library under map-view's commands: the records the parser
// makes, the steps and states of the replayed list, checkpoints, and the
// parser, replay and check fed random mutations of a history, and the
// record scanner held against the field parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "history.h"
#include "history_scan.h"
#include "map.h"
#include "replay.h"

using namespace map_view::history;

namespace {

const std::string header = "allocator-history 1\n"
                           "pid 4242\n"
                           "ppid 4200\n"
                           "program \"/usr/bin/python3.11\"\n"
                           "page-size 4096\n"
                           "start 2026-12-22T09:10:11.123456Z\n"
                           "frames 4\n";

// The examples of docs/history-format.md.
const std::vector<std::string> documented = {
    "1 20311 4242 malloc size=100 how=first_fit -> 0x7f3a5c000050 real=184 "
    "map=0x7f3a5c000000:4096 id=0 usage=184 at=0x55d4c8a0123f",
    "2 20870 4242 malloc_name size=10 label=\"Test Allocation: 1\" how=first_fit -> "
    "0x7f3a5c000108 real=96 split=0x7f3a5c000000 id=1 usage=96 at=0x55d4c8a01277",
    "3 21004 4242 free ptr=0x7f3a5c000050 -> ok free=0x7f3a5c000000 at=0x55d4c8a012a0",
    "4 21230 4242 realloc ptr=0x7f3a5c000108 size=16 how=first_fit -> 0x7f3a5c000108 "
    "resize=0x7f3a5c0000b8 usage=96 at=0x55d4c8a012c4",
    "5 21400 4242 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused "
    "at=0x55d4c8a012e0",
    "6 21533 4242 print_memory -> ok at=0x55d4c8a01301",
};

// `extra` lands between the header and the first record, which is where module lines and a
// snapshot go; it must end its own lines. Each record gets a newline, since a history whose last
// line has none is read as cut and loses that line.
std::string text_of(const std::vector<std::string> &records, const std::string &extra = "") {
    std::string text = header + extra;
    for (const std::string &r : records)
        text += r + "\n";
    return text;
}

// A parse failure is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with whatever `h` holds, so tests check
// the number of records or modules before they index where a short list would matter.
history parsed(const std::string &text) {
    history h;
    std::string error;
    EXPECT_TRUE(parse_history(text, "h.txt", &h, &error)) << error;
    return h;
}

TEST(history_library, records_carry_every_field_of_their_lines) {
    history h = parsed(text_of(documented, "module base=0x55d4c8a00000 build-id=6f1ce2 "
                                           "path=\"/usr/bin/python3.11\"\n"));
    EXPECT_EQ(h.head.version, 1);
    EXPECT_EQ(h.head.pid, 4242u);
    EXPECT_EQ(h.head.ppid, 4200u);
    EXPECT_EQ(h.head.program, "/usr/bin/python3.11");
    EXPECT_EQ(h.head.page_size, 4096u);
    EXPECT_EQ(h.head.start, "2026-12-22T09:10:11.123456Z");
    EXPECT_EQ(h.head.frames, 4u);
    EXPECT_FALSE(h.has_snapshot);
    ASSERT_EQ(h.modules.size(), 1u);
    EXPECT_EQ(h.modules[0].base, 0x55d4c8a00000u);
    EXPECT_EQ(h.modules[0].build_id, "6f1ce2");
    EXPECT_EQ(h.modules[0].path, "/usr/bin/python3.11");
    // Counts the records read before the module line, which is also the zero-based index of the
    // record after it: 0 here, as the module line precedes them all.
    EXPECT_EQ(h.modules[0].before_record, 0u);
    EXPECT_EQ(h.modules[0].line, 8u);
    ASSERT_EQ(h.records.size(), 6u);

    const record &two = h.records[1];
    EXPECT_EQ(two.seq, 2u);
    // Version 1 times are nanoseconds and are kept as written. Version 2 lines give microseconds,
    // which the parser has to multiply, as the overflow case further down shows.
    EXPECT_EQ(two.ns, 20870u);
    EXPECT_EQ(two.tid, 4242u);
    EXPECT_EQ(two.call, call_kind::malloc_name);
    EXPECT_STREQ(two.name(), "malloc_name");
    EXPECT_EQ(two.line, 10u);
    // `has` tells a field that was given from one left at its default, so a size of 0 on the line
    // can be told from no size at all.
    EXPECT_TRUE(two.has(has_size) && two.has(has_label) && two.has(has_how));
    EXPECT_FALSE(two.has(has_ptr));
    EXPECT_EQ(two.size, 10u);
    EXPECT_EQ(two.label, "Test Allocation: 1");
    EXPECT_EQ(two.how, strategy::first_fit);
    EXPECT_EQ(two.how_text, "first_fit");
    EXPECT_EQ(two.result, result_kind::pointer);
    EXPECT_EQ(two.value, 0x7f3a5c000108u);
    // The four are real, split, id and usage, in the order of the line. The at= list is not an
    // effect; it goes to `frames`.
    ASSERT_EQ(two.effects.size(), 4u);
    EXPECT_EQ(two.effects[0].kind, effect_kind::real);
    EXPECT_EQ(two.effects[0].value, 96u);
    EXPECT_EQ(two.effects[1].kind, effect_kind::split);
    EXPECT_EQ(two.effects[1].value, 0x7f3a5c000000u);
    EXPECT_EQ(two.find(effect_kind::usage)->value, 96u);
    // `find` returns null for an effect the line lacks, so the unchecked dereferences here are
    // limited to effects the line is known to carry.
    EXPECT_EQ(two.find(effect_kind::map), nullptr);
    EXPECT_EQ(two.frames, std::vector<uint64_t>{0x55d4c8a01277});

    const record &one = h.records[0];
    EXPECT_EQ(one.find(effect_kind::map)->value, 0x7f3a5c000000u);
    // map= holds two numbers, base and length: 0x7f3a5c000000:4096 fills both `value` and
    // `length`.
    EXPECT_EQ(one.find(effect_kind::map)->length, 4096u);

    const record &five = h.records[4];
    // 18446744073709551615 is 2^64 - 1, the largest size the field can hold. One more is refused,
    // as the scanner's list of bad lines shows.
    EXPECT_EQ(five.size, UINT64_MAX);
    EXPECT_EQ(five.result, result_kind::null);
    EXPECT_EQ(five.errno_name, "ENOMEM");
    // refused is a bare word with no value, so its presence in the list is all there is to check.
    EXPECT_NE(five.find(effect_kind::refused), nullptr);

    // Written back, every record is its line.
    for (size_t i = 0; i < documented.size(); ++i)
        EXPECT_EQ(format_record(h.records[i]), documented[i]);
}

// The C++ literal doubles each backslash, so the parser sees the four characters \x22 and must
// turn them into one quote byte. Quoting the decoded label has to give back the same escapes,
// including those for the backslash itself, the newline and the byte 0xff.
TEST(history_library, quoted_strings_decode_their_escapes) {
    history h = parsed(text_of({"1 1 1 malloc_name size=1 label=\"a\\x22b\\x5c c\\x0a\\xff\" "
                                "how=weird -> 0x100050 real=88 map=0x100000:4096 id=0 usage=88"}));
    const record &r = h.records[0];
    EXPECT_EQ(r.label, std::string("a\"b\\ c\n\xff"));
    // An unknown strategy name does not make the line an error: `how` falls back to none while
    // `how_text` keeps the word, so the record can still be written back as it was read.
    EXPECT_EQ(r.how, strategy::none);
    EXPECT_EQ(r.how_text, "weird");
    EXPECT_EQ(quote(r.label), "\"a\\x22b\\x5c c\\x0a\\xff\"");
}

// The walk of history_tests.cpp: map, split, map, free, take, free and
// unmap, resize.
const std::vector<std::string> walk = {
    "1 100 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
    "usage=184",
    "2 200 10 malloc_name size=10 label=\"two\" how=first_fit -> 0x100108 real=96 "
    "split=0x100000 id=1 usage=96",
    "3 300 10 malloc size=4000 how=first_fit -> 0x200050 real=4080 map=0x200000:4096 id=2 "
    "usage=4080",
    "4 400 10 free ptr=0x100050 -> ok free=0x100000",
    "5 500 10 malloc size=24 how=first_fit -> 0x100050 real=104 take=0x100000 id=3 usage=104",
    "6 600 10 free ptr=0x200050 -> ok free=0x200000 unmap=0x200000:4096",
    "7 700 10 realloc ptr=0x100108 size=200 how=first_fit -> 0x100108 resize=0x1000b8 "
    "usage=280",
};

// Replays the records in order on one state and collects one step for each. Order matters, as each
// record refers to blocks that earlier ones made. A failed apply is reported but does not stop the
// loop, so step i still belongs to record i.
std::vector<step> steps_of(const history &h) {
    replay_state state(h.head.page_size);
    std::vector<step> steps;
    for (const record &r : h.records) {
        steps.emplace_back();
        std::string error;
        EXPECT_TRUE(state.apply(r, &steps.back(), &error)) << error;
    }
    return steps;
}

// The addresses follow from an 80-byte (0x50) block header and sizes rounded up to 8. Record 1
// asks for 100 bytes: 104 + 80 = 184 = 0xb8, so the block at 0x100000 hands out 0x100050 and the
// next block can start at 0x1000b8, handing out 0x100108.
TEST(history_library, each_step_says_what_its_record_did) {
    std::vector<step> s = steps_of(parsed(text_of(walk)));
    ASSERT_EQ(s.size(), 7u);

    EXPECT_TRUE(s[0].mapped);
    EXPECT_EQ(s[0].map_base, 0x100000u);
    EXPECT_EQ(s[0].map_length, 4096u);
    EXPECT_TRUE(s[0].placed);
    EXPECT_EQ(s[0].visited, 0u); // the list was empty
    ASSERT_EQ(s[0].blocks.size(), 1u);
    EXPECT_EQ(s[0].blocks[0].header, 0x100000u);
    EXPECT_EQ(s[0].blocks[0].role, block_role::created);

    // Split: the chosen block, first in the list, and the one cut off it.
    ASSERT_EQ(s[1].blocks.size(), 2u);
    EXPECT_EQ(s[1].blocks[0].header, 0x100000u);
    EXPECT_EQ(s[1].blocks[0].role, block_role::chosen);
    EXPECT_EQ(s[1].blocks[1].header, 0x1000b8u);
    EXPECT_EQ(s[1].blocks[1].role, block_role::created);
    EXPECT_EQ(s[1].visited, 1u);
    // The free tail as it was before the split: 4096 mapped less the 184 in use gives 3912. The
    // new block's 96 bytes are cut from it.
    EXPECT_EQ(s[1].chosen_tail, 3912u);
    EXPECT_TRUE(s[1].handed_out);
    EXPECT_EQ(s[1].new_id, 1u);
    EXPECT_EQ(s[1].new_header, 0x1000b8u);
    // `in_use` adds up the usage= values, which include each block's header, not the sizes the
    // callers asked for.
    EXPECT_EQ(s[1].in_use, 184u + 96u);
    EXPECT_EQ(s[1].mapped_bytes, 4096u);
    EXPECT_EQ(s[1].block_count, 2u);
    EXPECT_EQ(s[1].region_count, 1u);

    // Nothing fits: first fit looked at the whole list.
    EXPECT_TRUE(s[2].mapped);
    EXPECT_EQ(s[2].visited, 2u);
    // The request needs 4000 + 80 = 4080 bytes. After the split the first block has no tail left
    // and the second has 3912 - 96 = 3816, so no block is chosen and a new region is mapped.
    EXPECT_EQ(s[2].chosen_tail, 0u);
    EXPECT_EQ(s[2].mapped_bytes, 8192u);
    EXPECT_EQ(s[2].region_count, 2u);

    ASSERT_EQ(s[3].blocks.size(), 1u);
    EXPECT_EQ(s[3].blocks[0].role, block_role::released);
    // The freed block shares its region with the block at 0x1000b8, which is still in use, so the
    // region stays mapped and the block stays in the list to be taken again.
    EXPECT_FALSE(s[3].unmapped);
    EXPECT_FALSE(s[3].placed);
    // The 184 bytes of the first block have left the sum; the other two blocks remain.
    EXPECT_EQ(s[3].in_use, 96u + 4080u);

    // Take: the free block's free tail is its whole size.
    EXPECT_EQ(s[4].visited, 1u);
    // A freed block has no usage, so all of its 184 bytes are tail. The request of 24 + 80 = 104
    // fits, and the block is reused whole under the new id 3.
    EXPECT_EQ(s[4].chosen_tail, 184u);
    EXPECT_EQ(s[4].new_id, 3u);

    EXPECT_TRUE(s[5].unmapped);
    EXPECT_EQ(s[5].unmap_base, 0x200000u);
    EXPECT_EQ(s[5].unmap_length, 4096u);
    // The freed block was the last in its region, so both leave together: three blocks become two
    // and two regions become one.
    EXPECT_EQ(s[5].block_count, 2u);
    EXPECT_EQ(s[5].region_count, 1u);
    EXPECT_EQ(s[5].mapped_bytes, 4096u);

    ASSERT_EQ(s[6].blocks.size(), 1u);
    EXPECT_EQ(s[6].blocks[0].role, block_role::resized);
    // A resize in place counts as handing out too, though the header and the pointer stay the
    // same. Usage grows from 96 to 200 + 80 = 280.
    EXPECT_TRUE(s[6].handed_out);
    EXPECT_EQ(s[6].new_header, 0x1000b8u);
    EXPECT_EQ(s[6].in_use, 104u + 280u);
}

// An aligned request reserves room for the alignment and a second header: 104 + 64 + 80 + 80 =
// 328. Past two headers the region offers 0x1000a0; rounded up to 64 that is 0x1000c0, whose
// header lies 80 bytes before it at 0x100070. The stretch from 0x100000 to 0x100070 is the lead
// block.
TEST(history_library, aligned_steps_name_the_lead_and_the_aligned_block) {
    history h = parsed(text_of(
        {"1 100 10 posix_memalign align=64 size=100 how=first_fit -> 0x1000c0 real=328 "
         "map=0x100000:4096 lead=0x100070 id=1 usage=184",
         "2 200 10 realloc ptr=0x1000c0 size=5000 how=first_fit -> 0x200050 move=0x100070 "
         "real=5080 map=0x200000:8192 id=2 usage=5080",
         "3 210 10 free ptr=0x1000c0 via=realloc -> ok free=0x100070 unmap=0x100000:4096"}));
    std::vector<step> s = steps_of(h);
    // Header 0x100000 appears twice: first as the block created with the region, then as the lead
    // it becomes when the aligned block is cut off it.
    ASSERT_EQ(s[0].blocks.size(), 3u);
    EXPECT_EQ(s[0].blocks[0].role, block_role::created);
    EXPECT_EQ(s[0].blocks[1].header, 0x100000u);
    EXPECT_EQ(s[0].blocks[1].role, block_role::lead);
    EXPECT_EQ(s[0].blocks[2].header, 0x100070u);
    EXPECT_EQ(s[0].blocks[2].role, block_role::created);
    EXPECT_EQ(s[0].new_header, 0x100070u);
    // The aligned block has id 1, not 0: the block that became the lead was created first and used
    // up an id.
    EXPECT_EQ(s[0].new_id, 1u);
    // The lead adds nothing to the bytes in use; they are the aligned block's 104 + 80.
    EXPECT_EQ(s[0].in_use, 184u);
    // A realloc that moves lists the old block first. The old block is released by the separate
    // free record marked via=realloc, which follows it.
    EXPECT_EQ(s[1].blocks[0].role, block_role::moved);
    EXPECT_EQ(s[1].blocks[0].header, 0x100070u);
    // The lead block alone does not keep a region mapped: freeing the aligned block unmaps all
    // 4096 bytes.
    EXPECT_TRUE(s[2].unmapped);
    EXPECT_TRUE(check_history(h).ok) << check_history(h).report;
}

// Stops after three of the seven records, compares the state's two map forms, then carries on from
// it in several ways: from a snapshot, on the state itself, and from the start. All must print the
// same final map, while a copy taken at record 3 must stay as it was.
TEST(history_library, the_state_converts_to_a_map_and_to_a_checkpoint) {
    history h = parsed(text_of(walk));
    replay_state state(4096);
    std::string error;
    ASSERT_TRUE(replay_history(h, 3, &state, &error)) << error;
    EXPECT_EQ(state.applied(), 3u);
    // Ids 0 to 2 are given out, so 3 is next. The snapshot has to carry this number, or the later
    // records' id= values would not match.
    EXPECT_EQ(state.next_id(), 3u);
    EXPECT_EQ(state.in_use(), 184u + 96u + 4080u);
    EXPECT_EQ(state.mapped(), 8192u);
    EXPECT_EQ(state.block_count(), 3u);
    EXPECT_EQ(state.region_count(), 2u);

    // The map the renderers draw is the map print_memory prints.
    map_view::parse_result maps = map_view::parse_maps(state.print_memory());
    ASSERT_EQ(maps.error, "");
    ASSERT_EQ(maps.maps.size(), 1u);
    map_view::memory_map direct = state.to_memory_map();
    const map_view::memory_map &printed = maps.maps[0];
    ASSERT_EQ(direct.regions.size(), printed.regions.size());
    for (size_t i = 0; i < direct.regions.size(); ++i) {
        EXPECT_EQ(direct.regions[i].start, printed.regions[i].start);
        EXPECT_EQ(direct.regions[i].end, printed.regions[i].end);
        EXPECT_EQ(direct.regions[i].length, printed.regions[i].length);
        ASSERT_EQ(direct.regions[i].blocks.size(), printed.regions[i].blocks.size());
        for (size_t j = 0; j < direct.regions[i].blocks.size(); ++j) {
            const map_view::block &a = direct.regions[i].blocks[j];
            const map_view::block &b = printed.regions[i].blocks[j];
            EXPECT_EQ(a.start, b.start);
            EXPECT_EQ(a.end, b.end);
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.label, b.label);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.usage, b.usage);
            EXPECT_EQ(a.usable, b.usable);
        }
    }

    // A checkpoint carries the state on: from it the rest replays to the
    // same end as from the start.
    snapshot checkpoint = state.to_snapshot();
    EXPECT_EQ(checkpoint.next_id, 3u);
    ASSERT_EQ(checkpoint.regions.size(), 2u);
    EXPECT_EQ(checkpoint.regions[0].blocks[1].name, "two");
    replay_state resumed(4096);
    // `reset` replaces the contents of the state with the snapshot's and can fail with a message,
    // so its result is checked before the replay goes on.
    ASSERT_TRUE(resumed.reset(checkpoint, &error)) << error;
    EXPECT_EQ(resumed.print_memory(), state.print_memory());
    replay_state copy = state; // a copy is a checkpoint too
    // Starts at index 3, the fourth record, because both states already hold the first three.
    // Applying a record twice would ask for changes the list no longer allows.
    for (size_t i = 3; i < h.records.size(); ++i) {
        // A null step is accepted: the caller wants the state and not the account of what changed.
        ASSERT_TRUE(resumed.apply(h.records[i], nullptr, &error)) << error;
        ASSERT_TRUE(state.apply(h.records[i], nullptr, &error)) << error;
    }
    replay_state whole(4096);
    ASSERT_TRUE(replay_history(h, h.records.size(), &whole, &error));
    EXPECT_EQ(resumed.print_memory(), whole.print_memory());
    EXPECT_EQ(state.print_memory(), whole.print_memory());
    EXPECT_EQ(copy.block_count(), 3u); // untouched by the records after it
    EXPECT_EQ(copy.applied(), 3u);

    std::vector<block_state> blocks = whole.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].header, 0x1000b8u);
    EXPECT_EQ(blocks[1].name, "two");
    // The block runs from 0x1000b8 to the region's end at 0x101000, 3912 bytes, of which the
    // resized allocation uses 280.
    EXPECT_EQ(blocks[1].free_tail(), 3912u - 280u);
    // Positions count from 1, which leaves 0 to mean that no block has its header at that address.
    // 0x1000b9 lies inside the block but is not its header, so it gives 0.
    EXPECT_EQ(whole.position(0x1000b8), 2u);
    EXPECT_EQ(whole.position(0x1000b9), 0u);
    // Five neighbours are asked for on each side, but the list holds two blocks in all, so the
    // result is clipped to those.
    std::vector<block_state> near = whole.blocks_near(0x1000b8, 5, 5);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0].header, 0x100000u);
    // The three numbers after the name are size, usage and usable bytes, the last being the usage
    // less the header: 280 - 80 = 200.
    EXPECT_EQ(replay_state::block_line(near[1]), "[BLOCK]  0x1000b8-0x101000 (1) 'two' 3912 280 200");
}

// Each tail is the region's length less its block's usage: 4096 - 184 = 3912 and 8192 - 5080 =
// 3112. Record 3 uses how=none so that it maps a region of its own, though the first block would
// have had room for it.
TEST(history_library, the_strategies_choose_as_the_allocator_does) {
    // Free tails in list order: 3912 (0x100000), 3112 (0x200000), 3912
    // (0x300000).
    history h = parsed(text_of(
        {"1 1 1 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
         "usage=184",
         "2 2 1 malloc size=5000 how=first_fit -> 0x200050 real=5080 map=0x200000:8192 id=1 "
         "usage=5080",
         "3 3 1 malloc size=100 how=none -> 0x300050 real=184 map=0x300000:4096 id=2 "
         "usage=184"}));
    replay_state state(4096);
    std::string error;
    ASSERT_TRUE(replay_history(h, 3, &state, &error)) << error;
    choice first = state.choose(strategy::first_fit, 3200);
    EXPECT_TRUE(first.found);
    EXPECT_EQ(first.header, 0x100000u);
    EXPECT_EQ(first.position, 1u);
    // First fit stops at the first block that fits, so it visits one; best fit has to compare all
    // three before it can answer.
    EXPECT_EQ(first.visited, 1u);
    choice best = state.choose(strategy::best_fit, 3000);
    EXPECT_EQ(best.header, 0x200000u); // 3112, the smallest above 3000
    EXPECT_EQ(best.visited, 3u);
    // 3112 is too small for 3200, which leaves the two tails of 3912. A later block must be
    // strictly better to replace the one already found, so the earlier wins.
    choice tie = state.choose(strategy::best_fit, 3200);
    EXPECT_EQ(tie.header, 0x100000u); // 3912 twice: the first in list order
    choice worst = state.choose(strategy::worst_fit, 100);
    EXPECT_EQ(worst.header, 0x100000u);
    EXPECT_EQ(worst.position, 1u);
    // Strictly greater: a free tail of exactly 3912 does not fit 3912.
    EXPECT_FALSE(state.choose(strategy::first_fit, 3912).found);
    // A search that finds nothing still reports the blocks it looked at, the whole list here. With
    // the strategy none no search takes place, so the count below is 0.
    EXPECT_EQ(state.choose(strategy::first_fit, 3912).visited, 3u);
    EXPECT_FALSE(state.choose(strategy::worst_fit, 3912).found);
    EXPECT_FALSE(state.choose(strategy::none, 8).found);
    EXPECT_EQ(state.choose(strategy::none, 8).visited, 0u);
}

// `real` is the number of bytes a placement must find: the size rounded up to 8 plus the 80-byte
// header, with more for alignment. The lines are parsed from text so that each call's own set of
// fields is used.
TEST(history_library, request_sizes_follow_the_allocators_rounding) {
    auto request = [](const std::string &line) {
        history h = parsed(text_of({line}));
        return request_of(h.records[0], 4096);
    };
    // Size 0 rounds to 0 and still needs a header, 80 bytes; size 1 rounds to 8 and needs 88.
    EXPECT_EQ(request("1 1 1 malloc size=0 how=first_fit -> null").real, 80u);
    EXPECT_EQ(request("1 1 1 malloc size=1 how=first_fit -> null").real, 88u);
    // The product is rounded, not the element size: 3 * 10 = 30 becomes 32, plus 80 is 112.
    // Rounding each element to 16 first would give 128.
    EXPECT_EQ(request("1 1 1 calloc count=3 size=10 how=first_fit -> null").real, 112u);
    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. Without the overflow check this would pass
    // for a request of no bytes.
    EXPECT_TRUE(request("1 1 1 calloc count=4294967296 size=4294967296 how=first_fit -> null")
                    .refused);
    // 2^64 - 7 is the smallest size whose rounding up to 8 wraps to 0; 2^64 - 8 is already a
    // multiple of 8.
    EXPECT_TRUE(request("1 1 1 malloc size=18446744073709551609 how=first_fit -> null").refused);
    // pvalloc rounds the size up to a whole page and aligns to a page, so one byte becomes 4096 of
    // size and 4096 of alignment room, with one header for the lead and one for the block.
    placement_request pv = request("1 1 1 pvalloc size=1 how=first_fit -> null");
    EXPECT_EQ(pv.alignment, 4096u);
    EXPECT_EQ(pv.usage, 4096u + 80u);
    EXPECT_EQ(pv.real, 4096u + 4096u + 80u + 80u);
    placement_request ma = request("1 1 1 memalign align=24 size=8 how=first_fit -> null");
    // An alignment that is not a power of two is raised to the next one, 24 to 32.
    EXPECT_EQ(ma.alignment, 32u);
    EXPECT_EQ(ma.real, 8u + 32u + 80u + 80u);
    // Blocks are aligned to 8 already, so an alignment of 8 or less becomes a plain request, shown
    // by alignment 0 and a `real` without room for a lead.
    EXPECT_EQ(request("1 1 1 memalign align=8 size=8 how=first_fit -> null").alignment, 0u);
    EXPECT_EQ(request("1 1 1 aligned_alloc align=4 size=8 how=first_fit -> null").real, 88u);
    // The calls differ on small alignments: posix_memalign rejects 4, as it is not a multiple of
    // the pointer size, while aligned_alloc takes 4 but rejects 0.
    EXPECT_TRUE(request("1 1 1 posix_memalign align=4 size=8 how=first_fit -> null").invalid);
    EXPECT_TRUE(request("1 1 1 aligned_alloc align=0 size=8 how=first_fit -> null").invalid);
    // reuse takes its size as it stands: 100 + 80 = 180, where malloc would round to 104 and need
    // 184.
    EXPECT_EQ(request("1 1 1 reuse size=100 how=first_fit -> 0x0").real, 180u);
}

// A history large enough to be read in stretches on several threads: its
// records, module lines and messages are those of a history read in one go.
TEST(history_library, a_large_history_reads_as_a_small_one_does) {
    const size_t count = 400000; // about 13 MB
    std::vector<std::string> lines;
    std::vector<size_t> module_before; // the record each module line precedes
    // Module lines go in before records 99991, 199982, 299973 and 399964, so they lie deep in the
    // text and shift the line numbers after them. `module_before` keeps i - 1, the zero-based
    // index of the record that follows.
    for (size_t i = 1; i <= count; ++i) {
        if (i % 99991 == 0) {
            module_before.push_back(i - 1);
            // The decimal digits after 0x are read as hex; they serve to make each line valid and
            // distinct, and the base is not compared later.
            lines.push_back("module base=0x" + std::to_string(i) + " build-id=- path=\"/lib/" +
                            std::to_string(i) + "\"");
        }
        // Freeing a null pointer refers to no block, so the records need no consistent list behind
        // them. Only parsing is under test here.
        lines.push_back(std::to_string(i) + " " + std::to_string(i * 10) +
                        " 7 free ptr=0x0 -> ok at=0x401000");
    }
    // Builds the whole text with the line at `index` replaced. SIZE_MAX matches no index and gives
    // the text unchanged.
    auto text_with = [&](size_t index, const std::string &line) {
        std::string text = header;
        for (size_t i = 0; i < lines.size(); ++i)
            text += (i == index ? line : lines[i]) + "\n";
        return text;
    };
    history h = parsed(text_with(SIZE_MAX, ""));
    ASSERT_EQ(h.records.size(), count);
    for (size_t i = 0; i < count; i += 997) {
        ASSERT_EQ(h.records[i].seq, i + 1);
        ASSERT_EQ(h.records[i].ns, (i + 1) * 10);
    }
    ASSERT_EQ(h.modules.size(), module_before.size());
    for (size_t i = 0; i < module_before.size(); ++i) {
        EXPECT_EQ(h.modules[i].before_record, module_before[i]);
        EXPECT_EQ(h.records[module_before[i]].line, h.modules[i].line + 1);
    }
    EXPECT_EQ(h.records.back().line, 7 + lines.size());

    // A bad line anywhere is named by its record and line, as the first
    // one wrong.
    for (size_t index : {size_t(0), size_t(123456), lines.size() / 2, lines.size() - 5000,
                         lines.size() - 1}) {
        SCOPED_TRACE(index);
        size_t record = 0;
        for (size_t i = 0; i <= index; ++i)
            record += lines[i].compare(0, 7, "module ") != 0;
        history bad;
        std::string error;
        ASSERT_FALSE(parse_history(text_with(index, "x"), "h.txt", &bad, &error));
        EXPECT_EQ(error, "h.txt: record " + std::to_string(record) + " (line " +
                             std::to_string(8 + index) + "): not a record: 'x'");
        // Replaces the text before the first space, the record number, with the next one. The line
        // stays well formed and only the numbering is wrong. This needs `index` to be a record
        // line, which holds for the five chosen.
        std::string skipped = lines[index];
        skipped.replace(0, skipped.find(' '), std::to_string(record + 1));
        ASSERT_FALSE(parse_history(text_with(index, skipped), "h.txt", &bad, &error));
        EXPECT_EQ(error, "h.txt: record " + std::to_string(record) + " (line " +
                             std::to_string(8 + index) + "): record number " +
                             std::to_string(record + 1) + " where " + std::to_string(record) +
                             " should follow (records count from 1 with no gaps)");
    }
    // A history cut inside its last line is read up to the line before.
    EXPECT_FALSE(h.cut);
    std::string cut = text_with(SIZE_MAX, "");
    // Removes just the final newline. The last record's text is still complete, yet it must be
    // dropped, because without the newline the reader cannot tell that the line was finished. The
    // parse itself succeeds and sets `cut`.
    cut.pop_back();
    history partial = parsed(cut);
    EXPECT_TRUE(partial.cut);
    EXPECT_EQ(partial.records.size(), count - 1);
}

// The history of history_tests.cpp that follows every rule, for mutating.
const std::vector<std::string> every_kind = {
    "1 100 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
    "usage=184 at=0x401000,0x402000",
    "2 200 10 malloc_name size=10 label=\"two\" how=first_fit -> 0x100108 real=96 "
    "split=0x100000 id=1 usage=96",
    "3 300 10 malloc size=4000 how=first_fit -> 0x200050 real=4080 map=0x200000:4096 id=2 "
    "usage=4080",
    "4 400 10 free ptr=0x100050 -> ok free=0x100000",
    "5 500 10 malloc size=24 how=best_fit -> 0x100050 real=104 take=0x100000 id=3 usage=104",
    "6 600 10 free ptr=0x200050 -> ok free=0x200000 unmap=0x200000:4096",
    "7 700 10 realloc ptr=0x100108 size=200 how=first_fit -> 0x100108 resize=0x1000b8 "
    "usage=280",
    "8 800 10 posix_memalign align=64 size=100 how=first_fit -> 0x100280 real=328 "
    "split=0x1000b8 lead=0x100230 id=5 usage=184",
    "9 900 10 calloc count=3 size=10 how=worst_fit -> 0x100338 real=112 split=0x100230 id=6 "
    "usage=112",
    "10 1000 10 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused",
    "11 1100 10 aligned_alloc align=3 size=10 how=first_fit -> null errno=EINVAL",
    "12 1200 10 reuse size=104 how=first_fit -> 0x1002e8",
    "13 1400 10 malloc_usable_size ptr=0x100108 -> 200",
    "14 1600 11 realloc ptr=0x100050 size=5000 how=first_fit -> 0x102050 move=0x100000 "
    "real=5080 map=0x102000:8192 id=7 usage=5080",
    "15 1650 11 free ptr=0x100050 via=realloc -> ok free=0x100000",
    "16 1700 10 malloc size=10 how=none -> 0x104050 real=96 map=0x104000:4096 name=\"hoi\" "
    "id=8 usage=96",
    "17 1800 10 realloc ptr=0x104050 size=0 how=first_fit -> null free=0x104000 "
    "unmap=0x104000:4096",
    "18 1900 10 print_memory -> ok",
    "19 2000 10 free ptr=0x104050 -> abort misuse=\"not a block of this allocator\"",
};

// An empty snapshot and a module line, passed as `extra`, so that mutations can hit these kinds of
// lines too. next-id=0 agrees with the first id= in `every_kind`.
const std::string snapshot_lines = "snapshot next-id=0\nend-snapshot\n"
                                   "module base=0x400000 build-id=- path=\"/bin/x\"\n";

// Guards the seed of the mutation test below: if the unchanged history broke a rule, the count of
// broken histories there would say nothing about the mutations.
TEST(history_library, the_history_mutated_here_follows_every_rule) {
    history h = parsed(text_of(every_kind, snapshot_lines));
    check_outcome outcome = check_history(h);
    EXPECT_TRUE(outcome.ok) << outcome.report;
    EXPECT_EQ(outcome.checked, every_kind.size());
}

// One random change to a history: a byte changed, removed or doubled, a
// stretch cut out, a line doubled or moved, a number swapped for another,
// or the text cut short.
std::string mutate(std::string text, std::mt19937_64 &random) {
    // Mostly values at a border: 4095 and 4096 around the page size, the largest 64-bit number and
    // the one after it, a number far too long, and addresses that `every_kind` uses.
    static const char *const numbers[] = {"0", "1", "7", "8", "80", "4095", "4096",
                                          "18446744073709551615", "18446744073709551616",
                                          "0x0", "0x100000", "0x1000b8", "0xffffffffffffffff",
                                          "99999999999999999999999"};
    static const char bytes[] = " =\"\\x0123456789abcdef-:,>\n\t\x01\xff";
    // An earlier change may have emptied the text, and the remainder by its size below would then
    // divide by zero.
    if (text.empty())
        return text;
    size_t at = random() % text.size();
    // Nine values over seven outcomes: moving a line and swapping a number own two cases each and
    // so come up twice as often as the others.
    switch (random() % 9) {
    case 0:
        text[at] = bytes[random() % (sizeof bytes - 1)];
        break;
    case 1:
        text.erase(at, 1);
        break;
    case 2:
        text.insert(at, 1, text[at]);
        break;
    case 3:
        text.erase(at, random() % 40);
        break;
    case 4:
    case 5: {
        // When `at` is on a newline, rfind returns that same newline, so `start` is one past `end`
        // and the line comes out empty. Nothing is moved then.
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = text.find('\n', at);
        // A last line without its newline is left alone. For a text of one line, as the scanner
        // test passes in, these two cases therefore change nothing unless a newline was put in
        // before.
        if (end == std::string::npos)
            break;
        std::string line = text.substr(start, end + 1 - start);
        size_t to = random() % text.size();
        to = text.find('\n', to);
        // Half the time the original is removed, which makes this a move and not a doubling. If no
        // newline follows the chosen place, the line is then simply lost.
        if (random() % 2)
            text.erase(start, line.size());
        // `to` was found before the erase, and the text may since have become shorter. The size
        // check keeps insert within the text, where a position past the end would throw.
        if (to != std::string::npos && to < text.size())
            text.insert(to + 1, line);
        break;
    }
    case 6:
    case 7: {
        // The number (or address) around `at`.
        size_t start = at, end = at;
        auto part = [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x';
        };
        // Widens over hex digits and x, so 0x100050 is replaced whole from any place in it.
        // Letters a to f in words count too: the f of free can turn into a number. If nothing
        // around `at` qualifies, the range is empty and the number is inserted.
        while (start > 0 && part(text[start - 1]))
            --start;
        while (end < text.size() && part(text[end]))
            ++end;
        text.replace(start, end - start, numbers[random() % (sizeof numbers / sizeof *numbers)]);
        break;
    }
    default:
        // Cuts the text at `at`, which may be 0 and leave nothing.
        text.resize(at);
        break;
    }
    return text;
}

// The record scanner and the field parser read a line alike: both take it
// or both refuse it, and what they take is the same record. Version 2 lines
// beside version 1's: st=, asked=, the refused munmap, escapes.
struct versioned_line {
    int version;
    std::string line;
};

// Several of the version 2 lines carry number 9 with no records before them: both readers take one
// line at a time, and the rule that numbers follow on from 1 belongs to `parse_history`.
std::vector<versioned_line> scanned_lines() {
    std::vector<versioned_line> lines;
    for (const std::string &l : every_kind)
        lines.push_back({1, l});
    for (const std::string &l : documented)
        lines.push_back({1, l});
    const char *const version_2[] = {
        "1 5 10 malloc_name size=500 label=\"Test \\x22A\\x22\\x0a\" how=none asked=\"best-fit\" -> "
        "0x100050 real=584 searched=0 map=0x100000:4096 name=\"Test \\x22A\\x22\\x0a\" id=0 "
        "usage=584 st=4",
        "9 12 10 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096 st=4294967295",
        "9 12 10 munmap base=0x200000 len=4096 -> failed errno=EINVAL st=2",
        "9 12 10 memalign align=0x40 size=100 how=worst_fit -> 0x100280 real=328 "
        "take=0x1000b8 lead=0x100230 name=\"\" id=5 usage=184 at=0x1,0xffffffffffffffff",
        "9 18446744073709551 10 realloc ptr=0x100050 size=5000 how=first_fit -> 0x102050 "
        "move=0x100000 real=5080 searched=8 mmap-failed=8192 refused st=1",
        "9 12 10 free ptr=0x100050 -> abort misuse=\"not a block\\x5c\" st=3",
        "9 12 10 reallocarray ptr=0x0 count=2 size=8 how=x.y-z:1+2 -> null errno=ENOMEM",
        "9 12 10 valloc size=1 how=first_fit -> 0x1000 real=8 split=0x0 name=\"a b\" id=3 usage=8",
        "9 12 10 pvalloc size=1 how=best_fit -> 0x1000 real=8 split=0x0 id=3 usage=8",
        "9 12 10 exit -> ok",
    };
    for (const char *l : version_2)
        lines.push_back({2, l});
    return lines;
}

// Every field of the record, its decoded strings and its enumerations.
std::string everything_of(const record &r, int version) {
    std::string out = format_record(r, version);
    out += " | how " + std::to_string(static_cast<int>(r.how)) + " label " + quote(r.label) +
           " via " + std::to_string(r.via_realloc) + " frames";
    for (uint64_t f : r.frames)
        out += " " + std::to_string(f);
    for (const effect &e : r.effects)
        out += " [" + effect_text(e) + " " + std::to_string(e.value) + " " +
               std::to_string(e.length) + " " + quote(e.text) + "]";
    return out;
}

// The type is named in full because the string `header` above hides it. The version decides which
// fields and calls a line may use, and `frames` is the most addresses an at= list may hold.
map_view::history::header header_of(int version) {
    map_view::history::header h;
    h.version = version;
    h.frames = 4;
    h.page_size = 4096;
    return h;
}

TEST(history_scan, takes_each_well_formed_line_as_the_field_parser_reads_it) {
    // One record is used for all the lines, so `scan_record` must clear what the line before left
    // behind; a stale label or effect would show up against the fresh `fielded`.
    record scanned;
    for (const versioned_line &l : scanned_lines()) {
        map_view::history::header head = header_of(l.version);
        record fielded;
        std::string why;
        ASSERT_TRUE(parse_record_fields(l.line, head, &fielded, &why)) << why << ": " << l.line;
        ASSERT_TRUE(scan_record(l.line, head, &scanned)) << l.line;
        EXPECT_EQ(everything_of(scanned, l.version), everything_of(fielded, l.version));
    }
}

TEST(history_scan, refuses_the_lines_the_field_parser_refuses_and_reads_the_rest_alike) {
    const std::vector<versioned_line> lines = scanned_lines();
    // Cases mutation rarely makes: each breaks one rule the scanner checks.
    const char *const refused[] = {
        "1 5 10 malloc size=1 how=first_fit -> 0x1 st=1",                       // st= in version 1
        "1 5 10 munmap base=0x1 len=1 -> failed errno=EINVAL",                  // munmap in version 1
        "1 5 10 malloc size=1 size=2 how=first_fit -> 0x1",                     // twice
        "1 5 10 malloc how=first_fit -> 0x1",                                   // no size=
        "1 5 10 free ptr=0x1 -> ok at=0x1,0x2,0x3,0x4,0x5",                     // > frames
        "1 5 10 free ptr=0x1 -> ok at=0x1 free=0x1",                            // after at=
        "1 5 10 malloc size=1 how=first_fit -> null real=8 errno=ENOMEM",       // errno not first
        "1 5 10 malloc size=1 how=first_fit -> 0x1 searched=1",                 // not before
        "1 5 10 malloc size=1 how=first_fit -> 0x1 refused=1",
        "1 5 10 malloc size=1 how=first_fit -> 0x1 real=1 ",
        "1 5 10 malloc size=1 how=first_fit -> 0x1 name=\"a\"b",
        "1 5 10 malloc size=1 how=first_fit -> 0x1 name=\"\\x4\"",
        "1 5 10 malloc size=1 how=first_fit -> 0x00000000000000001",
        "1 5 10 malloc size=000000000000000000001 how=first_fit -> 0x1",
        "1 5 10 malloc size=18446744073709551616 how=first_fit -> 0x1",
        "1 5 10 free ptr=0x1 via=reallocs -> ok",
        "1 5 10 free ptr=0x1 ->",
        "1 5 10 free ptr=0x1 -> 7",
        "1 5 10 malloc_usable_size ptr=0x1 -> ok",
        // Bytes next to digits that a word at a time could take for digits.
        "1 5 10 free ptr=0x100050g -> ok free=0x100000",
        "1 5 10 free ptr=0x10005G -> ok free=0x100000",
        "1 5 10 free ptr=0x1000500010005000a -> ok free=0x100000",
        "1 5 10 malloc size=1\xb9\xb9 how=first_fit -> 0x1 real=88",
        "1 5 10 malloc size=12/ how=first_fit -> 0x1 real=88",
        "1 5 10 free ptr=0x10` -> ok free=0x100000",
    };
    // All of these are read under version 1 with four frames. Both readers must refuse each line;
    // one that took it would let a history through that the other calls wrong.
    for (const char *l : refused) {
        record r;
        std::string why;
        EXPECT_FALSE(parse_record_fields(l, header_of(1), &r, &why)) << l;
        EXPECT_FALSE(scan_record(l, header_of(1), &r)) << l;
    }
    record r;
    std::string why;
    // Microseconds that overflow as nanoseconds.
    const char *too_late = "1 18446744073709552 10 exit -> ok";
    EXPECT_FALSE(parse_record_fields(too_late, header_of(2), &r, &why));
    EXPECT_FALSE(scan_record(too_late, header_of(2), &r));

    // The fixed seed gives the same 40000 lines on each run, so the two counts at the end are
    // stable as well.
    std::mt19937_64 random(20261224);
    record scanned;
    size_t taken = 0, declined = 0;
    for (int i = 0; i < 40000; ++i) {
        const versioned_line &l = lines[random() % lines.size()];
        std::string text = l.line;
        for (uint64_t n = 1 + random() % 2; n; --n)
            text = mutate(text, random);
        // Mutation can put a newline in, and both readers expect a single line. With no newline,
        // find returns npos and the whole text is kept.
        text = text.substr(0, text.find('\n'));
        map_view::history::header head = header_of(l.version);
        record fielded;
        std::string why;
        bool by_fields = parse_record_fields(text, head, &fielded, &why);
        bool by_scan = scan_record(text, head, &scanned);
        // The verdicts must agree in both directions. What the readers leave in a refused record
        // is not compared.
        ASSERT_EQ(by_scan, by_fields) << text << (by_fields ? "" : ": " + why);
        if (by_scan) {
            ASSERT_EQ(everything_of(scanned, l.version), everything_of(fielded, l.version)) << text;
        }
        ++(by_scan ? taken : declined);
    }
    // Without these floors the test could pass while nearly all lines fell on one side, and the
    // agreement would then prove little.
    EXPECT_GT(taken, 5000u);
    EXPECT_GT(declined, 5000u);
}

// Puts each mutated history through parser, replay, snapshot and check. A refusal is a fine
// outcome at any stage, but it must come as a one-line message; a crash or an empty report is a
// failure.
TEST(history_library, mutated_histories_are_read_or_refused_in_one_line) {
    const std::string seed = text_of(every_kind, snapshot_lines);
    std::mt19937_64 random(20261222);
    size_t read = 0, refused = 0, broken = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string text = seed;
        for (uint64_t n = 1 + random() % 3; n; --n)
            text = mutate(text, random);
        history h;
        std::string error;
        if (!parse_history(text, "m.txt", &h, &error)) {
            ++refused;
            // The first seven characters must be the given file name, a colon and a space, so the
            // user sees which file was refused.
            ASSERT_EQ(error.compare(0, 7, "m.txt: "), 0) << error;
            ASSERT_EQ(error.find('\n'), std::string::npos) << error;
            continue;
        }
        ++read;
        // The result is dropped: the point is that any record the parser accepts can be written
        // out.
        for (const record &r : h.records)
            (void)format_record(r);
        // The page size comes from the parsed header and not a fixed 4096, because the mutation
        // may have changed it.
        replay_state state(h.head.page_size);
        if (!replay_history(h, h.records.size(), &state, &error)) {
            ASSERT_EQ(error.find('\n'), std::string::npos) << error;
        } else {
            (void)state.print_memory();
            (void)state.to_memory_map();
            std::string again;
            replay_state resumed(h.head.page_size);
            // A state reached by replay must give a snapshot that `reset` accepts and that prints
            // the same map, however odd the history was.
            ASSERT_TRUE(resumed.reset(state.to_snapshot(), &again)) << again;
            ASSERT_EQ(resumed.print_memory(), state.print_memory());
        }
        // Runs even when the replay failed, since the check has to explain a broken history. Its
        // report must have text for good and bad outcomes alike.
        check_outcome outcome = check_history(h);
        broken += !outcome.ok;
        ASSERT_FALSE(outcome.report.empty());
    }
    // The mutations reach past the parser, into replay and check.
    EXPECT_GT(read, 300u);
    // With the floor on `read`, this shows that the mutations land on both sides of the parser;
    // the floor on `broken` shows that many accepted histories still fail the check.
    EXPECT_GT(refused, 300u);
    EXPECT_GT(broken, 100u);
}

} // namespace
