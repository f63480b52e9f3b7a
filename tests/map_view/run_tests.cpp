// The history commands on a whole run: a run's folder, several histories or
// a glob of a run's files. A command that reads one process reads the main
// one (the most bytes asked for, then the most records, then the latest)
// or the one --pid names, and says which; list takes the folder and totals
// it; callers --all totals every process; map-view draws the main map of
// several.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "map_text.h"
#include "view_support.h"

namespace {

// The first `records` of a malloc of 100 bytes, one of 8 split off its
// tail, and the free of that one; or a malloc of `big` bytes alone.
std::string history(uint64_t pid, uint64_t ppid, const std::string &second, size_t records,
                    size_t big = 0) {
    // The pid also forms the program name, so pid 22 runs /bin/p22. second is spliced into the
    // start time as it stands, so it needs two digits.
    std::string text = "allocator-history 2\npid " + std::to_string(pid) + "\nppid " +
                       std::to_string(ppid) + "\nprogram \"/bin/p" + std::to_string(pid) +
                       "\"\npage-size 4096\nstart 2026-12-22T09:10:" + second +
                       ".000000Z\nframes 3\nstack 1 0 0x1000\n";
    // Each record builds on the ones before it, so the first one, two or three make a consistent
    // history. 100 bytes round up to 104 and an 80-byte header makes 184. The next header is then
    // at 0x100000 + 184 = 0x1000b8 and its pointer 80 bytes on, at 0x100108, which the third
    // record frees.
    const char *records_in_order[] = {
        "1 5 1 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 name=\"\" "
        "id=0 usage=184 st=1",
        "2 6 1 malloc size=8 how=first_fit -> 0x100108 real=88 split=0x100000 name=\"\" id=1 "
        "usage=88 st=1",
        "3 7 1 free ptr=0x100108 -> ok free=0x1000b8 st=1",
    };
    // There are three records to take from, so a larger count would read past the array.
    for (size_t i = 0; i < records; ++i)
        text += std::string(records_in_order[i]) + "\n";
    // This record reuses number 1, id 0 and the address of the first record above, so it goes with
    // records at 0. big is not rounded here, so pass a multiple of 8: 1000 gives a real size of
    // 1080 and one mapped page.
    if (big) {
        const std::string real = std::to_string(big + 80);
        text += "1 5 1 malloc size=" + std::to_string(big) + " how=first_fit -> 0x100050 real=" +
                real + " map=0x100000:" + std::to_string((big + 80 + 4095) / 4096 * 4096) +
                " name=\"\" id=0 usage=" + real + " st=1\n";
    }
    return text;
}

// A run as record leaves one: pid 20 forked 21, 22 and 23; 22 then exec'd.
// 23 asked for the most bytes, in its one record; 21 and 22 asked for as
// many, 22 in more records; 20 and 22's second image tie in everything but
// their start.
struct run_fixture {
    // Declared before folder, whose initialiser calls dir.path(): members are built in the order
    // they are declared.
    scratch_dir dir;
    std::string folder = dir.path() + "/run";
    std::string h20, h21, h22, h22_2, h23;
    run_fixture() {
        mkdir(folder.c_str(), 0777);
        // Bytes asked for are 100 for 20 and for 22's second image, 100 + 8 = 108 for 21 and 22,
        // and 1000 for 23. The free that ends 22's history only adds a record.
        h20 = dir.file("run/history.20", history(20, 1, "11", 1));
        h21 = dir.file("run/history.21", history(21, 20, "12", 2));
        h22 = dir.file("run/history.22", history(22, 20, "13", 3));
        h22_2 = dir.file("run/history.22.2", history(22, 20, "14", 1));
        h23 = dir.file("run/history.23", history(23, 20, "15", 0, 1000));
        // A map and a log lie beside the histories, so a command given the folder has to pass over
        // them. The blocks fill one page, 184 + 3912 = 4096, and the totals test relies on these
        // figures.
        dir.file("run/map.20", "# pid 20 ppid 1 program \"/bin/p20\" ended "
                               "2026-12-22T09:10:15.000000Z\n" +
                                   map_text({{0x100000, {{184, 184, ""}, {3912, 0, ""}}}}) +
                                   "-- End of Memory State --\n");
        dir.file("run/log.20", "free(): Freeing block:, region size: 4096\n");
    }
};

TEST(runs, a_command_that_reads_one_process_reads_the_main_one_or_the_one_asked) {
    run_fixture run;
    // The first four rows try the ranking: 1000 bytes win the folder; 21 and 22 tie at 108 bytes
    // and 3 records beat 2; 20 and 22's second image tie on both and second 14 beats 11; 23 beats
    // 22 on bytes despite having fewer records. --pid 22 still leaves two images to rank, 108
    // bytes against 100.
    const struct {
        std::vector<std::string> arguments;
        std::string chosen;
        // False where a single history is left to read, even with a map and a log named beside it.
        bool said; // the choice is told on standard error
    } cases[] = {
        {{run.folder}, run.h23, true},
        {{run.h21, run.h22}, run.h22, true},
        {{run.h20, run.h22_2}, run.h22_2, true},
        {{run.h22, run.h23}, run.h23, true},
        {{run.folder + "/map.20", run.h21, run.folder + "/log.20"}, run.h21, false},
        {{run.folder, "--pid", "22"}, run.h22, true},
        {{"--pid", "20", run.folder}, run.h20, true},
        {{run.h22_2}, run.h22_2, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{"dump"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        child_result r = run_map_view(argv);
        ASSERT_EQ(r.exit_code, 0) << argv[1] << r.err;
        // dump must give the history back byte for byte, and no two of the files are alike, so the
        // output tells which one was read.
        EXPECT_EQ(r.out, read_file(c.chosen)) << argv[1] << " should read " << c.chosen;
        // Checked both ways: the choice must open standard error when said is true and must not
        // when it is false.
        EXPECT_EQ(r.err.find("map-view: dump: " + c.chosen + " (pid ") == 0, c.said) << r.err;
    }
    scratch_dir empty;
    const struct {
        std::vector<std::string> arguments;
        // A part of the message, looked for anywhere on standard error. The 5 in the first row
        // counts histories, not the seven files in the folder.
        std::string said;
    } refused[] = {
        {{run.folder, "--pid", "99"}, "no history of pid 99 among the 5 named"},
        {{empty.path()}, empty.path() + " holds no history"},
        {{run.folder + "/map.20", run.folder + "/log.20"}, "none of the files named is a history"},
        {{run.folder, "--pid", "x"}, "--pid needs a process id"},
    };
    for (const auto &c : refused) {
        std::vector<std::string> argv{"dump"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        child_result r = run_map_view(argv);
        EXPECT_EQ(r.exit_code, 2) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(runs, every_one_process_command_takes_a_folder) {
    run_fixture run;
    // The subcommand comes first in each row, because command[0] is also the name expected at the
    // head of the message.
    const std::vector<std::vector<std::string>> commands = {
        {"replay"}, {"check"}, {"timeline"}, {"simulate", "--strategy", "first_fit"},
        {"callers"}, {"callers", "--sites"},
    };
    for (const auto &command : commands) {
        // Naming the folder and naming its five histories must lead to the same choice and the
        // same count.
        for (const std::vector<std::string> &named :
             {std::vector<std::string>{run.folder},
              {run.h20, run.h21, run.h22, run.h22_2, run.h23}}) {
            std::vector<std::string> argv = command;
            argv.insert(argv.end(), named.begin(), named.end());
            child_result r = run_map_view(argv);
            EXPECT_EQ(r.exit_code, 0) << command[0] << ": " << r.err;
            EXPECT_FALSE(r.out.empty()) << command[0];
            EXPECT_NE(r.err.find(command[0] + ": " + run.h23 + " (pid 23 \"/bin/p23\"): the most "
                                                                "bytes asked for of 5 histories"),
                      std::string::npos)
                << r.err;
        }
    }
    // --diff's two sides are each a run's main process.
    child_result diff = run_map_view({"callers", "--diff", run.folder, run.h20});
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    // The first argument is the old side, and the folder resolves to pid 23 there.
    EXPECT_NE(diff.out.find("old " + run.h23 + ":"), std::string::npos) << diff.out;
}

TEST(runs, list_and_callers_take_the_folder_and_total_its_processes) {
    run_fixture run;
    child_result tree = run_map_view({"list", "--tree", run.folder});
    ASSERT_EQ(tree.exit_code, 0) << tree.err;
    EXPECT_EQ(tree.out.find("20 \"/bin/p20\" " + run.h20 + ": 1 records"), 0u) << tree.out;
    // The newline and the two spaces pin the depth, one step below the unindented 20, and exec
    // marks a second image of the same pid.
    EXPECT_NE(tree.out.find("\n  exec 22 \"/bin/p22\" " + run.h22_2 + ": 1 records"),
              std::string::npos)
        << tree.out;

    // Every record allocates from the one stack: 1 + 2 + 2 + 1 + 1
    // allocations; the run's main process made one.
    const struct {
        std::vector<std::string> arguments;
        // The stack's one frame, then its weight. 20 and 21 together give 1 + 2 = 3; without --all
        // only pid 23's single allocation counts.
        std::string folded;
    } cases[] = {
        {{"--all", run.folder}, "0x1000 7\n"},
        {{"--all", run.h20, run.h21}, "0x1000 3\n"},
        {{run.folder}, "0x1000 1\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{"callers", "--folded", "--weight", "allocations"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        child_options o;
        // Without a symbolizer the frame stays the bare address 0x1000. run_map_view takes no
        // environment, so run_child is used and the program's path has to be put in front of the
        // arguments.
        o.set_env = {{"MAP_VIEW_SYMBOLIZER", "none"}};
        argv.insert(argv.begin(), MAP_VIEW);
        child_result r = run_child(argv, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.folded) << c.arguments[0];
    }
    child_result text = run_map_view({"callers", "--all", run.folder});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    // The free is a record but not an allocation, hence 8 against 7.
    EXPECT_EQ(text.out.find("5 histories: 8 records, 7 allocations\n"), 0u) << text.out;
    child_result refused = run_map_view({"callers", "--all", "--pid", "20", run.folder});
    EXPECT_EQ(refused.exit_code, 2);

    // The totals' line sums the lines above it: 1 + 2 + 3 + 1 + 1 records,
    // the peaks 184 + 272 + 272 + 184 + 1080 bytes.
    child_result total = run_map_view({"list", "--total", run.folder});
    ASSERT_EQ(total.exit_code, 0) << total.err;
    // The peak of 22 comes before its free, so it is 184 + 88 = 272, the same as that of 21.
    EXPECT_NE(total.out.find("\ntotal of 5 histories\t-\t-\t-\t-\t8\t-\t-\t1992\n"),
              std::string::npos)
        << total.out;
    child_result maps = run_map_view({"list", "--total", run.folder + "/map.20", run.folder +
                                      "/map.20"});
    // A map named twice is counted twice: its one region, two blocks, 184 bytes in use and 4096
    // mapped are all doubled.
    EXPECT_NE(maps.out.find("\ntotal of 2 maps\t-\t-\t-\t-\t2\t4\t368\t8192\n"),
              std::string::npos)
        << maps.out;
    EXPECT_EQ(run_map_view({"list", "--total", "--json", run.folder}).exit_code, 2);
}

TEST(runs, several_maps_draw_the_main_process_map) {
    scratch_dir dir;
    auto map_of = [&](uint64_t pid, size_t count) {
        std::vector<block_spec> blocks;
        for (size_t i = 0; i < count; ++i)
            blocks.push_back({512, 184, ""});
        // Program and end time are the same in each map, so only the pid and the blocks can decide
        // between them.
        return dir.file("map." + std::to_string(pid),
                        "# pid " + std::to_string(pid) + " ppid 1 program \"/bin/p\" ended "
                        "2026-12-22T09:10:15.000000Z\n" + map_text({{0x100000, blocks}}) +
                            "-- End of Memory State --\n");
    };
    // The largest map is in the middle, so taking simply the first or the last one named would
    // fail.
    std::vector<std::string> maps = {map_of(30, 2), map_of(31, 5), map_of(32, 3)};
    const struct {
        std::vector<std::string> arguments;
        uint64_t pid;
    } cases[] = {
        {maps, 31},
        {{dir.path()}, 31},
        {{maps[0], maps[2]}, 32},
        {{"--pid", "30", dir.path()}, 30},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{"--json"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        child_result r = run_map_view(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto drawn = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_EQ(drawn["process"]["pid"], c.pid) << r.out.substr(0, 200);
        // The space after the pid keeps a longer number with the same leading digits from
        // matching.
        EXPECT_NE(r.err.find("(pid " + std::to_string(c.pid) + " "), std::string::npos) << r.err;
    }
    // A pid without a map ends with status 1 here, whereas dump ends with 2 for a pid without a
    // history.
    EXPECT_EQ(run_map_view({"--pid", "33", dir.path()}).exit_code, 1);
}

} // namespace
