// Runs the scenario program in a child process and checks the maps, values
// and trace lines it printed.

#include "child.h"
#include "memory_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes from a block's start to the pointer handed to the caller. A block's usage includes them: a
// 10-byte request rounds up to 16 and is shown with usage 96.
const size_t header = 80;
// The complete map text of an empty list, and the first line of the text rebuilt in
// LinesHaveTheirExactShape.
const char title_line[] = "-- Current Memory State --\n";

// Holds what one child run printed. A label is present in `maps` only if its section parsed to
// exactly one map, so tests read it through map_of, which reports a missing one.
struct scenario_run {
    child_result child;
    std::map<std::string, std::string> sections; // raw text after "== label"
    std::map<std::string, memory_map> maps;
    // Keyed by the word after "value "; the text after the next blank is kept whole, so a value
    // may itself contain blanks.
    std::map<std::string, std::string> values;
};

// Runs one scenario with neither allocator variable set unless `env` sets
// it, and checks what holds for every run: a clean exit, well-formed maps
// that meet the invariants, and an empty list when main started.
scenario_run run_scenario(const std::vector<std::string> &args,
                          std::vector<std::pair<std::string, std::string>> env = {},
                          bool stderr_on_terminal = false) {
    child_options options;
    // A setting inherited from the shell that runs the tests would otherwise change which blocks
    // are chosen or how they are filled, and with that the expected maps.
    options.unset_env = {"ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE"};
    options.set_env = std::move(env);
    options.stderr_on_terminal = stderr_on_terminal;
    // A scenario that hangs becomes a failure through `timed_out` instead of stalling the whole
    // suite.
    options.timeout_seconds = 10;
    std::vector<std::string> argv = {SCENARIO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());

    scenario_run run;
    run.child = run_child(argv, options);
    // These are EXPECT, not ASSERT, because GoogleTest's fatal assertions need a function
    // returning void. Parsing therefore goes on after a bad exit, and the output that did arrive
    // is still examined.
    EXPECT_FALSE(run.child.timed_out);
    EXPECT_EQ(run.child.signal, 0);
    // Shows at most the last 2000 bytes of standard error: with 5000 bytes the message starts at
    // byte 3000, and shorter output is shown from byte 0.
    EXPECT_EQ(run.child.exit_code, 0) << run.child.err.substr(
        run.child.err.size() > 2000 ? run.child.err.size() - 2000 : 0);

    std::istringstream lines(run.child.out);
    std::string line, label;
    // `label` is the state of this loop: while it is set, lines belong to that section, and while
    // it is empty only a new label or a value line is accepted.
    while (std::getline(lines, line)) {
        if (line.rfind("== ", 0) == 0) {
            label = line.substr(3);
            EXPECT_EQ(run.sections.count(label), 0u) << "label twice: " << label;
            // Creates the entry even if no line follows, so an empty section still reaches the
            // parsing loop below. A repeated label fails above and then appends to the earlier
            // text.
            run.sections[label];
        } else if (line.rfind("value ", 0) == 0) {
            // The search starts behind "value ". For "value p0 0x1000" the blank is at 8, the key
            // is the 2 characters from 6 and the value starts at 9. Without a blank, substr clamps
            // the huge count to the end of the line and the value is empty.
            size_t blank = line.find(' ', 6);
            run.values[line.substr(6, blank - 6)] =
                blank == std::string::npos ? "" : line.substr(blank + 1);
            // A value line ends the current section, so map lines after it need a new "== " line
            // or they count as stray.
            label.clear();
        } else if (!label.empty()) {
            // getline drops the newline; it is put back because tests compare this text byte for
            // byte.
            run.sections[label] += line + "\n";
        } else {
            ADD_FAILURE() << "stray output line: " << line;
        }
    }
    for (const auto &[name, text] : run.sections) {
        std::string error;
        std::vector<memory_map> maps = parse_maps(text, &error);
        EXPECT_EQ(error, "") << "in map " << name;
        // The section is then left out of `maps`, so a test that asks for it fails a second time
        // in map_of.
        if (maps.size() != 1) {
            ADD_FAILURE() << "section " << name << " holds " << maps.size() << " maps";
            continue;
        }
        EXPECT_EQ(check_invariants(maps[0]), "") << "in map " << name;
        run.maps[name] = maps[0];
    }
    // operator[] yields an empty string when the label is missing, so a run that never printed
    // "start" fails here too.
    EXPECT_EQ(run.sections["start"], title_line)
        << "something allocated before main";
    return run;
}

// Returns a reference into `run`, which must outlive it. An unknown label records a failure and
// yields a shared empty map, so callers check the region count with ASSERT before they index.
const memory_map &map_of(const scenario_run &run, const std::string &label) {
    static const memory_map none;
    auto found = run.maps.find(label);
    if (found == run.maps.end()) {
        ADD_FAILURE() << "no map labelled " << label;
        return none;
    }
    return found->second;
}

// An empty result is ambiguous, since a value may be printed empty; only a missing key records a
// failure.
std::string value_of(const scenario_run &run, const std::string &key) {
    auto found = run.values.find(key);
    if (found == run.values.end()) {
        ADD_FAILURE() << "no value " << key;
        return "";
    }
    return found->second;
}

// A printed pointer; "(nil)" is 0.
uintptr_t pointer_of(const scenario_run &run, const std::string &key) {
    std::string text = value_of(run, key);
    if (text == "(nil)")
        return 0;
    // The failure is not fatal. Text without the prefix is still converted, and an empty string
    // from a missing key ends up as 0.
    EXPECT_EQ(text.rfind("0x", 0), 0u) << key << " = " << text;
    return static_cast<uintptr_t>(std::strtoull(text.c_str(), nullptr, 16));
}

// `byte` is the two hex digits of one byte, and `count` counts bytes, not characters:
// hex_run("aa", 3) is "aaaaaa".
std::string hex_run(const char *byte, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += byte;
    return text;
}

// Describes one block by its distance from the region's start, since addresses differ between
// runs. `size` is all the space the block covers, `usage` the header plus the rounded request, or
// 0 for a free block. Usable bytes are not listed because expect_blocks derives them.
struct expected_block {
    size_t offset;
    long id;
    size_t size, usage;
    std::string name;
};

// The ASSERT leaves only this helper, not the calling test. A caller that indexes blocks or
// regions afterwards has to make its own size check.
void expect_blocks(const map_region &region, const std::vector<expected_block> &expected) {
    ASSERT_EQ(region.blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        const map_block &block = region.blocks[i];
        EXPECT_EQ(block.start - region.start, expected[i].offset);
        EXPECT_EQ(block.id, expected[i].id);
        EXPECT_EQ(block.size, expected[i].size);
        EXPECT_EQ(block.usage, expected[i].usage);
        // A free block has usage 0, and subtracting the header from that would wrap around in
        // size_t, so its usable size is expected to be 0. A usage of 96 gives 16.
        EXPECT_EQ(block.usable, expected[i].usage ? expected[i].usage - header : 0);
        EXPECT_EQ(block.name, expected[i].name);
    }
}

// Keeps list order, so comparing two results from the same run shows both which regions remain and
// how they are linked.
std::vector<uintptr_t> region_starts(const memory_map &map) {
    std::vector<uintptr_t> starts;
    for (const map_region &region : map.regions)
        starts.push_back(region.start);
    return starts;
}

// ---------------------------------------------------------------- allocation

TEST(AllocationPath, ThreeRequestsOf4000BytesMapThreeOnePageRegionsInOrder) {
    // 4000 + 80 = 4080 leaves 16 bytes of a page, too few for another header, so no request can
    // share a region. The block still covers all 4096 bytes, and ids count up from 0 across
    // regions.
    scenario_run run = run_scenario({"three_pages"});
    const memory_map &map = map_of(run, "three");
    ASSERT_EQ(map.regions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        const map_region &region = map.regions[i];
        EXPECT_EQ(region.length, 4096u);
        expect_blocks(region, {{0, static_cast<long>(i), 4096, 4080, ""}});
        EXPECT_EQ(pointer_of(run, "p" + std::to_string(i)), region.start + header);
    }
}

TEST(AllocationPath, A4016ByteRequestFillsOnePageAnd4017BytesTakeTwo) {
    // 4016 + 80 is exactly 4096. 4017 rounds up to 4024, and 4024 + 80 = 4104 no longer fits one
    // page, so two are mapped and the block covers all 8192 bytes.
    scenario_run run = run_scenario({"page_edges"});
    const memory_map &map = map_of(run, "edges");
    ASSERT_EQ(map.regions.size(), 2u);
    EXPECT_EQ(map.regions[0].length, 4096u);
    expect_blocks(map.regions[0], {{0, 0, 4096, 4096, ""}});
    EXPECT_EQ(map.regions[1].length, 8192u);
    expect_blocks(map.regions[1], {{0, 1, 8192, 4104, ""}});
}

TEST(AllocationPath, SmallRequestsRoundUpToEightAndSplitOneRegion) {
    scenario_run run = run_scenario({"small_sizes"});
    const memory_map &map = map_of(run, "small");
    // Each split cuts the block before it down to its usage, and the last block keeps the rest: 80
    // + 80 + 88 + 88 = 336, and 4096 - 336 = 3760.
    ASSERT_EQ(map.regions.size(), 1u);
    // malloc(0), malloc(0), malloc(1), malloc(8), malloc(9)
    expect_blocks(map.regions[0], {{0, 0, 80, 80, ""},
                                   {80, 1, 80, 80, ""},
                                   {160, 2, 88, 88, ""},
                                   {248, 3, 88, 88, ""},
                                   {336, 4, 3760, 96, ""}});
    for (size_t i = 0; i < map.regions[0].blocks.size(); ++i)
        EXPECT_EQ(pointer_of(run, "p" + std::to_string(i)),
                  map.regions[0].blocks[i].start + header);
    // A zero-byte request still gets a header of its own, which is what keeps the two pointers
    // apart, here by 80 bytes.
    EXPECT_NE(pointer_of(run, "p0"), pointer_of(run, "p1"));
}

// ------------------------------------------------------------------- reuse

TEST(Reuse, SixRequestsShareARegionAndTenBytesTakeTheFreedSecondBlockWhole) {
    scenario_run run = run_scenario({"six_blocks"});
    // 184 is the header plus 104 rounded bytes, 96 the header plus 16. The first five blocks end
    // at 832, which leaves 4096 - 832 = 3264 for the last.
    const memory_map &six = map_of(run, "six");
    ASSERT_EQ(six.regions.size(), 1u);
    expect_blocks(six.regions[0], {{0, 0, 184, 184, ""},
                                   {184, 1, 184, 184, ""},
                                   {368, 2, 184, 184, ""},
                                   {552, 3, 96, 96, ""},
                                   {648, 4, 184, 184, ""},
                                   {832, 5, 3264, 184, ""}});

    // Freed blocks keep their size and id and are not merged.
    const memory_map &freed = map_of(run, "freed");
    ASSERT_EQ(freed.regions.size(), 1u);
    expect_blocks(freed.regions[0], {{0, 0, 184, 184, ""},
                                     {184, 1, 184, 0, ""},
                                     {368, 2, 184, 184, ""},
                                     {552, 3, 96, 0, ""},
                                     {648, 4, 184, 184, ""},
                                     {832, 5, 3264, 184, ""}});

    // Ten bytes need 96 of the freed 184. The remaining 88 stay inside the block, so its size is
    // unchanged and only usage drops. It gets the next unused id, 6, in place of its old 1.
    const memory_map &reused = map_of(run, "reused");
    ASSERT_EQ(reused.regions.size(), 1u);
    expect_blocks(reused.regions[0], {{0, 0, 184, 184, ""},
                                      {184, 6, 184, 96, ""},
                                      {368, 2, 184, 184, ""},
                                      {552, 3, 96, 0, ""},
                                      {648, 4, 184, 184, ""},
                                      {832, 5, 3264, 184, ""}});
    EXPECT_EQ(pointer_of(run, "ten"), pointer_of(run, "second"));

    // Another 10 bytes (real size 96): the tail of 88 left at 184 is too
    // small, and the free 96-byte block at 552 fits exactly, which is not
    // enough; the last block's tail is split.
    const memory_map &again = map_of(run, "again");
    ASSERT_EQ(again.regions.size(), 1u);
    expect_blocks(again.regions[0], {{0, 0, 184, 184, ""},
                                     {184, 6, 184, 96, ""},
                                     {368, 2, 184, 184, ""},
                                     {552, 3, 96, 0, ""},
                                     {648, 4, 184, 184, ""},
                                     {832, 5, 184, 184, ""},
                                     {1016, 7, 3080, 96, ""}});
}

// One setting of ALLOCATOR_ALGORITHM with the region expected to serve the probe. A null `value`
// leaves the variable unset, while "" sets it to an empty string, and the two have different
// outcomes.
struct algorithm_case {
    const char *label;
    const char *value; // null: ALLOCATOR_ALGORITHM unset
    int region;        // region whose free tail serves the probe; -1: none
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite, so settings such as "first_fit " carry a separate label.
template <typename Case> std::string case_label(const testing::TestParamInfo<Case> &info) {
    return info.param.label;
}

class Algorithm : public testing::TestWithParam<algorithm_case> {};

// Free tails in list order: 376 (equal to the probe's real size, so never
// chosen), 1000, 504, 2000, 504, 2000.
TEST_P(Algorithm, PicksTheBlockItsStrategyNames) {
    const algorithm_case &c = GetParam();
    std::vector<std::pair<std::string, std::string>> env;
    if (c.value)
        env.emplace_back("ALLOCATOR_ALGORITHM", c.value);
    scenario_run run = run_scenario({"algorithm"}, env);
    EXPECT_EQ(pointer_of(run, "reuse_empty"), 0u);

    // Bytes in use in each 4096-byte region; the free tail is the rest, for instance 4096 - 3096 =
    // 1000. The repeated 504 and 2000 show how ties are settled: best fit takes region 2 and worst
    // fit region 3, the earlier of each pair.
    const size_t used[] = {3720, 3096, 3592, 2096, 3592, 2096};
    const memory_map &setup = map_of(run, "setup");
    ASSERT_EQ(setup.regions.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        expect_blocks(setup.regions[i], {{0, static_cast<long>(i), 4096, used[i], ""}});

    const memory_map &probe = map_of(run, "probe");
    // With no block chosen, the probe gets a newly mapped region at the end of the list; otherwise
    // the count stays at six.
    ASSERT_EQ(probe.regions.size(), c.region < 0 ? 7u : 6u);
    EXPECT_EQ(region_starts(probe).front(), region_starts(setup).front());
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        // The serving region is skipped because its block has been split; it is compared further
        // down.
        if (static_cast<int>(i) != c.region)
            expect_blocks(probe.regions[i], {{0, static_cast<long>(i), 4096, used[i], ""}});
    }
    if (c.region < 0) {
        EXPECT_EQ(pointer_of(run, "chosen"), 0u);
        expect_blocks(probe.regions[6], {{0, 6, 4096, 376, ""}});
        EXPECT_EQ(pointer_of(run, "probe"), probe.regions[6].start + header);
    } else {
        // The index is valid because the ASSERT above has established six regions and the region
        // numbers in the table stay below that.
        const map_region &region = probe.regions[static_cast<size_t>(c.region)];
        size_t first = used[c.region];
        // The old block shrinks to its usage and the probe takes the whole tail. For region 1 that
        // is 3096 bytes, then a block of 1000 with usage 376.
        expect_blocks(region, {{0, c.region, first, first, ""},
                               {first, 6, 4096 - first, 376, ""}});
        // "chosen" is the address of the block that owns the tail, header included, whereas
        // "probe" is a caller's pointer: for region 1, start + 3096 + 80.
        EXPECT_EQ(pointer_of(run, "chosen"), region.start);
        EXPECT_EQ(pointer_of(run, "probe"), region.start + first + header);
    }
}

// Names must match exactly. An unset variable acts as first fit, but a set value in capitals, with
// a trailing blank or empty selects no strategy, so nothing is reused.
INSTANTIATE_TEST_SUITE_P(
    Strategies, Algorithm,
    testing::Values(algorithm_case{"unset", nullptr, 1},
                    algorithm_case{"first_fit", "first_fit", 1},
                    algorithm_case{"best_fit", "best_fit", 2},
                    algorithm_case{"worst_fit", "worst_fit", 3},
                    algorithm_case{"capitals", "FIRST_FIT", -1},
                    algorithm_case{"trailing_blank", "first_fit ", -1},
                    algorithm_case{"empty", "", -1},
                    algorithm_case{"nonsense", "nonsense", -1},
                    algorithm_case{"best_fit_trailing_blank", "best_fit ", -1}),
    case_label<algorithm_case>);

// ----------------------------------------------------------------- release

class ReleaseOrder : public testing::TestWithParam<std::string> {};

// Blocks 2 and 4 of six are free; the other four go in the given order.
TEST_P(ReleaseOrder, RegionIsUnmappedOnTheFourthReleaseAndNotBefore) {
    // Each digit is a block number counted from 1, while the ids in the map count from 0.
    const std::string order = GetParam();
    scenario_run run = run_scenario({"release_four", order});
    const size_t sizes[] = {184, 184, 184, 96, 184, 3264};
    const size_t usages[] = {184, 184, 184, 96, 184, 184};
    // The scenario has freed these two before the first recorded release, so the four digits of
    // the order complete the set 1 to 6.
    std::set<int> released = {2, 4};
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE("release " + std::to_string(k));
        // Turns the digit into a number. With "3615", k = 1 adds 3, giving {2, 3, 4}.
        released.insert(order[k - 1] - '0');
        const memory_map &map = map_of(run, "release " + std::to_string(k));
        std::string mapped = value_of(run, "mapped_" + std::to_string(k));
        // All six blocks are now free, so the region must have left the list and its address must
        // no longer be mapped.
        if (k == 4) {
            EXPECT_TRUE(map.regions.empty());
            EXPECT_EQ(mapped, "no");
            continue;
        }
        EXPECT_EQ(mapped, "yes");
        ASSERT_EQ(map.regions.size(), 1u);
        // Rebuilds the map expected at this step: offsets and sizes never change, because freed
        // neighbours are not merged, and only usage drops to 0. After the first release of "1356",
        // blocks 1, 2 and 4 show 0.
        std::vector<expected_block> expected;
        size_t offset = 0;
        for (int b = 1; b <= 6; ++b) {
            expected.push_back({offset, b - 1, sizes[b - 1],
                                released.count(b) ? 0 : usages[b - 1], ""});
            offset += sizes[b - 1];
        }
        expect_blocks(map.regions[0], expected);
    }
}

// Across these orders each of the blocks 1, 3, 5 and 6 is once the last to go, so unmapping cannot
// depend on which block completes the region.
INSTANTIATE_TEST_SUITE_P(Orders, ReleaseOrder,
                         testing::Values("1356", "6531", "3615", "5163"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return "order_" + info.param;
                         });

TEST(Release, RegionsAtTheMiddleTailAndHeadOfTheListAreUnlinked) {
    scenario_run run = run_scenario({"release_positions"});
    const memory_map &four = map_of(run, "four");
    ASSERT_EQ(four.regions.size(), 4u);
    // Taken before anything is released; the later steps name the surviving regions by these
    // addresses.
    std::vector<uintptr_t> start = region_starts(four);
    expect_blocks(four.regions[1], {{0, 1, 2080, 2080, ""}, {2080, 2, 2016, 1080, ""}});

    // One of the middle region's two blocks: the region stays, block free.
    const memory_map &half = map_of(run, "middle half");
    ASSERT_EQ(half.regions.size(), 4u);
    expect_blocks(half.regions[1], {{0, 1, 2080, 0, ""}, {2080, 2, 2016, 1080, ""}});
    EXPECT_EQ(value_of(run, "mapped_middle_half"), "yes");

    // Regions expected after each step, in list order. Dropping the middle, then the tail, then
    // the head exercises a different link each time, and the final step empties the list.
    const std::vector<std::pair<std::string, std::vector<uintptr_t>>> steps = {
        {"middle", {start[0], start[2], start[3]}},
        {"tail", {start[0], start[2]}},
        {"head", {start[2]}},
        {"last", {}},
    };
    for (const auto &[label, remaining] : steps) {
        SCOPED_TRACE(label);
        EXPECT_EQ(region_starts(map_of(run, label)), remaining);
        EXPECT_EQ(value_of(run, "mapped_" + label), "no");
    }
    // The survivor is the third region. Its block has id 3 because the second region used ids 1
    // and 2.
    const memory_map &head = map_of(run, "head");
    ASSERT_EQ(head.regions.size(), 1u);
    expect_blocks(head.regions[0], {{0, 3, 4096, 4080, ""}});
}

// -------------------------------------------------------------- memory map

TEST(MemoryMap, AnEmptyListPrintsTheTitleAlone) {
    // run_scenario stops at the first "value " line of a section, so "last" holds just the map
    // text and can be compared whole.
    scenario_run run = run_scenario({"release_positions"});
    EXPECT_EQ(run.sections["start"], title_line);
    EXPECT_EQ(run.sections["last"], title_line);
}

// Puts the parsed numbers back into fixed formats and compares the result with the raw section, so
// a change in spacing, field order or number format fails. The name is written as '' because no
// block in this scenario has a label.
TEST(MemoryMap, LinesHaveTheirExactShape) {
    scenario_run run = run_scenario({"six_blocks"});
    const memory_map &freed = map_of(run, "freed");
    ASSERT_EQ(freed.regions.size(), 1u);
    const map_region &region = freed.regions[0];
    char expected[256];
    std::string text = title_line;
    snprintf(expected, sizeof expected, "[REGION] %p-%p 4096\n",
             reinterpret_cast<void *>(region.start),
             reinterpret_cast<void *>(region.end));
    text += expected;
    for (const map_block &block : region.blocks) {
        snprintf(expected, sizeof expected, "[BLOCK]  %p-%p (%ld) '' %zu %zu %zu\n",
                 reinterpret_cast<void *>(block.start),
                 reinterpret_cast<void *>(block.end), block.id, block.size,
                 block.usage, block.usable);
        text += expected;
    }
    EXPECT_EQ(run.sections["freed"], text);
}

// ---------------------------------------------------------------- contents

struct scribble_case {
    const char *label;
    const char *value; // null: ALLOCATOR_SCRIBBLE unset
    bool scribbles;
};

class Scribble : public testing::TestWithParam<scribble_case> {};

// The empty list for the unset case leaves run_scenario's removal of the variable in force; ""
// still adds an entry and so sets the variable.
std::vector<std::pair<std::string, std::string>> scribble_env(const scribble_case &c) {
    if (!c.value)
        return {};
    return {{"ALLOCATOR_SCRIBBLE", c.value}};
}

// A fresh block of 10 bytes, a freed 1000-byte block of 0x5c taken whole for
// 100 bytes, and 16 bytes split off behind those 100.
TEST_P(Scribble, FillsExactlyTheRoundedSizeOfEveryPlacedBlock) {
    const scribble_case &c = GetParam();
    scenario_run run = run_scenario({"scribble"}, scribble_env(c));
    // 10 bytes round up to 16 and 100 to 104, and the fill covers the rounded size. The bytes just
    // beyond, 8 in each of the first two dumps, must keep their old content: zeros in a fresh
    // mapping, 5c in the reused block.
    if (c.scribbles) {
        EXPECT_EQ(value_of(run, "fresh"), hex_run("aa", 16) + hex_run("00", 8));
        EXPECT_EQ(value_of(run, "reused_bytes"), hex_run("aa", 104) + hex_run("5c", 8));
        EXPECT_EQ(value_of(run, "split_bytes"), hex_run("aa", 16));
    } else {
        EXPECT_EQ(value_of(run, "fresh"), hex_run("00", 24));
        EXPECT_EQ(value_of(run, "reused_bytes"), hex_run("5c", 112));
        EXPECT_EQ(value_of(run, "split_bytes"), hex_run("5c", 16));
    }
    EXPECT_EQ(pointer_of(run, "reused"), pointer_of(run, "old"));
    // The reused block covers 80 + 104 = 184 bytes, so the split block's data lies 184 behind the
    // old data, with its header in the 80 bytes before that.
    EXPECT_EQ(pointer_of(run, "split"), pointer_of(run, "old") + 184);
    // The split block's header lies over the old 0x5c bytes; its name is
    // still empty.
    const memory_map &map = map_of(run, "scribble");
    ASSERT_EQ(map.regions.size(), 1u);
    expect_blocks(map.regions[0], {{0, 0, 96, 96, ""},
                                   {96, 2, 184, 184, ""},
                                   {280, 3, 3816, 96, ""}});
}

// Being set is what turns the fill on, whatever the value, so the empty string scribbles, unlike
// an empty ALLOCATOR_ALGORITHM, which selects nothing.
INSTANTIATE_TEST_SUITE_P(Settings, Scribble,
                         testing::Values(scribble_case{"unset", nullptr, false},
                                         scribble_case{"set", "1", true},
                                         scribble_case{"empty", "", true}),
                         case_label<scribble_case>);

// realloc(10 → 40) in place, in a fresh region: 16 old bytes of 0x11, then
// the 24 new ones, then the untouched zeros of the free tail.
TEST_P(Scribble, MarksTheBytesABlockGrowsByInPlace) {
    const scribble_case &c = GetParam();
    scenario_run run = run_scenario({"realloc_growth"}, scribble_env(c));
    EXPECT_EQ(pointer_of(run, "grown"), pointer_of(run, "block"));
    EXPECT_EQ(value_of(run, "grown_bytes"),
              hex_run("11", 16) + hex_run(c.scribbles ? "aa" : "00", 24) + hex_run("00", 8));
    const memory_map &map = map_of(run, "realloc_growth");
    ASSERT_EQ(map.regions.size(), 1u);
    // Growing changes only the usage, from 16 + 80 = 96 to 40 + 80 = 120; the id stays 0 since no
    // new block was placed.
    expect_blocks(map.regions[0], {{0, 0, 4096, 120, ""}});
}

class Calloc : public testing::TestWithParam<scribble_case> {};

// calloc(3, 5) takes a freed block of 0x5c whole and zeroes 15 bytes only.
TEST_P(Calloc, ZeroesExactlyTheByteCount) {
    const scribble_case &c = GetParam();
    scenario_run run = run_scenario({"calloc"}, scribble_env(c));
    EXPECT_EQ(pointer_of(run, "cleared"), pointer_of(run, "dirty"));
    // 15 bytes round up to 16, so the last byte is padding that calloc does not clear. It shows
    // the fill when scribbling and the old content otherwise. The zeros before it must be written
    // after the fill, or it would overwrite them.
    EXPECT_EQ(value_of(run, "cleared_bytes"),
              hex_run("00", 15) + (c.scribbles ? "aa" : "5c"));
    // A zero count and a zero size each get a block with nothing but a header, usage 80, so both
    // pointers are non-null and distinct.
    uintptr_t zero_count = pointer_of(run, "zero_count");
    uintptr_t zero_size = pointer_of(run, "zero_size");
    EXPECT_NE(zero_count, 0u);
    EXPECT_NE(zero_size, 0u);
    EXPECT_NE(zero_count, zero_size);
    const memory_map &map = map_of(run, "calloc");
    ASSERT_EQ(map.regions.size(), 1u);
    expect_blocks(map.regions[0], {{0, 0, 88, 88, ""},
                                   {88, 2, 96, 96, ""},
                                   {184, 3, 80, 80, ""},
                                   {264, 4, 3832, 80, ""}});
}

INSTANTIATE_TEST_SUITE_P(Settings, Calloc,
                         testing::Values(scribble_case{"unset", nullptr, false},
                                         scribble_case{"set", "1", true}),
                         case_label<scribble_case>);

// ------------------------------------------------------------------- trace

struct log_line {
    std::string file;
    int line;
    std::string function, message;
};

// Splits standard error into log lines of the one shape the mode allows.
std::vector<log_line> parse_log(const std::string &err, bool terminal) {
    // Both patterns capture file, line, function and message as groups 1 to 4, so one piece of
    // code reads either. The file part excludes the escape character, so a coloured line cannot
    // match the plain pattern.
    static const std::regex plain(R"(([^:\x1b]*allocator\.cpp):([0-9]+):(\w+)\(\): (.*))");
    static const std::regex coloured("\x1b\\[0;31m([^:\x1b]*allocator\\.cpp)\x1b\\[0m:"
                                     "([0-9]+):\x1b\\[1;34m(\\w+)\\(\\)\x1b\\[0m: (.*)");
    std::vector<log_line> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // regex_match has to cover the entire line, so extra text in front of the path is rejected
        // unless it can be part of the path itself.
        if (!std::regex_match(line, m, terminal ? coloured : plain)) {
            ADD_FAILURE() << "not a log line: " << testing::PrintToString(line);
            continue;
        }
        lines.push_back({m[1], std::stoi(m[2]), m[3], m[4]});
    }
    // getline also returns a last line that lacks its newline, so the missing terminator has to be
    // tested separately.
    EXPECT_TRUE(err.empty() || err.back() == '\n');
    return lines;
}

// Formats with %p, so that an address read back from a value line takes the form it has in the
// allocator's messages.
std::string pointer_text(uintptr_t value) {
    char text[32];
    snprintf(text, sizeof text, "%p", reinterpret_cast<void *>(value));
    return text;
}

// Each expected pair is function and message. The path depends on how the allocator was built, so
// lines are only required to agree with the first one.
void expect_messages(const std::vector<log_line> &lines,
                     const std::vector<std::pair<std::string, std::string>> &expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].function, expected[i].first) << "line " << i;
        EXPECT_EQ(lines[i].message, expected[i].second) << "line " << i;
        EXPECT_EQ(lines[i].file, lines[0].file) << "line " << i;
    }
}

// The parameter says whether the child's standard error is a terminal, which decides whether the
// lines are coloured.
class Trace : public testing::TestWithParam<bool> {};

TEST_P(Trace, ReleasesAndLabelledRequestsLogTheirLines) {
    bool terminal = GetParam();
    scenario_run run = run_scenario({"trace"}, {}, terminal);
    // Both sides are booleans: an escape character must be present exactly when the output goes to
    // a terminal.
    EXPECT_EQ(run.child.err.find('\x1b') == std::string::npos, !terminal);
    std::vector<log_line> lines = parse_log(run.child.err, terminal);
    // free(NULL) and realloc(NULL, 0) write nothing.
    expect_messages(lines,
                    {{"free", "FREE request at " + pointer_text(pointer_of(run, "first"))},
                     {"free", "Freeing block:, region size: 4096"},
                     {"free", "FREE request at " + pointer_text(pointer_of(run, "big"))},
                     {"free", "Freeing block:, region size: 8192"},
                     {"malloc_name", "Allocation request with size = 40"},
                     {"free", "FREE request at " + pointer_text(pointer_of(run, "traced"))},
                     {"free", "Freeing block:traced, region size: 4096"}});
    ASSERT_EQ(lines.size(), 7u);
    // Each message comes from its own statement, the same one every time.
    EXPECT_NE(lines[0].line, lines[1].line);
    EXPECT_EQ(lines[0].line, lines[2].line);
    EXPECT_EQ(lines[1].line, lines[3].line);
    EXPECT_EQ(lines[0].line, lines[5].line);

    EXPECT_EQ(pointer_of(run, "realloc_zero"), 0u);
    // realloc(NULL, 0) took the freed first block whole as malloc(0) would.
    EXPECT_EQ(pointer_of(run, "zero"), pointer_of(run, "first"));
    const memory_map &map = map_of(run, "trace");
    // The region of the 8192-byte request was unmapped when it was freed, so one region is left.
    // The "traced" block is free yet keeps its label, and the gap in the ids, 2, belongs to the
    // unmapped block.
    ASSERT_EQ(map.regions.size(), 1u);
    expect_blocks(map.regions[0], {{0, 3, 184, 80, ""},
                                   {184, 1, 184, 184, ""},
                                   {368, 4, 3728, 0, "traced"}});
}

INSTANTIATE_TEST_SUITE_P(Stderr, Trace, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "OnTerminal" : "InFile";
                         });

TEST(Labels, MallocNameLogsTheRequestAndRecordsItsLabelCutTo31Bytes) {
    scenario_run run = run_scenario({"labels"});
    // 26 letters and 5 digits, the 31 bytes that are kept of the longer label.
    const std::string cut = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
    std::vector<log_line> lines = parse_log(run.child.err, false);
    std::string long_label = pointer_text(pointer_of(run, "long_label"));
    // Two releases of the same address appear with no request line between them: the plain malloc
    // that reused the block logs nothing, and the second release still prints the label it
    // inherited.
    expect_messages(lines, {{"malloc_name", "Allocation request with size = 500"},
                            {"malloc_name", "Allocation request with size = 24"},
                            {"malloc_name", "Allocation request with size = 16"},
                            {"free", "FREE request at " + long_label},
                            {"free", "Freeing block:" + cut + ", region size: 4096"},
                            {"free", "FREE request at " + long_label},
                            {"free", "Freeing block:" + cut + ", region size: 4096"},
                            {"malloc_name", "Allocation request with size = 16"}});

    // A free block taken whole by malloc keeps its label.
    const memory_map &kept = map_of(run, "kept");
    ASSERT_EQ(kept.regions.size(), 1u);
    // 24 + 80 = 104 is the size the labelled request gave the block. The later request needs 96,
    // and the 8 bytes over are too few to split, so the size stays 104.
    expect_blocks(kept.regions[0], {{0, 0, 584, 584, "Test Allocation: 0"},
                                    {584, 4, 104, 96, cut},
                                    {688, 2, 96, 96, ""},
                                    {784, 3, 3312, 96, ""}});
    EXPECT_EQ(pointer_of(run, "unlabelled"), pointer_of(run, "long_label"));

    // A null label clears it.
    const memory_map &map = map_of(run, "labels");
    // The last request reuses the same 104-byte block under the next id, 5; the other blocks are
    // as before.
    ASSERT_EQ(map.regions.size(), 1u);
    expect_blocks(map.regions[0], {{0, 0, 584, 584, "Test Allocation: 0"},
                                   {584, 5, 104, 96, ""},
                                   {688, 2, 96, 96, ""},
                                   {784, 3, 3312, 96, ""}});
}

// ------------------------------------------------------------------ random

struct random_case {
    const char *algorithm;
    int seed;
};


class RandomSequence : public testing::TestWithParam<random_case> {};

// The scenario checks every live block's contents itself; here each
// checkpoint's map must meet the invariants and show exactly the blocks the
// sequence holds, each with the usage its size gives.
TEST_P(RandomSequence, KeepsTheListWholeAndTheContentsIntact) {
    const random_case &c = GetParam();
    scenario_run run = run_scenario({"random", std::to_string(c.seed)},
                                    {{"ALLOCATOR_ALGORITHM", c.algorithm}});
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("checkpoint " + std::to_string(n));
        // Pairs of block start and usage. Using sets makes the order of the printed entries and of
        // the list irrelevant.
        std::set<std::pair<uintptr_t, size_t>> live;
        std::istringstream entries(value_of(run, "live_" + std::to_string(n)));
        std::string entry;
        while (entries >> entry) {
            // An entry is "pointer:size". The base-16 conversion stops at the colon, and the
            // decimal size starts right behind it.
            size_t colon = entry.find(':');
            uintptr_t ptr = std::strtoull(entry.c_str(), nullptr, 16);
            size_t size = std::strtoull(entry.c_str() + colon + 1, nullptr, 10);
            // Converts a caller's pointer and request to what the map shows. A size of 13 gives
            // (13 + 7) / 8 * 8 = 16, plus 80 is a usage of 96, at ptr - 80.
            live.insert({ptr - header, (size + 7) / 8 * 8 + header});
        }
        std::set<std::pair<uintptr_t, size_t>> in_use;
        for (const map_region &region : map_of(run, "checkpoint " + std::to_string(n)).regions)
            for (const map_block &block : region.blocks)
                if (block.usage != 0)
                    in_use.insert({block.start, block.usage});
        // Without this, a checkpoint with no live blocks and a map with none in use would compare
        // equal and prove nothing.
        EXPECT_FALSE(live.empty());
        // Equality works in both directions: it catches a live block missing from the map as well
        // as a released one still marked in use.
        EXPECT_EQ(in_use, live);
    }
}

// The same three seeds run under every strategy, so a failure under just one of them points to how
// that strategy picks blocks.
INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomSequence,
    testing::Values(random_case{"first_fit", 1}, random_case{"first_fit", 2},
                    random_case{"first_fit", 3}, random_case{"best_fit", 1},
                    random_case{"best_fit", 2}, random_case{"best_fit", 3},
                    random_case{"worst_fit", 1}, random_case{"worst_fit", 2},
                    random_case{"worst_fit", 3}),
    [](const testing::TestParamInfo<random_case> &info) {
        return std::string(info.param.algorithm) + "_seed_" + std::to_string(info.param.seed);
    });

} // namespace
