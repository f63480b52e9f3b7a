// The line naming the process that left a map at exit: read when it stands
// right before a map's title, shown in the picture and the JSON, and listed
// with every map's totals by map-view list.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "files.h"
#include "map_text.h"
#include "view_support.h"

namespace {

using nlohmann::json;

// Feeds map-view hand-written maps, with and without a process line in front, and checks the JSON,
// the SVG and the rows of its list command; the last test lists maps left by real processes.
// Inputs are glued together from process_line, map_text results and end_line, so a case can spoil
// one part of the line and leave the rest intact. view_json and view_picture write the input into
// the test's scratch directory, run map-view and parse what it prints. `ended` is the default end
// time of process_line, and the tests expect it back unchanged in each output.
const std::string ended = "2026-12-22T09:10:11.123456Z";

// The line as the allocator writes it; `program` is given already escaped.
std::string process_line(const std::string &program, uint64_t pid = 4242, uint64_t ppid = 4200,
                         const std::string &time = ended) {
    // Program and time go in unchecked, which lets the negative cases pass a broken escape or
    // "yesterday" as the time. The closing newline puts whatever is appended next on its own line.
    return "# pid " + std::to_string(pid) + " ppid " + std::to_string(ppid) + " program \"" +
           program + "\" ended " + time + "\n";
}

// One region of 1024 + 3072 = 4096 bytes: a block with 200 bytes in use and a free one. This is
// where the "1, 2, 200, 4096" (regions, blocks, in use, mapped) at the end of the expected list
// rows comes from.
const std::string small_map = map_text({{0x7f0000100000, {{1024, 200, "a"}, {3072, 0, ""}}}});

// A map left at exit ends with this line.
const std::string end_line = "-- End of Memory State --\n";

// Parses with exceptions off: text that is not JSON gives a discarded value, so callers check
// is_discarded() before they look up keys.
json view_json(const scratch_dir &dir, const std::string &text) {
    child_result view = run_map_view({"--json", dir.file("input.map", text)});
    EXPECT_EQ(view.exit_code, 0) << view.err;
    return json::parse(view.out, nullptr, false);
}

// Returns the parsed picture and hands the raw SVG out through `svg`, which must not be null. A
// parse failure is left in the picture's error field for the caller to check.
picture view_picture(const scratch_dir &dir, const std::string &text, std::string *svg) {
    child_result view = run_map_view({dir.file("input.map", text)});
    EXPECT_EQ(view.exit_code, 0) << view.err;
    *svg = view.out;
    return read_picture(view.out);
}

// The texts of the picture that name a process.
std::vector<std::string> process_texts(const picture &p) {
    // Gives back every match, so comparing with a vector of one text also catches a process shown
    // twice, and comparing with an empty vector proves that none is shown.
    std::vector<std::string> found;
    for (const std::string &text : p.texts)
        if (text.rfind("process ", 0) == 0)
            found.push_back(text);
    return found;
}

// Reads the height attribute of the svg tag and gives 0 when there is none. If both pictures
// lacked it, the difference would be 0 and could not equal the positive shift the caller requires.
double svg_height(const std::string &svg) {
    std::smatch m;
    static const std::regex height("<svg [^>]*height=\"([0-9.]+)\"");
    return std::regex_search(svg, m, height) ? std::stod(m[1]) : 0;
}

// How far every rectangle of `p` lies below its place in `plain`, the same
// picture without the process line; -1 when they do not all move alike.
double shift_of_every_block(const picture &plain, const picture &p) {
    if (plain.blocks.size() != p.blocks.size())
        return -1;
    // Doubles as "nothing measured yet", so pictures without any rectangle also return -1.
    double shift = -1;
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        // Besides telling the pictures apart, equal counts keep the index j valid in both lists.
        if (plain.blocks[i].rects.size() != p.blocks[i].rects.size())
            return -1;
        for (size_t j = 0; j < p.blocks[i].rects.size(); ++j) {
            // Compared exactly: if the first rectangle goes from y 100 to 120, each later one must
            // move by 20 as well.
            double moved = p.blocks[i].rects[j].y - plain.blocks[i].rects[j].y;
            if (shift >= 0 && moved != shift)
                return -1;
            shift = moved;
        }
    }
    return shift;
}

// Each program as the line escapes it, the bytes it stands for, and how the
// picture shows them (control characters as their pictures, bytes that are
// not UTF-8 as U+FFFD).
TEST(process_line, is_read_decoded_and_shown) {
    // `escaped` goes into the input and is expected again from list, `bytes` is what the JSON
    // gives for valid UTF-8, and `shown` is the text in the picture. For the case that is not
    // UTF-8, bytes_hex spells the whole path, two digits a byte: 2f746d702f for "/tmp/", then
    // fffe.
    const struct {
        const char *name;
        std::string escaped, bytes, shown, bytes_hex; // bytes_hex: "" when UTF-8
    } cases[] = {
        {"plain path", "/usr/bin/ls", "/usr/bin/ls", "/usr/bin/ls", ""},
        {"space", "/opt/my tools/run", "/opt/my tools/run", "/opt/my tools/run", ""},
        {"quote and backslash", "/tmp/a\\x22b\\x5cc", "/tmp/a\"b\\c", "/tmp/a\"b\\c", ""},
        {"markup", "/tmp/<b>&amp;", "/tmp/<b>&amp;", "/tmp/<b>&amp;", ""},
        {"control bytes", "/tmp/t\\x09n\\x0a\\x7f", "/tmp/t\tn\n\x7f",
         "/tmp/t\xe2\x90\x89n\xe2\x90\x8a\xe2\x90\xa1", ""},
        {"UTF-8 escaped byte by byte", "/tmp/caf\\xc3\\xa9", "/tmp/caf\xc3\xa9",
         "/tmp/caf\xc3\xa9", ""},
        {"not UTF-8", "/tmp/\\xff\\xfe", "/tmp/\xff\xfe", "/tmp/\xef\xbf\xbd\xef\xbf\xbd",
         "2f746d702ffffe"},
        {"no program", "", "", "", ""},
    };
    scratch_dir dir;
    std::string plain_svg;
    // The same map without a process line, drawn once, is the reference for how far each case
    // moves the blocks.
    picture plain = view_picture(dir, small_map, &plain_svg);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Program output before the process line must not keep it from being recognised; what
        // counts is that the title follows it directly.
        const std::string input = "started\n" + process_line(c.escaped) + small_map + end_line;

        json report = view_json(dir, input);
        ASSERT_FALSE(report.is_discarded());
        ASSERT_TRUE(report.contains("process"));
        const json &process = report.at("process");
        EXPECT_EQ(process.at("pid"), 4242);
        EXPECT_EQ(process.at("ppid"), 4200);
        EXPECT_EQ(process.at("ended"), ended);
        // A JSON string can hold only valid Unicode. A program name that is UTF-8 is given
        // exactly, with no second key; for any other, "program" carries replacement characters and
        // "program_bytes" keeps the real bytes.
        if (c.bytes_hex.empty()) {
            EXPECT_EQ(process.at("program"), c.bytes);
            EXPECT_FALSE(process.contains("program_bytes"));
        } else {
            EXPECT_EQ(process.at("program"), c.shown);
            EXPECT_EQ(process.value("program_bytes", ""), c.bytes_hex);
        }
        // Reading the extra line must not disturb the map itself: small_map still has its two
        // blocks.
        EXPECT_EQ(report.at("summary").at("blocks"), 2);

        std::string svg;
        picture p = view_picture(dir, input, &svg);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(xml_complaint(dir.file("input.svg", svg)), "");
        // The whole text is compared, so the case without a program expects nothing between
        // "(parent 4200) " and ", ended".
        EXPECT_EQ(process_texts(p),
                  std::vector<std::string>{"process 4242 (parent 4200) " + c.shown +
                                           ", ended " + ended});
        // Between the picture's title and the summary; what lies below it
        // moves down, and the picture grows by as much.
        ASSERT_GE(p.texts.size(), 3u);
        EXPECT_EQ(p.texts[0], "Memory map");
        EXPECT_EQ(p.texts[1].rfind("process ", 0), 0u) << p.texts[1];
        double shift = shift_of_every_block(plain, p);
        EXPECT_GT(shift, 0);
        // The picture must grow by exactly the distance the blocks moved, or its lower end would
        // be cut off or padded.
        EXPECT_EQ(svg_height(svg) - svg_height(plain_svg), shift);

        child_result listed = run_map_view({"list", dir.file("input.map", input)});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        // The program is listed in its escaped form, not decoded: a tab or newline in a path would
        // otherwise split the tab-separated row.
        EXPECT_EQ(listed.out, dir.path() + "/input.map\t4242\t4200\t\"" + c.escaped + "\"\t" +
                                  ended + "\t1\t2\t200\t4096\n");
    }
}

// A map with no process line right before its title has no process, and is
// read as it always was: a '#' line anywhere else, or one that is not a
// whole process line, is a program's output.
TEST(process_line, only_a_whole_line_right_before_the_title_counts) {
    // Each input holds small_map whole and differs only in what stands around it, so a rejected
    // line must cost the process and nothing else.
    const struct {
        const char *name;
        std::string input;
    } cases[] = {
        {"no such line", small_map},
        {"a blank line between", process_line("/bin/x") + "\n" + small_map},
        {"after the map", small_map + process_line("/bin/x")},
        {"a comment", "# results\n" + small_map},
        {"no end time", "# pid 1 ppid 2 program \"/bin/x\"\n" + small_map},
        {"end time not a UTC time", process_line("/bin/x", 1, 2, "yesterday") + small_map},
        {"end time without its Z", process_line("/bin/x", 1, 2, "2026-12-22T09:10:11") + small_map},
        {"text after the end time", process_line("/bin/x", 1, 2, ended + " more") + small_map},
        {"program not quoted", "# pid 1 ppid 2 program /bin/x ended " + ended + "\n" + small_map},
        {"escape with one digit", process_line("/bin/\\x4") + small_map},
        {"escape that is not \\x", process_line("/bin/\\n") + small_map},
        {"pid not a number", "# pid x ppid 2 program \"/bin/x\" ended " + ended + "\n" + small_map},
    };
    scratch_dir dir;
    // The summary of the bare map is what each case must still report.
    json plain = view_json(dir, small_map);
    ASSERT_FALSE(plain.is_discarded());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json report = view_json(dir, c.input);
        ASSERT_FALSE(report.is_discarded());
        // The streamed dump is evaluated only when the check fails, which means the key exists, so
        // at() cannot throw on the passing path.
        EXPECT_FALSE(report.contains("process")) << report.at("process").dump();
        EXPECT_EQ(report.at("summary"), plain.at("summary"));

        std::string svg;
        picture p = view_picture(dir, c.input, &svg);
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(process_texts(p), std::vector<std::string>{});
    }
}

// Maps written one after another into one file each keep their own process.
TEST(process_line, each_map_of_several_has_its_own) {
    // A single block in use to its last byte, so its totals (1 region, 1 block, 4096 in use, 4096
    // mapped) cannot be mistaken for those of small_map.
    const std::string second = map_text({{0x7f0000200000, {{4096, 4096, "b"}}}});
    // The third map has plain output before it. Were a process carried over from the map before,
    // it would show up here.
    const std::string input = process_line("/bin/first", 10, 1) + small_map + end_line +
                              process_line("/bin/second", 11, 10) + second + end_line +
                              "output\n" + small_map;
    scratch_dir dir;
    std::string path = dir.file("three.map", input);
    child_result listed = run_map_view({"list", path});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // Without a process, its four columns hold "-" each, so a row has nine columns either way.
    EXPECT_EQ(listed.out, path + "\t10\t1\t\"/bin/first\"\t" + ended + "\t1\t2\t200\t4096\n" +
                              path + "\t11\t10\t\"/bin/second\"\t" + ended + "\t1\t1\t4096\t4096\n" +
                              path + "\t-\t-\t-\t-\t1\t2\t200\t4096\n");
    // The picture is of the last map, which has none.
    std::string svg;
    picture p = view_picture(dir, input, &svg);
    EXPECT_EQ(process_texts(p), std::vector<std::string>{});
}

// Totals used below: 2 regions, 3 blocks, 0 + 100 + 8192 = 8292 bytes in use, 4096 + 8192 = 12288
// mapped.
const std::string two_regions =
    map_text({{0x7f0000200000, {{1024, 0, ""}, {3072, 100, "b"}}},
              {0x7f0000300000, {{8192, 8192, "c"}}}});

TEST(list, lists_every_map_of_every_file) {
    scratch_dir dir;
    std::string first = dir.file("first.map", process_line("/usr/bin/ls") + small_map + end_line);
    // A map without a process comes first in this file and one with a process second, so the
    // listing must follow the order within a file as well as the order of the arguments.
    std::string second = dir.file("second.map", two_regions + process_line("/bin/sh", 7, 1) +
                                                    small_map + end_line);
    child_result listed = run_map_view({"list", first, second});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.out, first + "\t4242\t4200\t\"/usr/bin/ls\"\t" + ended + "\t1\t2\t200\t4096\n" +
                              second + "\t-\t-\t-\t-\t2\t3\t8292\t12288\n" + second +
                              "\t7\t1\t\"/bin/sh\"\t" + ended + "\t1\t2\t200\t4096\n");

    child_result as_json = run_map_view({"list", "--json", first, second});
    EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
    json maps = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(maps.is_array()) << as_json.out;
    ASSERT_EQ(maps.size(), 3u);
    // Whole objects are compared, so an extra key fails as well as a missing one; maps[1] must
    // therefore have no "process" key at all. The paths are pasted in unescaped, which relies on
    // their holding no quotes or backslashes.
    EXPECT_EQ(maps[0], json::parse(R"({"file": ")" + first + R"(", "line": 2,
        "process": {"pid": 4242, "ppid": 4200, "program": "/usr/bin/ls", "ended": ")" + ended +
                                   R"("}, "regions": 1, "blocks": 2, "in_use": 200, "mapped": 4096})"));
    EXPECT_EQ(maps[1], json::parse(R"({"file": ")" + second + R"(", "line": 1,
        "regions": 2, "blocks": 3, "in_use": 8292, "mapped": 12288})"));
    EXPECT_EQ(maps[2].at("process").at("program"), "/bin/sh");
    EXPECT_EQ(maps[2].at("line"), 8);
}

// A file that is not a map is reported as map-view reports it and the others
// are still listed; usage and file errors exit with 2.
TEST(list, reports_files_it_cannot_list) {
    scratch_dir dir;
    std::string good = dir.file("good.map", process_line("/usr/bin/ls") + small_map + end_line);
    std::string bad = dir.file("bad.map", std::string(map_title) + "\n[REGION] 0x1000\n");
    std::string none = dir.file("none.txt", "hello\n");
    const std::string good_line =
        good + "\t4242\t4200\t\"/usr/bin/ls\"\t" + ended + "\t1\t2\t200\t4096\n";
    // Status 1 stands for a file whose content cannot be listed, 2 for a file that cannot be
    // opened or wrong usage. The broken map is named before the good one to show that listing goes
    // on after it.
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        int status;
        std::string out, first_error_line;
    } cases[] = {
        {"a broken map", {"list", bad, good}, 1, good_line,
         "map-view: " + bad + ":2: truncated region line: it ends before the '-' after the base "
                              "address"},
        {"no map", {"list", good, none}, 1, good_line,
         "map-view: " + none + ": no memory map in the input (no \"" + map_title + "\" line)"},
        {"a missing file", {"list", good, dir.path() + "/missing.map"}, 2, good_line,
         "map-view: cannot open " + dir.path() + "/missing.map: No such file or directory"},
        {"no file", {"list"}, 2, "", "map-view: list: no file named"},
        {"unknown option", {"list", "--bogus", good}, 2, "",
         "map-view: list: unexpected argument '--bogus'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result result = run_map_view(c.arguments);
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, c.out);
        // Only the first line is fixed here; with no newline at all, find gives npos and substr
        // takes the whole text.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_error_line);
    }
}

// Gives the current time in the same form as the end times, always with six digits after the
// point, so comparing the strings compares the times. Nanoseconds are cut, not rounded: 123456789
// becomes .123456. The result is 19 + 8 = 27 characters, which fits the buffer.
std::string utc_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + length, sizeof text - length, ".%06ldZ", now.tv_nsec / 1000);
    return text;
}

// Resolves symbolic links, since /bin may itself be a link to /usr/bin and the maps are expected
// to name the resolved path. A path that cannot be resolved is returned as given.
std::string real_path(const char *path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? resolved : path;
}

// The first five columns of a list row; the four totals that follow are matched by the row pattern
// but not kept.
struct listed_map {
    std::string file;
    long long pid = 0, ppid = 0;
    std::string program, ended;
};

// find under the launcher runs ls twice, then exits: three processes, each
// leaving its map in a file named after its pid, each naming its process
// and its parent. (A shell would not do: dash leaves with _exit.)
TEST(list, names_the_processes_of_maps_left_at_exit) {
    scratch_dir dir;
    child_options options;
    options.set_env = {{"ALLOCATOR_MAP_AT_EXIT", dir.path() + "/exit.%p.map"}, {"LC_ALL", "C"}};
    options.unset_env = {"LD_PRELOAD"};
    // Taken before the launch, and `after` once the run is over, so the end times of the three
    // processes must lie between the two.
    const std::string before = utc_now();
    child_result run = run_child({LAUNCHER, "find", "/usr", "-maxdepth", "0", "-exec", "/bin/ls",
                                  "{}", ";", "-exec", "/bin/ls", "/", ";"},
                                 options);
    const std::string after = utc_now();
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
    std::vector<std::string> files = files_starting_with(dir.path(), "exit.");
    ASSERT_EQ(files.size(), 3u);

    std::vector<std::string> arguments{"list"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    child_result listed = run_map_view(arguments);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // The pid and parent columns accept digits only, so a row with "-" in place of a process fails
    // the match.
    static const std::regex row("([^\t]+)\t([0-9]+)\t([0-9]+)\t\"([^\t]*)\"\t([^\t]+)\t[0-9]+\t[0-9]+"
                                "\t[0-9]+\t[0-9]+");
    std::vector<listed_map> maps;
    size_t at = 0;
    while (at < listed.out.size()) {
        size_t end = listed.out.find('\n', at);
        std::string line = listed.out.substr(at, end - at);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        // The matches are converted to strings here, before `line`, into which they point, goes
        // out of scope.
        maps.push_back({m[1], std::stoll(m[2]), std::stoll(m[3]), m[4], m[5]});
        at = end == std::string::npos ? listed.out.size() : end + 1;
    }
    ASSERT_EQ(maps.size(), 3u) << listed.out;

    const std::string ls = real_path("/bin/ls");
    // The map whose program is not ls must be find's; it serves as the parent the two others are
    // checked against.
    auto find_map = std::find_if(maps.begin(), maps.end(),
                                 [&](const listed_map &m) { return m.program != ls; });
    ASSERT_NE(find_map, maps.end()) << listed.out;
    // Just the last path component is compared, since the directory find is installed in may
    // differ between systems.
    EXPECT_EQ(find_map->program.substr(find_map->program.rfind('/') + 1), "find");
    // The parent of find is this test process itself, so the launcher must not remain between them
    // as a process of its own.
    EXPECT_EQ(find_map->ppid, getpid());
    for (const listed_map &m : maps) {
        SCOPED_TRACE(m.file);
        EXPECT_EQ(m.file, dir.path() + "/exit." + std::to_string(m.pid) + ".map");
        // Compares addresses to leave out find's own entry; the two others must be ls, started by
        // find.
        if (&m != &*find_map) {
            EXPECT_EQ(m.program, ls);
            EXPECT_EQ(m.ppid, find_map->pid);
        }
        EXPECT_GE(m.ended, before);
        EXPECT_LE(m.ended, after);
    }
}

} // namespace
