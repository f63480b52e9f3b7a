// map-view's history commands on what version 2 records and on histories as
// runs leave them: the rules check holds names, the strategy asked for and
// moving reallocs to; a history cut short is read to its last whole line
// with a warning; list shows histories, and the tree of a run's processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <zstd.h>
#include <unistd.h>

#include "view_support.h"

namespace {

const std::string header2 = "allocator-history 2\n"
                            "pid 10\n"
                            "ppid 1\n"
                            "program \"/bin/fixture\"\n"
                            "page-size 4096\n"
                            "start 2026-12-22T09:10:11.123456Z\n"
                            "frames 3\n";

std::string history_of(const std::vector<std::string> &records,
                       const std::string &header = header2) {
    std::string text = header;
    for (const std::string &r : records)
        text += r + "\n";
    return text;
}

// Makes a single zstd frame of the text. ZSTD_compressBound gives the largest size the output can
// need, so the buffer is made that big first and then shrunk to the count of bytes ZSTD_compress
// wrote; without the second resize the file would end in zero bytes.
std::string compressed(const std::string &text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(&out[0], out.size(), text.data(), text.size(), 3));
    return out;
}

// Block 0 labelled "one" in a fresh region at 0x100000, and block 1 split
// off its tail; the records below build on them.
const std::string labelled =
    "1 5 10 malloc_name size=100 label=\"one\" how=first_fit -> 0x100050 real=184 "
    "map=0x100000:4096 name=\"one\" id=0 usage=184";
// Block 0 uses 184 bytes: 100 rounded up to 104, plus the 80-byte header. The split therefore puts
// the new header at 0x100000 + 184 = 0x1000b8 and the user area 80 bytes later, at 0x100108. The
// name is empty because a plain malloc carries no label, even though the bytes came from the block
// named "one".
const std::string second = "2 6 10 malloc size=8 how=first_fit -> 0x100108 real=88 "
                           "split=0x100000 name=\"\" id=1 usage=88";

// What a faulty allocator would write, one fault a history, and the rule
// check names for it; and the cases that look alike but hold.
TEST(history_rules, names_the_asked_strategy_and_moves_are_held_to_their_rules) {
    const std::string realloc_move =
        "2 6 10 realloc ptr=0x100050 size=5000 how=first_fit -> 0x200050 move=0x100000 real=5080 "
        "map=0x200000:8192 name=\"\" id=1 usage=5080";
    const struct {
        const char *name;
        std::vector<std::string> records;
        size_t broken;    // the record that breaks a rule; 0 when all hold
        const char *rule; // the start of the rule's text
    } cases[] = {
        {"a split that keeps the stale name of the bytes it was cut from",
         {labelled, "2 6 10 malloc size=8 how=first_fit -> 0x100108 real=88 split=0x100000 "
                    "name=\"one\" id=1 usage=88"},
         2, "a placement gives the block handed out its name"},
        {"a take that drops the name its block kept",
         {labelled, second, "3 7 10 free ptr=0x100050 -> ok free=0x100000",
          "4 8 10 malloc size=8 how=first_fit -> 0x100050 real=88 take=0x100000 name=\"\" id=2 "
          "usage=88"},
         4, "a placement gives the block handed out its name"},
        {"a take that keeps the name its block had",
         {labelled, second, "3 7 10 free ptr=0x100050 -> ok free=0x100000",
          "4 8 10 malloc size=8 how=first_fit -> 0x100050 real=88 take=0x100000 name=\"one\" id=2 "
          "usage=88"},
         0, ""},
        {"a label that is not written into the block",
         {"1 5 10 malloc_name size=100 label=\"one\" how=first_fit -> 0x100050 real=184 "
          "map=0x100000:4096 name=\"\" id=0 usage=184"},
         1, "a placement gives the block handed out its name"},
        {"a placement with no name=",
         {"1 5 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 id=0 "
          "usage=184"},
         1, "a placement gives the block handed out its name"},
        {"how=none asked for a strategy it knows",
         {"1 5 10 malloc size=100 how=none asked=\"best_fit\" -> 0x100050 real=184 "
          "map=0x100000:4096 name=\"\" id=0 usage=184"},
         1, "how=none carries asked="},
        {"how=none without what was asked",
         {"1 5 10 malloc size=100 how=none -> 0x100050 real=184 map=0x100000:4096 name=\"\" id=0 "
          "usage=184"},
         1, "how=none carries asked="},
        {"a strategy with an asked=",
         {"1 5 10 malloc size=100 how=first_fit asked=\"first_fit\" -> 0x100050 real=184 "
          "map=0x100000:4096 name=\"\" id=0 usage=184"},
         1, "how=none carries asked="},
        {"how=none asked for the empty string",
         {"1 5 10 malloc size=100 how=none asked=\"\" -> 0x100050 real=184 map=0x100000:4096 "
          "name=\"\" id=0 usage=184"},
         0, ""},
        {"a history that stops before a move's release", {labelled, realloc_move}, 0, ""},
        {"a move its thread follows with something else than the release",
         {labelled, realloc_move,
          "3 7 10 malloc size=8 how=first_fit -> 0x200108 real=88 split=0x200000 name=\"\" id=2 "
          "usage=88"},
         3, "a moving realloc is followed by the release"},
        {"a move released after another thread's record",
         {labelled, realloc_move, "3 7 11 print_memory -> ok",
          "4 8 10 free ptr=0x100050 via=realloc -> ok free=0x100000 unmap=0x100000:4096"},
         0, ""},
        {"a failed munmap of a region still in the list",
         {labelled, "2 6 10 munmap base=0x100000 len=4096 -> failed errno=EINVAL"}, 2,
         "a failed munmap follows the release"},
        {"a failed munmap after the release",
         {labelled, "2 6 10 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096",
          "3 7 10 munmap base=0x100000 len=4096 -> failed errno=EINVAL"},
         0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir.file("h.txt", history_of(c.records));
        child_result check = run_map_view({"check", path});
        if (!c.broken) {
            EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
            EXPECT_EQ(check.out, "check: " + std::to_string(c.records.size()) +
                                     " records, all rules hold\n");
            continue;
        }
        EXPECT_EQ(check.exit_code, 1) << check.err;
        std::string first = "check: " + path + ": record " + std::to_string(c.broken) +
                            " (line " + std::to_string(7 + c.broken) + ") breaks a rule\n";
        EXPECT_EQ(check.out.compare(0, first.size(), first), 0) << check.out;
        // The record as the history wrote it, microseconds and all.
        EXPECT_NE(check.out.find("  record:   " + c.records[c.broken - 1] + "\n"),
                  std::string::npos)
            << check.out;
        EXPECT_NE(check.out.find(std::string("  rule:     ") + c.rule), std::string::npos)
            << check.out;
        // The same history compressed is checked the same.
        std::string zst = dir.file("h.zst", compressed(history_of(c.records)));
        child_result again = run_map_view({"check", zst});
        EXPECT_EQ(again.exit_code, 1);
        EXPECT_EQ(again.out.substr(again.out.find('\n')), check.out.substr(check.out.find('\n')));
    }
}

// replay, check, list and timeline read a cut history to its last whole line, say so
// on standard error, and keep their status.
TEST(history_rules, a_cut_history_is_read_to_its_last_whole_line_with_a_warning) {
    const std::vector<std::string> records = {
        labelled, second, "3 7 10 free ptr=0x100050 -> ok free=0x100000", "4 8 10 exit -> ok"};
    std::string whole = history_of(records);
    std::string cut = whole.substr(0, whole.size() - 5);
    scratch_dir dir;
    std::string full = dir.file("full.txt", whole);
    const struct {
        const char *name;
        std::string file;
    } forms[] = {
        {"plain", dir.file("cut.txt", cut)},
        {"compressed", dir.file("cut.zst", compressed(cut))},
    };
    child_result three = run_map_view({"replay", full, "--at", "3"});
    ASSERT_EQ(three.exit_code, 0) << three.err;
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        const std::string warning =
            "map-view: warning: " + form.file + ": history cut after record 3\n";
        child_result replay = run_map_view({"replay", form.file});
        EXPECT_EQ(replay.exit_code, 0);
        EXPECT_EQ(replay.out, three.out);
        EXPECT_EQ(replay.err, warning);
        child_result check = run_map_view({"check", form.file});
        EXPECT_EQ(check.exit_code, 0);
        EXPECT_EQ(check.out, "check: 3 records, all rules hold\n");
        EXPECT_EQ(check.err, warning);
        child_result list = run_map_view({"list", form.file});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_NE(list.out.find("\tcut\t3\t"), std::string::npos) << list.out;
        child_result timeline = run_map_view({"timeline", form.file});
        EXPECT_EQ(timeline.exit_code, 0);
        EXPECT_EQ(timeline.err, warning);
    }
    EXPECT_EQ(run_map_view({"replay", full}).err, "");

    // A move whose release may be the line that was cut stands; cut after a
    // whole line, between the move and its release, it stands too, with a
    // warning of its own.
    std::string moved = history_of(
        {labelled, "2 6 10 realloc ptr=0x100050 size=5000 how=first_fit -> 0x200050 "
                   "move=0x100000 real=5080 map=0x200000:8192 name=\"\" id=1 usage=5080",
         "3 7 10 free ptr=0x100050 via=realloc -> ok free=0x100000 unmap=0x100000:4096"});
    size_t release = moved.rfind("3 7 10");
    std::string in_release = dir.file("in.txt", moved.substr(0, release + 8));
    EXPECT_EQ(run_map_view({"check", in_release}).exit_code, 0);
    std::string before_release = dir.file("before.txt", moved.substr(0, release));
    child_result before = run_map_view({"check", before_release});
    EXPECT_EQ(before.exit_code, 0);
    EXPECT_EQ(before.err, "map-view: warning: " + before_release +
                              ": history cut between record 2's move and the release of the "
                              "block it moved out of\n");
}

// Builds the same seven lines as header2, with the fields that differ between the processes of a
// run filled in. The program is put between the quotes as it is, so a caller must pass a path that
// needs no escape.
std::string header_for(uint64_t pid, uint64_t ppid, const std::string &program,
                       const std::string &start) {
    return "allocator-history 2\npid " + std::to_string(pid) + "\nppid " + std::to_string(ppid) +
           "\nprogram \"" + program + "\"\npage-size 4096\nstart " + start + "\nframes 3\n";
}

// A shell (100) that forked 101, which exec'd a tool, and 102, killed
// mid-line; listed line by line, as JSON, and as the run's tree.
TEST(history_list, lists_histories_and_the_tree_of_their_run) {
    scratch_dir dir;
    const std::string d = dir.path() + "/";
    dir.file("h.100", history_of({labelled, second, "3 40 10 exit -> ok"},
                                 header_for(100, 1, "/bin/sh", "2026-12-22T09:10:11.000000Z")));
    dir.file("h.101",
             header_for(101, 100, "/bin/sh", "2026-12-22T09:10:12.000000Z") +
                 "snapshot next-id=1\nregion base=0x100000 len=4096\n"
                 "block at=0x100000 size=4096 usage=184 id=0 name=\"one\"\nend-snapshot\n"
                 "1 3 101 free ptr=0x100050 -> ok free=0x100000 unmap=0x100000:4096\n");
    dir.file("h.101.2", history_of({"1 2500000 101 exit -> ok"},
                                   header_for(101, 100, "/bin/tool", "2026-12-22T09:10:13.000000Z")));
    dir.file("h.102", history_of({labelled}, header_for(102, 100, "/bin/sh",
                                                        "2026-12-22T09:10:14.000000Z")) +
                          "2 6 10 mall");
    const std::vector<std::string> files = {d + "h.100", d + "h.101", d + "h.101.2", d + "h.102"};

    std::vector<std::string> arguments = {"list"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    child_result list = run_map_view(arguments);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out,
              d + "h.100\t100\t1\t\"/bin/sh\"\texit\t3\t2026-12-22T09:10:11.000000Z\t0.000040\t272\n" +
                  d + "h.101\t101\t100\t\"/bin/sh\"\texec\t1\t2026-12-22T09:10:12.000000Z\t0.000003\t184\n" +
                  d + "h.101.2\t101\t100\t\"/bin/tool\"\texit\t1\t2026-12-22T09:10:13.000000Z\t2.500000\t0\n" +
                  d + "h.102\t102\t100\t\"/bin/sh\"\tcut\t1\t2026-12-22T09:10:14.000000Z\t0.000005\t184\n");
    EXPECT_EQ(list.err, "map-view: warning: " + d + "h.102: history cut after record 1\n");

    // On a terminal the same lines come under a heading, their bytes in units.
    child_options terminal;
    terminal.stderr_on_terminal = true;
    child_result shown = run_child({"/bin/sh", "-c", "exec \"$0\" list \"$1\" \"$2\" 1>&2",
                                    MAP_VIEW, files[0], files[1]},
                                   terminal);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.err.substr(0, shown.err.find('\n', shown.err.find('\n') + 1) + 1),
              "history\tpid\tparent\tprogram\tend\trecords\tstart\tseconds\tpeak in use\n" + d +
                  "h.100\t100\t1\t\"/bin/sh\"\texit\t3\t2026-12-22T09:10:11.000000Z\t0.000040\t272 B\n");

    arguments.insert(arguments.begin() + 1, "--json");
    child_result json = run_map_view(arguments);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json listed = nlohmann::json::parse(json.out);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[1]["kind"], "history");
    EXPECT_EQ(listed[1]["snapshot"], true);
    EXPECT_EQ(listed[1]["ended"], "exec");
    EXPECT_EQ(listed[2]["span_ns"], 2500000000u);
    EXPECT_EQ(listed[0]["peak_in_use"], 272u);

    // The files in any order make the same tree.
    std::vector<std::string> tree = {"list", "--tree", files[3], files[2], files[0], files[1]};
    child_result text = run_map_view(tree);
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out,
              "100 \"/bin/sh\" " + d + "h.100: 3 records, 0.000040 s, peak 272 B in use, exit, strategy first_fit\n" +
                  "  101 \"/bin/sh\" " + d + "h.101: 1 records, 0.000003 s, peak 184 B in use, exec\n" +
                  "  exec 101 \"/bin/tool\" " + d + "h.101.2: 1 records, 2.500000 s, peak 0 B in use, exit\n" +
                  "  102 \"/bin/sh\" " + d + "h.102: 1 records, 0.000005 s, peak 184 B in use, cut, strategy first_fit\n");

    tree.insert(tree.begin() + 1, "--json");
    child_result nested = run_map_view(tree);
    ASSERT_EQ(nested.exit_code, 0) << nested.err;
    nlohmann::json roots = nlohmann::json::parse(nested.out);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["pid"], 100);
    const nlohmann::json &forked = roots[0]["images"][0]["forked"];
    ASSERT_EQ(forked.size(), 2u);
    EXPECT_EQ(forked[0]["images"].size(), 2u);
    EXPECT_EQ(forked[0]["images"][1]["program"], "/bin/tool");
    EXPECT_EQ(forked[1]["pid"], 102);

    // A file that is not a history has no place in a tree.
    std::string map = dir.file("m.txt", "-- Current Memory State --\n");
    EXPECT_EQ(run_map_view({"list", "--tree", files[0], map}).exit_code, 1);
}

// One python3 command under the launcher leaves a history for every process
// and image of the run (the pyenv shim runs bash, then python): list's tree
// holds each once, every exec within its process and every fork under an
// image of the parent.
TEST(history_list, the_tree_of_a_real_run_holds_every_history_once) {
    scratch_dir dir;
    child_options options;
    options.set_env = {{"ALLOCATOR_HISTORY", dir.path() + "/h.%p"}, {"LC_ALL", "C"}};
    options.unset_env = {"LD_PRELOAD"};
    child_result run = run_child({LAUNCHER, "python3", "-c", "import subprocess; "
                                                             "subprocess.run(['true'])"},
                                 options);
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
    std::vector<std::string> files = files_starting_with(dir.path(), "h.");
    // python3 and the true it starts are two programs, so two histories are the least there can
    // be; the exact count depends on how python3 is installed, as a shim adds images of its own.
    ASSERT_GE(files.size(), 2u);

    std::vector<std::string> arguments = {"list", "--tree", "--json"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    child_result listed = run_map_view(arguments);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    nlohmann::json roots = nlohmann::json::parse(listed.out);
    // A multiset keeps doubles, so the comparison after the walk fails for a file the tree shows
    // twice as well as for one it leaves out.
    std::multiset<std::string> seen;
    bool python = false;
    // The walk calls itself for each forked child, which a lambda held in auto could not do by
    // name, hence std::function. It captures by reference, so seen and python gather results over
    // the whole tree.
    std::function<void(const nlohmann::json &)> walk = [&](const nlohmann::json &process) {
        for (const nlohmann::json &image : process["images"]) {
            seen.insert(image["file"].get<std::string>());
            EXPECT_EQ(image["pid"], process["pid"]);
            // A process that leaves by _exit ends its history open.
            EXPECT_TRUE(image["ended"] == "exit" || image["ended"] == "exec" ||
                        image["ended"] == "open")
                << image.dump();
            python |= image["program"].get<std::string>().find("python") != std::string::npos;
            for (const nlohmann::json &child : image["forked"]) {
                EXPECT_EQ(child["ppid"], process["pid"]);
                walk(child);
            }
        }
        // Every image but the last was replaced by exec.
        const nlohmann::json &images = process["images"];
        // Written as i + 1 < size() because size() - 1 would wrap round for an empty list and run
        // past its end.
        for (size_t i = 0; i + 1 < images.size(); ++i)
            EXPECT_EQ(images[i]["ended"], "exec");
    };
    for (const nlohmann::json &root : roots)
        walk(root);
    EXPECT_EQ(seen, std::multiset<std::string>(files.begin(), files.end()));
    EXPECT_TRUE(python);
    // The run is one tree: the launcher's first process is its only root.
    EXPECT_EQ(roots.size(), 1u) << listed.out.substr(0, 2000);
}

} // namespace

namespace {

// pack writes the compact form, dump gives the text back, and the other
// commands read the packed file as they read the text.
TEST(history_compact, pack_and_dump_round_trip_and_refuse_what_they_cannot_do) {
    std::string text = history_of({labelled, second, "3 7 10 free ptr=0x100050 -> ok free=0x100000",
                                   "4 8 10 exit -> ok"});
    scratch_dir dir;
    std::string plain = dir.file("h.txt", text);
    // Only the path is made here, with no file behind it, because pack refuses to write to a file
    // that exists, as the second pack below shows.
    std::string packed = dir.path() + "/h.zst";
    child_result pack = run_map_view({"pack", plain, packed});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    child_result dump = run_map_view({"dump", packed});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_EQ(dump.out, text);
    EXPECT_EQ(run_map_view({"dump", plain}).out, text);
    EXPECT_EQ(run_map_view({"replay", packed}).out, run_map_view({"replay", plain}).out);
    EXPECT_EQ(run_map_view({"check", packed}).out, "check: 4 records, all rules hold\n");

    child_result again = run_map_view({"pack", plain, packed});
    // The status tells the two refusals apart: 2 when the output file cannot be written, 1 when
    // the input is a history pack does not take. Neither may leave a trace: the existing h.zst
    // still dumps to the same text, and v1.zst is not created.
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_EQ(again.err, "map-view: cannot write " + packed + ": File exists\n");
    std::string v1 = dir.file("v1.txt", "allocator-history 1\npid 1\n");
    child_result old = run_map_view({"pack", v1, dir.path() + "/v1.zst"});
    EXPECT_EQ(old.exit_code, 1);
    EXPECT_EQ(old.err, "map-view: " + v1 + ": pack takes a version 2 history\n");
    EXPECT_NE(access((dir.path() + "/v1.zst").c_str(), F_OK), 0) << "a refused pack leaves no file";
    EXPECT_EQ(run_map_view({"dump", packed}).out, text) << "the file pack would not overwrite";
    EXPECT_EQ(run_map_view({"pack", plain}).exit_code, 2);
}

// The strategy a history's records read is told beside the list of its
// run, and a value of ALLOCATOR_ALGORITHM that names none is shown as asked.
TEST(history_list, the_tree_tells_the_strategy_asked_and_the_one_used) {
    const std::string none = "how=none asked=\"bestfit\"";
    auto with_how = [](std::string record, const std::string &how) {
        return record.replace(record.find("how=first_fit"), 13, how);
    };
    const struct {
        const char *name;
        std::vector<std::string> records;
        std::string told; // the end of the tree's line
    } cases[] = {
        {"first fit", {labelled, second}, "exit, strategy first_fit"},
        {"a value that names no strategy", {with_how(labelled, none)},
         "exit, strategy none (asked \"bestfit\": no such strategy, so no reuse)"},
        {"the empty value", {with_how(labelled, "how=none asked=\"\"")},
         "exit, strategy none (asked \"\": no such strategy, so no reuse)"},
        {"two strategies", {labelled, with_how(second, "how=best_fit")},
         "exit, strategy first_fit, best_fit"},
        {"no allocation", {}, "exit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::vector<std::string> records = c.records;
        records.push_back(std::to_string(records.size() + 1) + " 9 10 exit -> ok");
        std::string path = dir.file("h.100", history_of(records));
        child_result tree = run_map_view({"list", "--tree", path});
        EXPECT_EQ(tree.exit_code, 0) << tree.err;
        EXPECT_EQ(tree.out.substr(tree.out.rfind(" in use, ") + 9), c.told + "\n");
    }
}

} // namespace
