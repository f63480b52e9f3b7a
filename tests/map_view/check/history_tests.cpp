// map-view replay and check on small hand-written histories: the map a
// replay rebuilds, each rule the check holds a record to shown broken once,
// and the one-line message and status of each kind of input that is not a
// history.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "view_support.h"

namespace {

const std::string header = "allocator-history 1\n"
                           "pid 10\n"
                           "ppid 1\n"
                           "program \"/bin/fixture\"\n"
                           "page-size 4096\n"
                           "start 2026-12-22T09:10:11.123456Z\n"
                           "frames 2\n";

// Puts the header in front and ends each record with a newline, so no last line counts as cut off.
// A test that wants an unfinished or overlong line appends it to the result itself. Sequence
// numbers are part of the records: the caller must keep them counting from 1 without gaps.
std::string history_of(const std::vector<std::string> &records) {
    std::string text = header;
    for (const std::string &r : records)
        text += r + "\n";
    return text;
}

// One region at 0x100000: block 0 (184 bytes in use), block 1 split off its
// tail (96 of 3912 bytes in use, labelled "two"); a region of its own for
// 4000 bytes at 0x200000; block 0 released and taken again for 24 bytes;
// the second region released and unmapped; block 1 resized in place.
const std::vector<std::string> walk = {
    "1 100 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
    "usage=184 at=0x401000,0x402000",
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

// The exit code with both output streams kept apart, since the tests hold that a broken rule is
// reported on standard output and an unreadable history on standard error. Whether the child ran
// out of time is not carried over; tests that need that call run_child themselves.
struct run_result {
    // 0 when the command succeeds, 1 when a history breaks a rule or cannot be read as one, 2 when
    // the arguments or the file are at fault.
    int status;
    std::string out, err;
};

run_result map_view(const std::vector<std::string> &arguments) {
    child_result r = run_map_view(arguments);
    return {r.exit_code, r.out, r.err};
}

// Replays walk up to a chosen record and compares the whole printed map, so that block order,
// labels and sizes are all held at once. The end of the history is reached in two ways, with no
// --at and with --at=7, and must print the same.
TEST(history_replay, at_a_record_prints_the_map_print_memory_would) {
    scratch_dir dir;
    std::string path = dir.file("h.txt", history_of(walk));

    // Record 3 is the last one before the releases begin, so all three blocks are still in use
    // here.
    run_result at3 = map_view({"replay", path, "--at", "3"});
    EXPECT_EQ(at3.status, 0) << at3.err;
    // A block line ends in its size, its usage and the usage less the 80-byte header. Block 0 is
    // 184 bytes, all in use: 184 - 80 = 104, the request of 100 rounded up to 8. Block 1 starts at
    // 0x100000 + 184 = 0x1000b8 and gets the rest of the page, 4096 - 184 = 3912, of which 96 are
    // in use.
    EXPECT_EQ(at3.out, "-- Current Memory State --\n"
                       "[REGION] 0x100000-0x101000 4096\n"
                       "[BLOCK]  0x100000-0x1000b8 (0) '' 184 184 104\n"
                       "[BLOCK]  0x1000b8-0x101000 (1) 'two' 3912 96 16\n"
                       "[REGION] 0x200000-0x201000 4096\n"
                       "[BLOCK]  0x200000-0x201000 (2) '' 4096 4080 4000\n");

    // Block 0 was freed and taken whole, so it keeps its size of 184 while its usage falls to 24 +
    // 80 = 104, and its id becomes 3. Block 1 keeps its id and label through the resize, which
    // only raises its usage to 200 + 80 = 280. The region at 0x200000 is gone with its only block.
    const std::string end = "-- Current Memory State --\n"
                            "[REGION] 0x100000-0x101000 4096\n"
                            "[BLOCK]  0x100000-0x1000b8 (3) '' 184 104 24\n"
                            "[BLOCK]  0x1000b8-0x101000 (1) 'two' 3912 280 200\n";
    run_result last = map_view({"replay", path});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.out, end);
    // Both spellings of the option are accepted, "--at 3" above and "--at=7" here, and the number
    // of the last record is still within range.
    EXPECT_EQ(map_view({"replay", path, "--at=7"}).out, end);

    // 0 is the state before the first record. This history has no snapshot, so only the heading is
    // printed.
    run_result start = map_view({"replay", path, "--at", "0"});
    EXPECT_EQ(start.status, 0);
    EXPECT_EQ(start.out, "-- Current Memory State --\n");

    EXPECT_EQ(map_view({"check", path}).out, "check: 7 records, all rules hold\n");
}

// The snapshot gives the list that record 1 works on, and next-id gives the id that its block must
// get. That id is 57 although the highest id in the snapshot is 4, because ids are not worked out
// from the blocks that are left.
TEST(history_replay, starts_from_the_snapshot_a_child_of_fork_inherited) {
    scratch_dir dir;
    // The two blocks fill the region: 4096 + 4096 = 8192. The first is in use with a free tail of
    // 4096 - 200 = 3896, the second is wholly free. Both could hold the 88 bytes of record 1, and
    // first fit must choose the earlier one.
    std::string path = dir.file(
        "child.txt",
        header +
            "snapshot next-id=57\n"
            "region base=0x100000 len=8192\n"
            "block at=0x100000 size=4096 usage=200 id=3 name=\"parser\"\n"
            "block at=0x101000 size=4096 usage=0 id=4 name=\"a\\x0ab\"\n"
            "end-snapshot\n"
            "1 100 11 malloc size=8 how=first_fit -> 0x100118 real=88 split=0x100000 id=57 "
            "usage=88\n");
    // Before any record the map is the snapshot itself. The free block shows 0 for its user bytes,
    // not its usage less a header, and the line break in the label stays escaped as \x0a so that a
    // block keeps to one line.
    run_result at0 = map_view({"replay", path, "--at", "0"});
    EXPECT_EQ(at0.status, 0) << at0.err;
    EXPECT_EQ(at0.out, "-- Current Memory State --\n"
                       "[REGION] 0x100000-0x102000 8192\n"
                       "[BLOCK]  0x100000-0x101000 (3) 'parser' 4096 200 120\n"
                       "[BLOCK]  0x101000-0x102000 (4) 'a\\x0ab' 4096 0 0\n");
    run_result end = map_view({"replay", path});
    // The split leaves block 3 at its usage of 200 bytes, and the new block begins right behind it
    // at 0x100000 + 200 = 0x1000c8 with the other 3896. It stands between blocks 3 and 4, since
    // the list is kept in address order and not in order of ids.
    EXPECT_EQ(end.out, "-- Current Memory State --\n"
                       "[REGION] 0x100000-0x102000 8192\n"
                       "[BLOCK]  0x100000-0x1000c8 (3) 'parser' 200 200 120\n"
                       "[BLOCK]  0x1000c8-0x101000 (57) '' 3896 88 8\n"
                       "[BLOCK]  0x101000-0x102000 (4) 'a\\x0ab' 4096 0 0\n");
    EXPECT_EQ(map_view({"check", path}).status, 0);
}

// Every kind of record the allocator writes, each as the rules make it.
TEST(history_check, a_history_that_follows_every_rule_holds) {
    // The records added below go on from the list that walk leaves: block 3 at 0x100000 with 104
    // of 184 bytes in use, block 1 at 0x1000b8 with 280 of 3912, and 4 as the next id. A change to
    // walk therefore changes the addresses and ids expected below.
    std::vector<std::string> records = walk;
    // An aligned request uses two ids: in record 8 the split takes 4, which stays with the free
    // bytes in front, and the lead takes 5. Calls that hand out no block use none, so after id 6
    // in record 9 the refused malloc, the bad alignment and the two reuse searches leave 7 for
    // record 16. In record 17 the old block goes but its region stays, as other blocks in it are
    // in use. Record 18 maps a region although 0x1002e8 has 3240 bytes free, because how=none does
    // not search.
    const std::vector<std::string> more = {
        // 64-byte alignment: the search is for the padded real size, (100 +
        // 64 + 80 -> 248) + 80, which 0x1000b8's free tail holds. The block
        // split off it at 0x1001d0 has its user area at 0x100220, not on the
        // boundary: the aligned block's user area is the first boundary at
        // least two headers in, 0x100280, its header 0x100230, and the 96
        // bytes in front stay a free block.
        "8 800 10 posix_memalign align=64 size=100 how=first_fit -> 0x100280 real=328 "
        "split=0x1000b8 lead=0x100230 id=5 usage=184",
        // calloc: 3 * 10 bytes, rounded to 32, plus the header; the free
        // 96-byte lead is too small.
        "9 900 10 calloc count=3 size=10 how=first_fit -> 0x100338 real=112 split=0x100230 "
        "id=6 usage=112",
        "10 1000 10 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused",
        "11 1100 10 aligned_alloc align=3 size=10 how=first_fit -> null errno=EINVAL",
        // The first block whose free tail exceeds 184: 0x1002e8, with 3240.
        "12 1200 10 reuse size=104 how=first_fit -> 0x1002e8",
        "13 1300 10 reuse size=104 how=none -> 0x0",
        "14 1400 10 malloc_usable_size ptr=0x100108 -> 200",
        "15 1500 10 free ptr=0x0 -> ok",
        // A move: the new block first, then the old one's release.
        "16 1600 11 realloc ptr=0x100050 size=5000 how=first_fit -> 0x102050 move=0x100000 "
        "real=5080 map=0x102000:8192 id=7 usage=5080",
        "17 1650 11 free ptr=0x100050 via=realloc -> ok free=0x100000",
        "18 1700 10 malloc size=10 how=none -> 0x104050 real=96 map=0x104000:4096 id=8 "
        "usage=96",
        "19 1800 10 realloc ptr=0x104050 size=0 how=first_fit -> null free=0x104000 "
        "unmap=0x104000:4096",
        "20 1900 10 print_memory -> ok",
        "21 2000 10 free ptr=0x104050 -> abort misuse=\"not a block of this allocator\"",
    };
    records.insert(records.end(), more.begin(), more.end());
    scratch_dir dir;
    std::string path = dir.file("h.txt", history_of(records));
    run_result check = map_view({"check", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Refused, failed and aborted calls count as records like the rest: 7 from walk and 14 more.
    // Standard error must stay empty too, as the move in record 16 is followed by its release and
    // nothing is cut.
    EXPECT_EQ(check.out, "check: 21 records, all rules hold\n");
    EXPECT_EQ(check.err, "");
}

// The lock is dropped while the kernel maps a region: a thread's search
// that found nothing may come before other threads' records that make a
// block fit, and its map record after them.
TEST(history_check, a_map_stands_against_blocks_other_threads_changed_since_the_search) {
    // Record 1 fills its page, 4016 + 80 = 4096, so it never offers a free tail. Record 2 leaves
    // 8192 - 5080 = 3112 bytes, which is more than the 3000 + 80 = 3080 that record 3 needs.
    // Whether the map in record 3 stands depends only on when its search ran.
    const std::vector<std::string> records = {
        "1 100 10 malloc size=4016 how=first_fit -> 0x100050 real=4096 map=0x100000:4096 id=0 "
        "usage=4096",
        "2 200 11 malloc size=5000 how=first_fit -> 0x200050 real=5080 map=0x200000:8192 id=1 "
        "usage=5080",
        // 0x200000's free tail, 3112, fits 3080, but thread 11 made it after
        // thread 10's previous record: the search may have come first.
        "3 300 10 malloc size=3000 how=first_fit -> 0x300050 real=3080 map=0x300000:4096 id=2 "
        "usage=3080",
    };
    scratch_dir dir;
    run_result held = map_view({"check", dir.file("h.txt", history_of(records))});
    EXPECT_EQ(held.status, 0) << held.out;

    // The same thread's own earlier block fit all along.
    std::vector<std::string> same_thread = records;
    // The first " 10 " in the record is its thread field, as only the sequence number and the time
    // come before it. With thread 11 on both records, the block was there before the thread could
    // start its search.
    same_thread[2].replace(same_thread[2].find(" 10 "), 4, " 11 ");
    run_result broken = map_view({"check", dir.file("same.txt", history_of(same_thread))});
    EXPECT_EQ(broken.status, 1);
    // List positions count blocks from 1 across all regions, so the only block of the second
    // region is at position 2.
    EXPECT_NE(broken.out.find("  expected: split=0x200000 (list position 2, in use, size 8192, "
                              "usage 5080, free tail 3112)\n"),
              std::string::npos)
        << broken.out;

    // A record that says its search ran after record 2 had none to excuse:
    // the block thread 11 made was there when thread 10 searched.
    std::vector<std::string> searched_late = records;
    // searched=2 says that the list the search saw was the one after record 2. With this known,
    // the check no longer has to allow for everything other threads did since the previous record
    // of thread 10, and the block at 0x200000 must be chosen.
    searched_late[2].replace(searched_late[2].find(" map="), 5, " searched=2 map=");
    run_result late = map_view({"check", dir.file("late.txt", history_of(searched_late))});
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.out.find("  expected: split=0x200000"), std::string::npos) << late.out;
    // The report quotes the record with its searched= item in its place between real= and map=.
    EXPECT_NE(late.out.find("  record:   3 300 10 malloc size=3000 how=first_fit -> 0x300050 "
                            "real=3080 searched=2 map=0x300000:4096"),
              std::string::npos)
        << late.out;

    // A search after record 1 came before thread 11 made its block. The list then held only the
    // full block at 0x100000, so mapping a region was right and the history holds.
    std::vector<std::string> searched_early = records;
    searched_early[2].replace(searched_early[2].find(" map="), 5, " searched=1 map=");
    EXPECT_EQ(map_view({"check", dir.file("early.txt", history_of(searched_early))}).status, 0);
}

// One history with one break in it. The records before the one named must hold, or the report
// would open with another number than the test expects.
struct broken_rule {
    const char *name;
    // Without the header, which history_of adds. The record the check names is also looked up
    // here, to find its text quoted in the report.
    std::vector<std::string> records;
    int record;                   // the record the check names
    std::vector<std::string> has; // lines (or parts of lines) of the report
};

// A single record, its two literals being joined into one string. It leaves block 0 at 0x100000
// with 184 of 4096 bytes in use, so a free tail of 3912 at list position 1. Many cases below build
// on that tail and start their own records at number 2 and id 1.
const std::string first_two =
    "1 100 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
    "usage=184";

// For each case the report must name the record, the rule, what the strategy would have chosen and
// what was recorded instead. The expected choice is worked out from the list as it was before the
// record.
TEST(history_check, each_broken_rule_is_named_with_what_it_would_have_chosen) {
    // In the first case 3728 + 80 = 3808 leaves 3912 - 3808 = 104 bytes, exactly what 24 + 80
    // needs; the fit is strict, so a new region is due. In the best and worst fit cases the tails
    // are 1832 and 3112, and each record takes the one its strategy should pass over. In the tie
    // both tails are 3912 and the earlier block wins. For the aligned block, two headers in is
    // 0x1000a0, the next multiple of 64 is 0x1000c0, and 80 bytes before it is 0x100070.
    const broken_rule cases[] = {
        {"a fit that is not strict: a free tail equal to the real size",
         {first_two,
          "2 200 10 malloc size=3728 how=first_fit -> 0x100108 real=3808 split=0x100000 id=1 "
          "usage=3808",
          "3 300 10 malloc size=24 how=first_fit -> 0x100fe8 real=104 split=0x1000b8 id=2 "
          "usage=104"},
         3,
         {"  rule:     first fit takes the first block in list order whose free tail is "
          "strictly greater than the real size 104\n",
          "  expected: map=<a new region>:4096 (no block's free tail is greater than 104)\n",
          "  recorded: split=0x1000b8 (list position 2, in use, size 3912, usage 3808, free "
          "tail 104)\n",
          "    [BLOCK]  0x1000b8-0x101000 (1) '' 3912 3808 3728   <-- list position 2\n"}},
        {"a map on one thread while a block that fit since its previous record stays",
         {"1 100 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
          "usage=184",
          "2 200 11 malloc size=5000 how=first_fit -> 0x200050 real=5080 map=0x200000:8192 "
          "id=1 usage=5080",
          "3 300 10 malloc size=3000 how=first_fit -> 0x300050 real=3080 map=0x300000:4096 "
          "id=2 usage=3080"},
         3,
         {"  expected: split=0x100000 (list position 1, in use, size 4096, usage 184, free "
          "tail 3912)\n",
          "  recorded: map=0x300000:4096\n"}},
        {"best fit taking a block whose free tail is not the smallest",
         {"1 100 10 malloc size=100 how=best_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
          "usage=184",
          "2 200 10 malloc size=2000 how=best_fit -> 0x100108 real=2080 split=0x100000 id=1 "
          "usage=2080",
          "3 300 10 malloc size=5000 how=best_fit -> 0x200050 real=5080 map=0x200000:8192 id=2 "
          "usage=5080",
          "4 400 10 malloc size=100 how=best_fit -> 0x201428 real=184 split=0x200000 id=3 "
          "usage=184"},
         4,
         {"  rule:     best fit takes, of the blocks whose free tail is strictly greater than "
          "the real size 184, the one with the smallest free tail, the first in list order on "
          "a tie\n",
          "  expected: split=0x1000b8 (list position 2, in use, size 3912, usage 2080, free "
          "tail 1832)\n",
          "  recorded: split=0x200000 (list position 3, in use, size 8192, usage 5080, free "
          "tail 3112)\n"}},
        {"worst fit taking a block whose free tail is not the largest",
         {"1 100 10 malloc size=100 how=worst_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
          "usage=184",
          "2 200 10 malloc size=2000 how=worst_fit -> 0x100108 real=2080 split=0x100000 id=1 "
          "usage=2080",
          "3 300 10 malloc size=5000 how=worst_fit -> 0x200050 real=5080 map=0x200000:8192 "
          "id=2 usage=5080",
          "4 400 10 malloc size=100 how=worst_fit -> 0x100928 real=184 split=0x1000b8 id=3 "
          "usage=184"},
         4,
         {"the one with the largest free tail, the first in list order on a tie\n",
          "  expected: split=0x200000 (list position 3, in use, size 8192, usage 5080, free "
          "tail 3112)\n",
          "  recorded: split=0x1000b8 (list position 2, in use, size 3912, usage 2080, free "
          "tail 1832)\n"}},
        {"best fit breaking a tie for the later block",
         {"1 100 10 malloc size=4016 how=best_fit -> 0x100050 real=4096 map=0x100000:4096 "
          "id=0 usage=4096",
          "2 200 10 malloc size=4016 how=best_fit -> 0x101050 real=4096 map=0x101000:4096 "
          "id=1 usage=4096",
          "3 300 10 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096",
          "4 400 10 malloc size=100 how=best_fit -> 0x200050 real=184 map=0x200000:4096 id=2 "
          "usage=184",
          "5 500 10 malloc size=100 how=none -> 0x300050 real=184 map=0x300000:4096 id=3 "
          "usage=184",
          "6 600 10 malloc size=8 how=best_fit -> 0x300108 real=88 split=0x300000 id=4 "
          "usage=88"},
         6,
         {"  expected: split=0x200000 (list position 2, in use, size 4096, usage 184, free "
          "tail 3912)\n",
          "  recorded: split=0x300000 (list position 3, in use, size 4096, usage 184, free "
          "tail 3912)\n"}},
        {"a split that shrinks a later block than the first that fits",
         {first_two,
          "2 200 10 malloc size=5000 how=first_fit -> 0x200050 real=5080 map=0x200000:8192 "
          "id=1 usage=5080",
          "3 300 10 malloc size=100 how=first_fit -> 0x201428 real=184 split=0x200000 id=2 "
          "usage=184"},
         3,
         {"  expected: split=0x100000 (list position 1, in use, size 4096, usage 184, free "
          "tail 3912)\n",
          "  recorded: split=0x200000 (list position 2, in use, size 8192, usage 5080, free "
          "tail 3112)\n",
          "    [REGION] 0x100000-0x101000 4096\n"
          "    [BLOCK]  0x100000-0x101000 (0) '' 4096 184 104   <-- list position 1\n"
          "    [REGION] 0x200000-0x202000 8192\n"
          "    [BLOCK]  0x200000-0x202000 (1) '' 8192 5080 5000   <-- list position 2\n"}},
        {"a free block split instead of taken whole",
         {first_two,
          "2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 split=0x100000 id=1 "
          "usage=184",
          "3 300 10 free ptr=0x100050 -> ok free=0x100000",
          "4 400 10 malloc size=24 how=first_fit -> 0x100050 real=104 split=0x100000 id=2 "
          "usage=104"},
         4,
         {"  rule:     a free block the strategy chooses is taken whole, a block in use has a "
          "new block split off its free tail\n",
          "  expected: take=0x100000 (list position 1, free, 184 bytes)\n"}},
        {"a region left mapped after its last block in use is released",
         {first_two, "2 200 10 free ptr=0x100050 -> ok free=0x100000"},
         2,
         {"  rule:     a region is unmapped exactly when its last block in use is released\n",
          "  expected: unmap=0x100000:4096 (the region's last block in use was released)\n",
          "  recorded: no more effects\n"}},
        {"a region unmapped while a block in it is in use",
         {first_two,
          "2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 split=0x100000 id=1 "
          "usage=184",
          "3 300 10 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096"},
         3,
         {"  rule:     a region is unmapped exactly when its last block in use is released: "
          "the region 0x100000 still holds 1 block(s) in use\n",
          "  expected: no more effects\n", "  recorded: unmap=0x100000:4096\n"}},
        {"an id skipped",
         {first_two,
          "2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 split=0x100000 id=2 "
          "usage=184"},
         2,
         {"  rule:     ids count up by one: every take, split, map and lead takes the next id\n",
          "  expected: id=1\n", "  recorded: id=2\n"}},
        {"a real size that is not the request's",
         {"1 100 10 malloc size=100 how=first_fit -> 0x100050 real=180 map=0x100000:4096 id=0 "
          "usage=180"},
         1,
         {"  rule:     real= is the request rounded up to 8, plus the 80-byte header\n",
          "  expected: real=184\n", "  recorded: real=180\n"}},
        {"a region that is not the real size in whole pages",
         {"1 100 10 malloc size=5000 how=first_fit -> 0x100050 real=5080 map=0x100000:12288 "
          "id=0 usage=5080"},
         1,
         {"  rule:     a fresh region is the real size 5080 rounded up to whole pages of 4096 "
          "bytes: 8192\n"}},
        {"a realloc that moves a block the new size fits",
         {first_two,
          "2 200 10 realloc ptr=0x100050 size=200 how=first_fit -> 0x100108 move=0x100000 "
          "real=280 split=0x100000 id=1 usage=280"},
         2,
         {"  rule:     realloc keeps the block in place when the new real size (280) fits in "
          "the block's size (4096), and moves it otherwise\n",
          "  expected: resize=0x100000 (list position 1, in use, size 4096, usage 184, free "
          "tail 3912)\n"}},
        {"an aligned block cut in the wrong place",
         {"1 100 10 posix_memalign align=64 size=100 how=first_fit -> 0x1000c0 real=328 "
          "map=0x100000:4096 lead=0x100080 id=1 usage=184"},
         1,
         {"  expected: lead=0x100070\n", "  recorded: lead=0x100080\n"}},
        {"a no-strategy request that reuses a block",
         {first_two,
          "2 200 10 malloc size=8 how=none -> 0x100108 real=88 split=0x100000 id=1 usage=88"},
         2,
         {"  rule:     how=none reuses nothing (only first_fit, best_fit and worst_fit do): "
          "every request maps a region of its own\n",
          "  expected: map=<a new region>:4096 (no search)\n"}},
        {"a double release that does not abort",
         {first_two,
          "2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 split=0x100000 id=1 "
          "usage=184",
          "3 300 10 free ptr=0x100050 -> ok free=0x100000",
          "4 400 10 free ptr=0x100050 -> ok free=0x100000"},
         4,
         {"  expected: misuse=\"block is already free\"\n"}},
        {"reuse naming another block than the strategy picks",
         {first_two, "2 200 10 reuse size=8 how=first_fit -> 0x0"},
         2,
         {"  expected: -> 0x100000 (list position 1, in use, size 4096, usage 184, free tail "
          "3912)\n",
          "  recorded: -> 0x0\n"}},
        {"the record contradicting the list: a release of a block that does not exist",
         {first_two, "2 200 10 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096",
          "3 300 10 malloc size=100 how=first_fit -> 0x100050 real=184 take=0x100000 id=1 "
          "usage=184"},
         3,
         {"  expected: map=<a new region>:4096 (no block's free tail is greater than 184)\n",
          "  recorded: take=0x100000 (no block has this header)\n"}},
    };
    // Each case runs the real command on a file in a directory of its own, so no case sees what
    // another one wrote.
    for (const broken_rule &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir.file("h.txt", history_of(c.records));
        run_result check = map_view({"check", path});
        // A broken rule is a finding and not a failure to read: status 1 with the report on
        // standard output, and nothing on standard error.
        EXPECT_EQ(check.status, 1) << check.out << check.err;
        EXPECT_EQ(check.err, "");
        std::string first_line = "check: " + path + ": record " + std::to_string(c.record) +
                                 " (line " + std::to_string(7 + c.record) + ") breaks a rule\n";
        // Compared from the start of the output, so nothing may be printed before this line.
        // Output shorter than that is compared whole and simply fails to match.
        EXPECT_EQ(check.out.substr(0, first_line.size()), first_line) << check.out;
        // Records count from 1 and the vector from 0, hence the - 1. The record must be quoted
        // exactly as it stands in the file.
        EXPECT_NE(check.out.find("  record:   " + c.records[c.record - 1] + "\n"),
                  std::string::npos)
            << check.out;
        // Each entry is looked for on its own, in no set order. An entry that ends in a newline
        // also holds the line to end there; one without may be only the start of a longer line.
        for (const std::string &line : c.has)
            EXPECT_NE(check.out.find(line), std::string::npos)
                << "missing: " << line << "\nin:\n" << check.out;
        // replay trusts what the records chose, as long as the list allows it.
    }
}

// A moving realloc writes two records, the move and then the release of
// the old block: a history that stops between them was cut there (the
// process killed, still running, or ended by an exit record of another
// thread or of a signal handler on the same one), while a thread that goes
// on without the release breaks the rule.
TEST(history_check, a_history_that_stops_between_a_move_and_its_release_is_cut) {
    // Block 0 has 4096 bytes, too few for 5000 + 80 = 5080, so the realloc must move it. The
    // records are made by thread 11 while first_two is by thread 10, which lets the cases tell an
    // exit on the moving thread from one on another thread.
    const std::string moved =
        "2 200 11 realloc ptr=0x100050 size=5000 how=first_fit -> 0x102050 move=0x100000 "
        "real=5080 map=0x102000:8192 id=1 usage=5080";
    // Only the tail of a record: the case puts the sequence number, time and thread in front,
    // since the release may come at different places. Block 0 was alone in its region, so its
    // release has to unmap the region as well.
    const std::string released = "free ptr=0x100050 via=realloc -> ok free=0x100000 "
                                 "unmap=0x100000:4096";
    const struct {
        const char *name;
        std::vector<std::string> records;
        // A cut history counts as one that holds, so it has status 0 like a complete one. Only a
        // thread that goes on without the release gives 1. An exit record of thread 10 does not
        // free thread 11 from this: if thread 11 writes another record after it, that record must
        // be the release.
        int status;
        bool cut; // warned of as cut between the two records
    } cases[] = {
        {"no exit record after the move", {first_two, moved}, 0, true},
        {"another thread's exit record", {first_two, moved, "3 300 10 exit -> ok"}, 0, true},
        {"the exit record of the move's own thread", {first_two, moved, "3 300 11 exit -> ok"},
         0, true},
        {"released after another thread's exit record",
         {first_two, moved, "3 300 10 exit -> ok", "4 400 11 " + released}, 0, false},
        {"the thread goes on without the release",
         {first_two, moved, "3 300 11 print_memory -> ok", "4 400 10 exit -> ok"}, 1, false},
        {"the thread goes on after the exit record",
         {first_two, moved, "3 300 10 exit -> ok", "4 400 11 print_memory -> ok"}, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir.file("h.txt", history_of(c.records));
        run_result check = map_view({"check", path});
        EXPECT_EQ(check.status, c.status) << check.out << check.err;
        // The count takes in the move that has no release and the exit records, so a cut history
        // reports all of its records.
        if (c.status == 0)
            EXPECT_EQ(check.out, "check: " + std::to_string(c.records.size()) +
                                     " records, all rules hold\n");
        else
            EXPECT_NE(check.out.find("  rule:     a moving realloc is followed by the release of the block it moved "),
                      std::string::npos)
                << check.out;
        // The warning goes to standard error and leaves both the verdict and the status alone. It
        // names record 2 in every cut case, as the move is the second record there whatever
        // follows it. A history that breaks the rule gets no warning besides its report.
        EXPECT_EQ(check.err, c.cut ? "map-view: warning: " + path +
                                         ": history cut between record 2's move and the release "
                                         "of the block it moved out of\n"
                                   : "");
    }
}

// Holds the report as a whole, its wording, order and indentation, where the test of each broken
// rule looks only for single lines.
TEST(history_check, the_report_shows_the_blocks_around_the_record) {
    scratch_dir dir;
    std::string path = dir.file(
        "h.txt",
        history_of({first_two,
                    "2 200 10 malloc size=3728 how=first_fit -> 0x100108 real=3808 "
                    "split=0x100000 id=1 usage=3808",
                    "3 300 10 malloc size=24 how=first_fit -> 0x100fe8 real=104 split=0x1000b8 "
                    "id=2 usage=104"}));
    run_result check = map_view({"check", path});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out,
              "check: " + path + ": record 3 (line 10) breaks a rule\n"
              "  record:   3 300 10 malloc size=24 how=first_fit -> 0x100fe8 real=104 "
              "split=0x1000b8 id=2 usage=104\n"
              "  rule:     first fit takes the first block in list order whose free tail is "
              "strictly greater than the real size 104\n"
              "  expected: map=<a new region>:4096 (no block's free tail is greater than 104)\n"
              "  recorded: split=0x1000b8 (list position 2, in use, size 3912, usage 3808, free "
              "tail 104)\n"
              "  the list before the record, near the blocks involved:\n"
              "    [REGION] 0x100000-0x101000 4096\n"
              "    [BLOCK]  0x100000-0x1000b8 (0) '' 184 184 104\n"
              "    [BLOCK]  0x1000b8-0x101000 (1) '' 3912 3808 3728   <-- list position 2\n");
    // The list allows the split (the tail holds the block), so replay goes on.
    EXPECT_EQ(map_view({"replay", path}).status, 0);
}

// Each text is damaged in one place and must give one exact message. The messages differ in how
// they locate the damage: by line in the header, by record and line after it, and by neither in a
// compact history.
TEST(history_input, each_kind_of_bad_input_gets_one_line_and_status_1) {
    const std::string r1 = first_two;
    // Splits the tail of block 0, so the region has two blocks in use. Cases that release the
    // first one rely on this: the region must stay mapped, with one block still in use.
    const std::string r2 =
        "2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 split=0x100000 id=1 "
        "usage=184";
    const struct {
        // More than a label: a name that contains "contradicts" marks a history that can be parsed
        // but whose records the list does not allow. The loop below picks by that word what it
        // expects of check, so a new case of that kind must have it in its name.
        const char *name;
        std::string text;
        std::string message; // after "map-view: <path>: "
    } cases[] = {
        {"an empty file", "", "line 1: not a history: the file is empty"},
        {"an unknown version", "allocator-history 7\npid 1\n",
         "line 1: unknown history version 7 (this map-view reads versions 1 to 6)"},
        {"a compact history with an unknown item", "allocator-history 5\n\x08",
         "the compact history is damaged: unknown item 8"},
        {"version 3 with a columns item, which it has not", "allocator-history 3\n\x06",
         "the compact history is damaged: unknown item 6"},
        {"something else altogether", "-- Current Memory State --\n",
         "line 1: not a history: it does not start with 'allocator-history <version>'"},
        {"a header line missing", "allocator-history 1\npid 10\nprogram \"/bin/x\"\n",
         "line 3: expected the 'ppid' line, found 'program \"/bin/x\"'"},
        {"a cut header", "allocator-history 1\npid 1",
         "line 2: the last line is cut off (no newline at its end): 'pid 1'"},
        {"a line that is not a record", header + "hello world\n",
         "record 1 (line 8): not a record: 'hello world'"},
        {"a gap in the sequence numbers", header + r1 + "\n" + "3 300 10 print_memory -> ok\n",
         "record 2 (line 9): record number 3 where 2 should follow (records count from 1 with "
         "no gaps)"},
        {"an unknown effect",
         header + r1 + "\n2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 "
                       "spilt=0x100000 id=1 usage=184\n",
         "record 2 (line 9): unknown effect 'spilt=0x100000'"},
        {"an unknown call", header + "1 100 10 mallok size=1 how=first_fit -> null\n",
         "record 1 (line 8): unknown call 'mallok'"},
        {"an argument the call does not take",
         header + "1 100 10 free ptr=0x100050 size=3 -> ok\n",
         "record 1 (line 8): unexpected argument 'size=3' of free"},
        {"an argument missing", header + "1 100 10 malloc size=3 -> null errno=ENOMEM refused\n",
         "record 1 (line 8): malloc without its how= argument"},
        {"a result the call does not give", header + "1 100 10 free ptr=0x0 -> 0x10\n",
         "record 1 (line 8): the result '0x10' is not one free gives"},
        {"a label with a backslash that is not an escape",
         header + "1 100 10 malloc_name size=1 label=\"a\\qb\" how=first_fit -> null\n",
         "record 1 (line 8): the label has a backslash that is not \\xNN: "
         "'label=\"a\\qb\"'"},
        {"two spaces", header + "1 100 10 free  ptr=0x0 -> ok\n",
         "record 1 (line 8): unexpected argument '' of free"},
        {"more frames than the header allows",
         header + "1 100 10 free ptr=0x0 -> ok at=0x1,0x2,0x3\n",
         "record 1 (line 8): at= holds 3 frames, more than the header's 2"},
        {"a snapshot that is not closed",
         header + "snapshot next-id=3\nregion base=0x100000 len=4096\n",
         "line 10: the history ends inside its snapshot (no 'end-snapshot' line)"},
        {"a record that contradicts the list: taking a block in use",
         header + r1 + "\n" +
             "2 200 10 malloc size=100 how=first_fit -> 0x100050 real=184 take=0x100000 id=1 "
             "usage=184\n",
         "record 2 (line 9): take=0x100000: the block is in use (usage 184), not free"},
        {"a record that contradicts the list: a split too small",
         header + r1 + "\n" +
             "2 200 10 malloc size=4000 how=first_fit -> 0x100108 real=4080 split=0x100000 "
             "id=1 usage=4080\n",
         "record 2 (line 9): split=0x100000: the block's free tail of 3912 bytes cannot hold "
         "the real size 4080"},
        {"a record that contradicts the list: releasing a free block",
         header + r1 + "\n" + r2 + "\n3 300 10 free ptr=0x100050 -> ok free=0x100000\n" +
             "4 400 10 free ptr=0x100050 -> ok free=0x100000\n",
         "record 4 (line 11): free=0x100000: the block is already free"},
        {"a record that contradicts the list: unmapping a region in use",
         header + r1 + "\n" + r2 + "\n3 300 10 free ptr=0x100050 -> ok free=0x100000 " +
             "unmap=0x100000:4096\n",
         "record 3 (line 10): unmap=0x100000:4096: the region still holds 1 block(s) in use"},
        {"a record that contradicts the list: an id out of turn",
         header + r1 + "\n" +
             "2 200 10 malloc size=100 how=first_fit -> 0x100108 real=184 split=0x100000 id=7 "
             "usage=184\n",
         "record 2 (line 9): id=7: the block handed out has id 1 (ids count up by one from "
         "next-id)"},
        {"a record that contradicts the list: overlapping regions",
         header + r1 + "\n" +
             "2 200 10 malloc size=5000 how=first_fit -> 0x100050 real=5080 map=0x0ff000:8192 "
             "id=1 usage=5080\n",
         "record 2 (line 9): map=0xff000:8192: the region 0xff000-0x101000 overlaps the region "
         "0x100000-0x101000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir.file("h.txt", c.text);
        run_result replay = map_view({"replay", path});
        EXPECT_EQ(replay.status, 1);
        // Nothing of the map may be printed, even when the records before the bad one could be
        // replayed.
        EXPECT_EQ(replay.out, "");
        EXPECT_EQ(replay.err, "map-view: " + path + ": " + c.message + "\n");
        // A history that cannot be parsed stops check and replay in the same way, with the same
        // message. One that parses but does not fit the list is a broken rule to check, which then
        // gives a report instead.
        if (std::string(c.name).find("contradicts") == std::string::npos) {
            // check reads the history as replay does.
            run_result check = map_view({"check", path});
            EXPECT_EQ(check.status, 1);
            EXPECT_EQ(check.err, replay.err);
            if (c.text.empty()) {
                // An empty file has no first line to tell its form by, and dump must refuse it
                // with the same message as the others.
                run_result dump = map_view({"dump", path});
                EXPECT_EQ(dump.status, 1);
                EXPECT_EQ(dump.err, replay.err);
            }
        } else {
            // check names the record as breaking a rule.
            run_result check = map_view({"check", path});
            EXPECT_EQ(check.status, 1);
            std::string record = c.message.substr(0, c.message.find(')') + 1);
            // Position 0 means the report starts with this line, where any other position would
            // let text in front of it pass.
            EXPECT_EQ(check.out.find("check: " + path + ": " + record + " breaks a rule\n"), 0u)
                << check.out;
        }
    }
}

// A history whose records the list does not allow is refused by every
// command that reads it, with replay's one line and status 1.
TEST(history_input, every_command_refuses_what_replay_refuses) {
    // Both records parse without error and fail only against the list that record 1 leaves. A
    // command that read the records without replaying them would miss this.
    const struct {
        const char *name;
        std::string record;
        std::string message; // after "map-view: <path>: "
    } histories[] = {
        {"a free of a block never handed out", "2 200 10 free ptr=0x300050 -> ok free=0x300000",
         "record 2 (line 9): free=0x300000: there is no block with this header"},
        {"a take of a block in use",
         "2 200 10 malloc size=100 how=first_fit -> 0x100050 real=184 take=0x100000 id=1 "
         "usage=184",
         "record 2 (line 9): take=0x100000: the block is in use (usage 184), not free"},
    };
    for (const auto &h : histories) {
        SCOPED_TRACE(h.name);
        scratch_dir dir;
        std::string path = dir.file("h.txt", history_of({first_two, h.record, "3 300 10 exit -> ok"}));
        const std::string line = "map-view: " + path + ": " + h.message + "\n";
        // "--at 1" asks for a state before the bad record and is still refused. "--diff" gets the
        // same bad history twice and must print the message once.
        const std::vector<std::vector<std::string>> commands = {
            {"replay", path},   {"replay", path, "--at", "1"}, {"callers", path},
            {"callers", "--sites", path}, {"callers", "--diff", path, path},
            {"timeline", path}, {"simulate", path},   {"list", path},
            {"list", "--tree", path},
        };
        for (const auto &command : commands) {
            // The second word is an option or the path, which is enough to tell the commands apart
            // in a failure message.
            SCOPED_TRACE(command[0] + " " + command[1]);
            run_result r = map_view(command);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, line);
        }
        // serve says where it listens first, then stops.
        child_options quick;
        // serve goes on running once it has accepted a history, so without a limit a wrong answer
        // here would hang the test and not fail it.
        quick.timeout_seconds = 10;
        child_result served = run_child({MAP_VIEW, "serve", path}, quick);
        EXPECT_EQ(served.exit_code, 1);
        // The sizes are unsigned, so with less output than the line the subtraction below would
        // wrap around to a huge position and substr would throw. The assertion ends the test
        // before that.
        ASSERT_GE(served.err.size(), line.size());
        // Only the end is compared, since what serve prints first about where it listens comes
        // before the message.
        EXPECT_EQ(served.err.substr(served.err.size() - line.size()), line);
    }
}

// A line is at most 1 MiB: a history with a line that runs past it, with
// its newline later or never, is not a history from that line on, for the
// reader of one thread and of several alike.
TEST(history_input, a_line_past_1_mib_is_not_a_history) {
    // The shift is done before the or, so this is 1048576 | 1 = 1048577 bytes, one more than a
    // line may have.
    const std::string past(size_t(1) << 20 | 1, 'x');
    // Over 4 MiB of records, which the reader parses on several threads.
    std::vector<std::string> many;
    // 40000 pairs give 80000 records. Each pair maps a region and releases it again, so the next
    // pair can use the same address and the list never grows.
    for (uint64_t i = 0; i < 40000; ++i) {
        // The pair of round i has the numbers 2i + 1 and 2i + 2: 1 and 2 at first, 79999 and 80000
        // at the end, with no gap between rounds. Only the malloc hands out a block, so the ids
        // count with i alone.
        many.push_back(std::to_string(2 * i + 1) + " 100 10 malloc size=8 how=none -> 0x100050 "
                       "real=88 map=0x100000:4096 id=" + std::to_string(i) + " usage=88");
        many.push_back(std::to_string(2 * i + 2) +
                       " 200 10 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096");
    }
    const struct {
        const char *name;
        std::string text;
        size_t line;
    } cases[] = {
        {"bytes with no newline", std::string(3 << 20, '\0'), 1},
        {"a header line", "allocator-history 1\npid 10\n" + past + "\n", 3},
        {"no newline after the records", history_of(walk) + past, 15},
        {"a newline after it", history_of(walk) + past + "\n" + walk[0] + "\n", 15},
        {"after many records", history_of(many) + past, 80008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir.file("h.txt", c.text);
        const std::string line = "map-view: " + path + ": line " + std::to_string(c.line) +
                                 ": not a history: a line runs past 1048576 bytes with no "
                                 "newline\n";
        // replay, check and callers must agree here, and none may print part of a result for the
        // records that came before the long line.
        for (const char *command : {"replay", "check", "callers"}) {
            SCOPED_TRACE(command);
            run_result r = map_view({command, path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, line);
        }
    }
    // Input that never ends is refused as soon as its first line runs past
    // the limit.
    child_options bounded;
    // A command that tried to read this input to its end would never return, so the time limit
    // turns that into a failure.
    bounded.timeout_seconds = 10;
    for (const char *command : {"replay", "check", "simulate"}) {
        // The device gives zero bytes without end and never a newline, so the command has to stop
        // on the length of the line and cannot wait for the file to finish.
        child_result endless = run_child({MAP_VIEW, command, "/dev/zero"}, bounded);
        EXPECT_EQ(endless.exit_code, 1) << command;
        EXPECT_EQ(endless.err, "map-view: /dev/zero: line 1: not a history: a line runs past "
                               "1048576 bytes with no newline\n");
    }
}

// Input that cannot be read twice, a fifo or a pipe on standard input, is
// read once by every command that reads a history, which then says what it
// says of the file; serve, which reads its file again at every step,
// refuses it in one line.
TEST(history_input, a_fifo_or_a_pipe_is_read_once) {
    // The output for the plain file is the measure: each command must say the same of a fifo and
    // of a pipe, apart from the name of the input and the times simulate prints.
    scratch_dir dir;
    std::vector<std::string> records = walk;
    records.push_back("8 800 10 exit -> ok");
    const std::string path = dir.file("h.txt", history_of(records));
    // A fifo of its own for each run, so that a writer a run left waiting
    // writes to no other.
    std::string fifo;
    size_t fifos = 0;
    // Leaves the new path in fifo, which the runs and the comparisons below read. The count in the
    // name keeps each one apart from the earlier ones in the same directory.
    auto new_fifo = [&] {
        fifo = dir.path() + "/fifo" + std::to_string(++fifos);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    };
    child_options bounded;
    bounded.timeout_seconds = 10;
    // The command on a new fifo, written by a cat of `file`, or on a pipe.
    auto through = [&](const std::vector<std::string> &command, const std::string &file,
                       bool on_fifo) {
        // Sets fifo before the command line is put together. The caller also uses it after the
        // run, to know which name the output should carry.
        new_fifo();
        // Opening a fifo waits until the other end is opened too, so cat must run in the
        // background or the shell would never get to map-view. On a pipe the shell starts both at
        // once.
        std::string line = std::string("cat ") + file + (on_fifo ? " > " + fifo + " & " : " | ") +
                           MAP_VIEW;
        for (const std::string &arg : command)
            line += " '" + arg + "'";
        // For check this gives "cat F > fifo1 & map-view 'check' fifo1", or "cat F | map-view
        // 'check' -" with "-" for standard input. In both map-view is the last command, so the
        // exit code of the shell is its own.
        return run_child({"/bin/sh", "-c", line + (on_fifo ? " " + fifo : " -")}, bounded);
    };
    // Puts one name in place of another throughout the text. The search goes on behind the text
    // put in, so a new name that contains the old one is not replaced again without end.
    auto named = [](std::string text, const std::string &from, const std::string &to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    // simulate's report says how long each strategy took, which no two runs share.
    auto timeless = [](const std::string &text) {
        // Copies the text line by line and leaves out the lines that begin with the 19 characters
        // of "simulation time (s)".
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // Takes the newline in with its line. A last line that has none ends at the end of the
            // text, so the loop still moves on and stops.
            end = end == std::string::npos ? text.size() : end + 1;
            if (text.compare(at, 19, "simulation time (s)") != 0)
                out.append(text, at, end - at);
            at = end;
        }
        return out;
    };
    const std::vector<std::vector<std::string>> commands = {
        {"simulate"}, {"callers", "--sites"}, {"callers"}, {"list"},
        {"check"},    {"replay"},             {"timeline"},
    };
    for (const auto &command : commands) {
        // The page's JSON writes '<' as \u003c.
        std::string stdin_name = command[0] == "timeline" ? "\\u003cstdin>" : "<stdin>";
        SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
        // The path goes last, behind any option, just as the fifo or "-" does, so that the runs
        // differ in nothing but their input.
        std::vector<std::string> on_file = command;
        on_file.push_back(path);
        run_result file = map_view(on_file);
        // Without a good run on the file there is nothing to compare with, so the test ends here
        // and does not go on to misleading differences.
        ASSERT_EQ(file.status, 0) << file.err;
        for (bool on_fifo : {true, false}) {
            SCOPED_TRACE(on_fifo ? "fifo" : "pipe");
            child_result r = through(command, path, on_fifo);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // The name of the file in the expected output is changed to the one this run was
            // given, and the lines with times are dropped on both sides, before the rest must
            // match exactly.
            EXPECT_EQ(timeless(r.out),
                      timeless(named(file.out, path, on_fifo ? fifo : stdin_name)));
            EXPECT_EQ(r.err, "");
        }
    }
    // A broken rule's report, whose list is rebuilt from the file when the
    // file can be read again, goes without it.
    std::string bad = dir.file(
        "bad.txt", history_of({first_two, "2 200 10 free ptr=0x300050 -> ok free=0x300000"}));
    // Only the first line of the report and the status are held here. The blocks around the record
    // are left out of input that cannot be read again, so the report differs from the one for a
    // file.
    for (bool on_fifo : {true, false}) {
        child_result r = through({"check"}, bad, on_fifo);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find(" breaks a rule\n"), std::string::npos) << r.out;
    }
    // Nothing writes to this fifo. An ordinary open for reading would wait for a writer until the
    // 10 seconds had passed, so serve has to see what kind of file it is before that.
    new_fifo();
    child_result served = run_child({MAP_VIEW, "serve", fifo}, bounded);
    // 2 and not 1: the content of the history is not at fault, but the kind of file named on the
    // command line.
    EXPECT_EQ(served.exit_code, 2);
    EXPECT_EQ(served.err, "map-view: serve reads " + fifo +
                              " again at every step, and it is not a regular file (a pipe, a "
                              "fifo or a device): save it to a file first\n");
}

// Separates status 2 from the status 1 of the tests above: the file cannot be opened, or the
// arguments make no sense, before any history is judged.
TEST(history_input, usage_and_file_errors_exit_2) {
    scratch_dir dir;
    std::string path = dir.file("h.txt", history_of(walk));
    run_result missing = map_view({"replay", dir.path() + "/none.txt"});
    EXPECT_EQ(missing.status, 2);
    // Only the first line of the message is compared, so further lines may follow it.
    EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
              "map-view: cannot open " + dir.path() + "/none.txt: No such file or directory");
    EXPECT_EQ(map_view({"check", dir.path() + "/none.txt"}).status, 2);

    // walk has 7 records and 7 is accepted as the state at its end, which makes 8 the first number
    // out of range.
    run_result past = map_view({"replay", path, "--at", "8"});
    EXPECT_EQ(past.status, 2);
    EXPECT_EQ(past.err.substr(0, past.err.find('\n')),
              "map-view: replay: --at 8 lies past the end of " + path + ", which has 7 records");
    // A value that is not a number, and in the next line an option with no value behind it, are
    // both refused although the history itself can be read.
    EXPECT_EQ(map_view({"replay", path, "--at", "x"}).status, 2);
    EXPECT_EQ(map_view({"replay", path, "--at"}).status, 2);
    EXPECT_EQ(map_view({"replay"}).status, 2);
    EXPECT_EQ(map_view({"check"}).status, 2);
    EXPECT_EQ(map_view({"check", path, "--pid"}).status, 2);
    // 0 is refused as a process id, with the same status as leaving the value out.
    EXPECT_EQ(map_view({"check", path, "--pid", "0"}).status, 2);
}

} // namespace
