// What map-view accepts as a map, what it skips, and the message and status
// each kind of input that is not a map gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include <unistd.h>

#include "map_text.h"
#include "view_support.h"

namespace {

// Feeds map-view hand-made maps, good and broken, and compares its exit status, standard output
// and standard error with what each input should give. The constants build one small good map, and
// most cases damage or surround it, so a case's expected line number follows from where its pieces
// stand. Tests write the text to a scratch folder and run the program as a child process. Status 1
// means that the input is not a sound map; status 2 means that the arguments or the files were at
// fault.
const std::string title = std::string(map_title) + "\n";
// The region spans 0x1000 bytes, which is the 4096 given as its length; the two have to agree.
const std::string region = region_line(0x7f0000001000, 0x7f0000002000, 4096);
// 0x1248 less 0x1000 is 0x248, or 584 bytes. Usage equals the size, so the block has no free tail,
// and usable is 584 less the 80-byte header, 504.
const std::string first = block_line(0x7f0000001000, 0x7f0000001248, 0, "a", 584, 584, 504);
// Starts where the first block ends and reaches the region's end: 584 + 3512 = 4096. A usage of 0
// marks a free block, whose usable bytes are then 0 too.
const std::string second = block_line(0x7f0000001248, 0x7f0000002000, 1, "", 3512, 0, 0);
// Takes four lines: title 1, region 2, blocks 3 and 4. The line numbers expected below count on
// this. The pieces must be defined above it, as constants in one file are initialized in order.
const std::string good_map = title + region + first + second;

// The lines around a map the allocator leaves at exit.
const std::string process_line =
    "# pid 4242 ppid 4200 program \"/bin/x\" ended 2026-12-22T09:10:11.123456Z\n";
const std::string end_line = "-- End of Memory State --\n";
// The pid in the message comes from process_line, so the two must change together.
const std::string cut_message = "cut map: the map pid 4242 left at exit lacks its last line "
                                "\"-- End of Memory State --\"; the file was cut short";

// Takes its own copy, so the shared constant stays whole. The line must not be empty, as pop_back
// on an empty string is undefined.
std::string without_newline(std::string line) {
    line.pop_back();
    return line;
}

TEST(input, each_kind_of_bad_input_names_its_line_and_fails) {
    // One byte more than the 32 that a label may have.
    const std::string long_label(33, 'x');
    // Written out by hand because the size, twenty nines, is beyond the largest 64-bit number,
    // 18446744073709551615, and so could not be passed as one.
    const std::string huge_size =
        "[BLOCK]  0x7f0000001000-0x7f0000001248 (0) 'a' 99999999999999999999 584 504\n";
    // The cases about block positions keep the other numbers true, so that only the rule under
    // test is broken. In the gap case the block starts at 0x1250, 8 bytes after the first ends at
    // 0x1248, and its size is given as 3504 to match its addresses. In the case of usage beyond
    // the size, usable is 3920, which is still 4000 less 80.
    const struct {
        const char *name;
        std::string input;
        int line; // 0: the message names no line
        // Columns count from 1. In the address case "[REGION] " fills columns 1 to 9 and "0x7f00"
        // 10 to 15, so the first 'z' is at 16. For the number beyond 64 bits the column is
        // computed with find, which counts from 0, hence the + 1.
        std::string message;
    } cases[] = {
        {"block line cut inside its label",
         title + region + "[BLOCK]  0x7f0000001000-0x7f0000001248 (0) 'Test Allo\n" + second, 3,
         "truncated block line: it ends inside the label (no closing quote)"},
        {"block line cut in its numbers",
         title + region + "[BLOCK]  0x7f0000001000-0x7f0000001248 (0) 'a' 584 584\n" + second, 3,
         "truncated block line: it ends before the space after the usage"},
        {"input ending inside a line", title + region + first + without_newline(second), 4,
         "truncated map: the input ends in the middle of this line"},
        {"region line cut", title + "[REGION] 0x7f0000001000-0x7f0000002000\n" + first, 2,
         "truncated region line: it ends before the space after the end address"},
        {"address that is not hexadecimal",
         title + "[REGION] 0x7f00zz001000-0x7f0000002000 4096\n", 2,
         "malformed region line: expected the '-' after the base address at column 16, found "
         "\"zz001000-0x7\""},
        {"unknown map line", title + region + first + "[FREE] 0x7f0000001248\n" + second, 4,
         "unknown map line [FREE]: a map holds only [REGION] and [BLOCK] lines"},
        {"region length disagreeing with its addresses",
         title + region_line(0x7f0000001000, 0x7f0000002000, 8192) + first + second, 2,
         "region length 8192 disagrees with its addresses 0x7f0000001000-0x7f0000002000, which "
         "span 4096 bytes"},
        {"region ending before it starts",
         title + region_line(0x7f0000002000, 0x7f0000001000, 4096), 2,
         "region 0x7f0000002000-0x7f0000001000 ends before it starts"},
        {"block beyond its region's end",
         title + region + first +
             block_line(0x7f0000001248, 0x7f0000002008, 1, "", 3520, 0, 0),
         4,
         "block 0x7f0000001248-0x7f0000002008 lies outside its region "
         "0x7f0000001000-0x7f0000002000 (line 2)"},
        {"block before its region's base",
         title + region + block_line(0x7f0000000000, 0x7f0000000248, 0, "a", 584, 584, 504), 3,
         "block 0x7f0000000000-0x7f0000000248 lies outside its region "
         "0x7f0000001000-0x7f0000002000 (line 2)"},
        {"block size disagreeing with its addresses",
         title + region + block_line(0x7f0000001000, 0x7f0000001248, 0, "a", 600, 584, 504) +
             second,
         3,
         "block 0x7f0000001000-0x7f0000001248: its size 600 disagrees with its addresses, which "
         "span 584 bytes"},
        {"gap between blocks",
         title + region + first + block_line(0x7f0000001250, 0x7f0000002000, 1, "", 3504, 0, 0),
         4,
         "block 0x7f0000001250-0x7f0000002000 leaves 8 bytes after the block before it, at "
         "0x7f0000001248, that no block covers"},
        {"blocks overlapping",
         title + region + first + block_line(0x7f0000001240, 0x7f0000002000, 1, "", 3520, 0, 0),
         4,
         "block 0x7f0000001240-0x7f0000002000 overlaps the block before it, which ends at "
         "0x7f0000001248"},
        {"first block away from its region's base",
         title + region + block_line(0x7f0000001008, 0x7f0000002000, 0, "", 4088, 0, 0), 3,
         "block 0x7f0000001008-0x7f0000002000 leaves 8 bytes after its region's base "
         "0x7f0000001000, that no block covers"},
        {"blocks ending before their region does", title + region + first, 2,
         "the blocks of region 0x7f0000001000-0x7f0000002000 end at 0x7f0000001248, 3512 bytes "
         "before the region's end"},
        {"region without blocks",
         title + region + region_line(0x7f0000003000, 0x7f0000004000, 4096), 2,
         "region 0x7f0000001000-0x7f0000002000 has no blocks"},
        {"usage beyond the block's size",
         title + region + first +
             block_line(0x7f0000001248, 0x7f0000002000, 1, "", 3512, 4000, 3920),
         4, "block 0x7f0000001248-0x7f0000002000: its usage 4000 exceeds its size 3512"},
        {"usage smaller than the header",
         title + region + first + block_line(0x7f0000001248, 0x7f0000002000, 1, "", 3512, 40, 0),
         4, "block 0x7f0000001248-0x7f0000002000: its usage 40 is less than the 80-byte header"},
        {"usable bytes other than usage less the header",
         title + region + block_line(0x7f0000001000, 0x7f0000001248, 0, "a", 584, 584, 500) +
             second,
         3,
         "block 0x7f0000001000-0x7f0000001248: its usable bytes 500 should be 504, its usage "
         "less the 80-byte header"},
        {"free block with usable bytes",
         title + region + first + block_line(0x7f0000001248, 0x7f0000002000, 1, "", 3512, 0, 8),
         4, "block 0x7f0000001248-0x7f0000002000: its usable bytes 8 should be 0 for a free block"},
        {"block line before any region line", title + first, 2,
         "block line before any region line"},
        {"map lines without a title", "starting\n" + region + first + second, 2,
         "region line outside a map: no \"-- Current Memory State --\" line before it"},
        {"map line after the map has ended", good_map + "done\n" + first, 6,
         "block line outside a map: no \"-- Current Memory State --\" line before it"},
        {"regions overlapping",
         good_map + region_line(0x7f0000001800, 0x7f0000002800, 4096) +
             block_line(0x7f0000001800, 0x7f0000002800, 2, "", 4096, 0, 0),
         5,
         "region 0x7f0000001800-0x7f0000002800 overlaps region 0x7f0000001000-0x7f0000002000 "
         "(line 2)"},
        {"label longer than the name field",
         title + region + block_line(0x7f0000001000, 0x7f0000001248, 0, long_label, 584, 584, 504) +
             second,
         3, "malformed block line: the label is 33 bytes long, more than the 32 of the name field"},
        {"number beyond 64 bits", title + region + huge_size + second, 3,
         "malformed block line: the size at column " +
             std::to_string(huge_size.find("9999") + 1) + " does not fit in 64 bits"},
        {"a later map broken", good_map + "between\n" + title + region + first, 7,
         "the blocks of region 0x7f0000001000-0x7f0000002000 end at 0x7f0000001248, 3512 bytes "
         "before the region's end"},
        {"no map at all", "hello\n[INFO] not a map\n", 0,
         "no memory map in the input (no \"-- Current Memory State --\" line)"},
        // A line is at most 1 MiB: what has no newline within that is not a
        // map, whether a newline comes later or never.
        {"a line past 1 MiB", good_map + std::string((1 << 20) + 1, 'x') + "\n" + good_map, 5,
         "not a map: a line runs past 1048576 bytes with no newline"},
        {"bytes with no newline", std::string(3 << 20, '\0'), 1,
         "not a map: a line runs past 1048576 bytes with no newline"},
        // Cut after a whole region, what is left reads as a smaller map.
        {"map left at exit cut at a region's end", process_line + good_map, 2, cut_message},
        {"map left at exit cut, then other output", process_line + good_map + "done\n", 2,
         cut_message},
        {"map left at exit cut, then another map", process_line + good_map + good_map, 2,
         cut_message},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("bad.map", c.input);
        child_result result = run_map_view({path});
        EXPECT_EQ(result.exit_code, 1);
        // A broken map gives no partial picture: nothing may reach standard output before the
        // whole input has been accepted.
        EXPECT_EQ(result.out, "");
        std::string where = c.line ? path + ":" + std::to_string(c.line) : path;
        // The whole of standard error is compared, so one fault gives one message, with no
        // follow-on errors after it.
        EXPECT_EQ(result.err, "map-view: " + where + ": " + c.message + "\n");
    }
    // A line of exactly 1 MiB is a line (here one the maps around skip).
    std::string longest = dir.file("longest.map", good_map + std::string(1 << 20, 'x') + "\n");
    // The limit counts the bytes before the newline: 1048576 pass here, while 1048577 fail in the
    // case above.
    EXPECT_EQ(run_map_view({longest}).exit_code, 0);
    // Input that never ends is refused once its first line runs past the
    // limit, by the picture and by list alike.
    child_options bounded;
    // A reader that waited for a newline or for the end of /dev/zero would never return. The time
    // limit turns that hang into a failed test.
    bounded.timeout_seconds = 10;
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{MAP_VIEW, "/dev/zero"},
          std::vector<std::string>{MAP_VIEW, "list", "/dev/zero"}}) {
        child_result endless = run_child(command, bounded);
        EXPECT_EQ(endless.exit_code, 1) << command.back();
        EXPECT_EQ(endless.err, "map-view: /dev/zero:1: not a map: a line runs past 1048576 bytes "
                               "with no newline\n");
    }
}

// Each data-line attribute holds a line number of the input, which moves when text comes before
// the map: two lines in front turn the region's 2 into 4. With these removed, the pictures can be
// compared byte for byte. The pattern is static so that it is compiled just once.
std::string without_line_numbers(const std::string &svg) {
    static const std::regex line_attribute(" data-line=\"[0-9]+\"");
    return std::regex_replace(svg, line_attribute, "");
}

// Lines that are not map lines are a program's other output; a map read out
// of it is drawn just as the map alone.
TEST(input, lines_around_a_map_that_are_not_map_lines_are_skipped) {
    scratch_dir dir;
    // The picture of the bare map is the measure for each case below.
    child_result alone = run_map_view({dir.file("alone.map", good_map)});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    // "[x] done" right after the last block counts as other output, whereas "[FREE]" in the same
    // place is refused as an unknown map line in the test above. The earlier map is complete and
    // valid, so this case shows that the last map is drawn, not that a bad one is passed over.
    const struct {
        const char *name;
        std::string input;
    } cases[] = {
        {"output before and after", "starting\n\n" + good_map + "done\n"},
        {"bracketed output outside the map", "[INFO] starting\n" + good_map + "\n[INFO] done\n"},
        {"bracketed output that is no map line", good_map + "[x] done\n"},
        {"an earlier map", title + region_line(0x7f0000005000, 0x7f0000006000, 4096) +
                               block_line(0x7f0000005000, 0x7f0000006000, 9, "", 4096, 100, 20) +
                               "between\n" + good_map},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result result = run_map_view({dir.file("noisy.map", c.input)});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Skipped lines are passed over silently, without a warning.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(without_line_numbers(result.out), without_line_numbers(alone.out));
    }
}

TEST(input, standard_input_is_read_without_a_file_or_with_a_dash) {
    scratch_dir dir;
    std::string path = dir.file("input.map", good_map);
    child_result from_file = run_map_view({path});
    ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
    // Each string starts with a space, or is empty, because it is pasted straight after the
    // program's name in the shell command.
    for (const char *arguments : {"", " -", " --json", " --json -"}) {
        SCOPED_TRACE(arguments);
        // Here $0 is map-view and $1 the map. The arguments stand outside the quotes so that the
        // shell splits " --json -" into two words.
        std::string command = std::string("exec \"$0\"") + arguments + " < \"$1\"";
        child_result piped = run_child({"/bin/sh", "-c", command, MAP_VIEW, path});
        EXPECT_EQ(piped.exit_code, 0) << piped.err;
        // The expected output comes from reading the same map by name, so it must not depend on
        // how the input was given.
        child_result expected =
            std::string(arguments).find("--json") == std::string::npos
                ? from_file
                : run_map_view({"--json", path});
        EXPECT_EQ(piped.out, expected.out);
    }
}

// A label may hold a newline, which print_memory writes as it is: the block
// line then spans two lines of the input.
TEST(input, a_label_holding_a_newline_continues_on_the_next_line) {
    const std::string map =
        title + region + block_line(0x7f0000001000, 0x7f0000001248, 0, "two\nlines", 584, 584, 504) +
        second;
    scratch_dir dir;
    child_result result = run_map_view({dir.file("newline.map", map)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    picture p = read_picture(result.out);
    ASSERT_EQ(p.error, "");
    // Two blocks, not three: the second half of the label is not taken for a line of its own.
    ASSERT_EQ(p.blocks.size(), 2u);
    // The three bytes e2 90 8a are the UTF-8 form of U+240A, the visible symbol for a line feed,
    // so the title shows the break without holding one.
    EXPECT_NE(p.blocks[0].title.find("label 'two\xe2\x90\x8alines'"), std::string::npos)
        << p.blocks[0].title;
}

// A map left at exit ends with its end line; print_memory's own map on
// standard output has none, and needs none.
TEST(input, a_map_that_shows_its_end_reads_as_whole) {
    scratch_dir dir;
    // A process line is what makes the end line necessary, and it does so for its own map only. In
    // the last input the first map is closed by its end line, so the second, which has none, is
    // still whole.
    for (const std::string &input :
         {process_line + good_map + end_line, good_map, good_map + end_line,
          process_line + good_map + end_line + "more output\n" + good_map}) {
        SCOPED_TRACE(input);
        child_result result = run_map_view({"--json", dir.file("whole.map", input)});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
}

// The allocator writes a label's bytes that could break the line as \xNN;
// they read back as the bytes themselves. A backslash that starts no such
// escape, as an older map holds it, is the byte itself.
TEST(input, escaped_label_bytes_read_back) {
    const struct {
        const char *name;
        // The doubled backslashes are C++ escapes: "\\x27" is the four characters \x27 in the map.
        // An escape needs two hexadecimal digits, so "\\x4" at the end of a label stays as three
        // characters. The newline case takes 35 bytes as written but 26 once decoded, and it is
        // accepted, so the 32-byte limit applies to the decoded label. Its decoded newline and
        // block text stay inside the label and start no block.
        std::string shown, label;
    } cases[] = {
        {"quote", "it\\x27s", "it's"},
        {"backslash", "a\\x5cb", "a\\b"},
        {"newline and a block line", "x\\x0a[BLOCK]  0x1-0x2 (1) \\x27y\\x27",
         "x\n[BLOCK]  0x1-0x2 (1) 'y'"},
        {"control byte and DEL", "\\x01\\x7f", "\x01\x7f"},
        {"upper-case digits", "\\x4A", "J"},
        {"a backslash that is no escape", "a\\b\\x4", "a\\b\\x4"},
        {"ordinary", "Test Allocation: 4", "Test Allocation: 4"},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string map = title + region +
                          block_line(0x7f0000001000, 0x7f0000001248, 0, c.shown, 584, 584, 504) +
                          second;
        child_result result = run_map_view({"--json", dir.file("label.map", map)});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // The last argument turns exceptions off: bad JSON gives a discarded value, which the next
        // line reports as a test failure before anything is looked up in it.
        nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << result.out;
        EXPECT_EQ(report["regions"][0]["blocks"][0]["label"], c.label);
    }
}

TEST(input, a_map_of_nothing_is_drawn_empty) {
    scratch_dir dir;
    // The title alone makes a map, one with no regions. Input without a title is an error instead,
    // as the "no map at all" case shows.
    child_result result = run_map_view({dir.file("empty.map", title)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    picture p = read_picture(result.out);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.blocks.empty());
}

TEST(input, usage_and_file_errors_exit_with_status_2) {
    scratch_dir dir;
    // This file is sound, so the errors below come from the arguments or from the other paths. In
    // the folder case it lies beside the dangling link and does not save the run.
    std::string map = dir.file("good.map", good_map);
    // A folder stands for its maps: one that names a file gone is an I/O error.
    symlink((dir.path() + "/gone.map").c_str(), (dir.path() + "/link.map").c_str());
    // In the "--pid" case the map's path stands where the number should, so it is taken as the
    // option's bad value and not as a file.
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::string message; // the first line on standard error
    } cases[] = {
        {"unknown option", {"--bogus", map}, "map-view: unexpected argument '--bogus'"},
        {"two files, one missing", {map, dir.path() + "/missing.map"},
         "map-view: cannot open " + dir.path() + "/missing.map: No such file or directory"},
        {"--pid without a number", {"--pid", map}, "map-view: --pid needs a process id"},
        {"missing file", {dir.path() + "/missing.map"},
         "map-view: cannot open " + dir.path() + "/missing.map: No such file or directory"},
        {"folder", {dir.path()},
         "map-view: cannot open " + dir.path() + "/link.map: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result result = run_map_view(c.arguments);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        // Only the first line is compared, so more text may follow it. If there is no newline,
        // find gives npos and substr keeps the whole text.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.message);
    }
    child_result help = run_map_view({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // page begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: map-view [--json] [FILE]\n", 0), 0u) << help.out;
}

// Each command's --help is its own page, and each usage error is its line and
// where to read more, not the manual.
TEST(input, help_and_usage_errors_name_one_command) {
    const struct {
        const char *command;
        // The command's name is put in front of these before the run, so an empty list means the
        // command with no arguments at all.
        std::vector<std::string> bad; // arguments that are a usage error
        std::string error;            // its line, after "map-view: <command>: "
    } cases[] = {
        {"list", {"--bogus"}, "unexpected argument '--bogus'"},
        {"replay", {"h", "--at", "x"}, "--at takes a record number, not 'x'"},
        {"check", {}, "no history given"},
        {"callers", {"--depth", "0", "h"}, "--depth needs a number of levels, 1 or more"},
        {"timeline", {"a", "--bogus"}, "unexpected argument '--bogus'"},
        {"simulate", {"h", "--strategy", "fast"},
         "unknown strategy 'fast' (first_fit, best_fit, worst_fit, none, recorded)"},
        {"serve", {"h", "--port", "x"}, "not a port number: x"},
        {"dump", {}, "no history given"},
        {"pack", {"h"}, "needs a history and the file to write"},
        {"record", {"--frames", "0", "true"}, "--frames needs a number from 1 to 256"},
        {"summary", {"--top", "0", "h"}, "--top needs a number from 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        child_result help = run_map_view({c.command, "--help"});
        EXPECT_EQ(help.exit_code, 0);
        // The space after the name keeps a longer name that begins the same way from passing.
        EXPECT_EQ(help.out.rfind(std::string("usage: map-view ") + c.command + " ", 0), 0u)
            << help.out;
        std::vector<std::string> arguments = {c.command};
        arguments.insert(arguments.end(), c.bad.begin(), c.bad.end());
        child_result bad = run_map_view(arguments);
        EXPECT_EQ(bad.exit_code, 2);
        // Comparing all of standard error fixes the answer at two lines, so a whole manual printed
        // after the error would fail.
        EXPECT_EQ(bad.err, "map-view: " + std::string(c.command) + ": " + c.error +
                               "\nsee map-view " + c.command + " --help\n");
    }
    child_result overview = run_map_view({"--help"});
    // The newline and two spaces before the name match an entry of the command list, not a mention
    // of the word inside some sentence.
    for (const auto &c : cases)
        EXPECT_NE(overview.out.find(std::string("\n  ") + c.command + " "), std::string::npos)
            << c.command;
}

TEST(input, a_word_that_is_no_command_and_no_file_is_an_unknown_command) {
    scratch_dir dir;
    // This runs in the test's own working folder, which must hold no file of that name, or the
    // word would be read as a map.
    child_result unknown = run_map_view({"frobnicate"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err.substr(0, unknown.err.find('\n')),
              "map-view: no command or file named 'frobnicate'; the commands: list, replay, "
              "check, callers, timeline, simulate, serve, dump, pack, summary, record");
    // The same word naming a map in the working folder is drawn.
    dir.file("frobnicate", good_map);
    // The shell changes folder before it starts map-view, so MAP_VIEW must be a path that still
    // holds from there. The bare word has to be found relative to the new folder.
    child_result drawn =
        run_child({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" frobnicate", dir.path(), MAP_VIEW});
    EXPECT_EQ(drawn.exit_code, 0) << drawn.err;
    EXPECT_EQ(read_picture(drawn.out).blocks.size(), 2u);
}

} // namespace
