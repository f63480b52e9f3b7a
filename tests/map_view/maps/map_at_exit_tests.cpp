// ALLOCATOR_MAP_AT_EXIT under the launcher: a program that never prints its
// map leaves it in the named file at exit, and map-view draws it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <utility>

#include "files.h"
#include "memory_map.h"
#include "view_support.h"

namespace {

// Runs commands under the launcher and, in two of the three tests, also without it, to compare
// exit status, standard output and standard error; the maps left behind are then parsed and
// checked. with_environment gives the runs one starting point: it clears LD_PRELOAD and
// ALLOCATOR_MAP_AT_EXIT inherited from the caller, sets what the test passes, and fixes LC_ALL to
// C so that messages and sort order match. A launched run has ALLOCATOR_MAP_AT_EXIT in both lists,
// so these tests need the set value to win over the unset one. other_lines removes trace lines
// before standard error is compared.
child_options with_environment(std::vector<std::pair<std::string, std::string>> set) {
    child_options options;
    options.set_env = std::move(set);
    options.set_env.emplace_back("LC_ALL", "C");
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_MAP_AT_EXIT"};
    return options;
}

// Standard error without the allocator's trace lines
// ("<file>:<line>:free(): ..." and "<file>:<line>:malloc_name(): ...").
std::vector<std::string> other_lines(const std::string &err) {
    // Static, so the pattern is compiled once. regex_match must cover the whole line, hence the
    // closing ".*" for the rest of the message.
    static const std::regex trace("^[^:]+:[0-9]+:(free|malloc_name)\\(\\): .*");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!std::regex_match(line, trace))
            lines.push_back(line);
        // Steps over the newline, so a final newline adds no empty line, while a last line without
        // one is still kept. "a.c:12:free(): x\nls: y\n" gives just {"ls: y"}.
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

TEST(map_at_exit, a_preloaded_program_leaves_a_map_that_map_view_draws) {
    scratch_dir dir;
    const std::string map_path = dir.path() + "/ls.map";
    child_result plain = run_child({"ls", "-l", "/usr/bin"}, with_environment({}));
    child_result served = run_child({LAUNCHER, "ls", "-l", "/usr/bin"},
                                    with_environment({{"ALLOCATOR_MAP_AT_EXIT", map_path}}));
    // The plain run is the yardstick, so a failure here makes the comparisons below meaningless
    // and ends the test.
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(served.exit_code, 0);
    EXPECT_EQ(served.out, plain.out);
    EXPECT_EQ(other_lines(served.err), std::vector<std::string>{});

    // The path has no %p, yet the file is looked for as "ls.map." plus a suffix, not under the
    // bare name.
    std::vector<std::string> written = files_starting_with(dir.path(), "ls.map.");
    ASSERT_EQ(written.size(), 1u);
    const std::string text = read_file(written[0]);
    std::string error;
    std::vector<memory_map> maps = parse_maps(text, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(maps.size(), 1u) << text.substr(0, 2000);
    // A line naming the process, then the map.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^# pid [0-9]+ ppid [0-9]+ program \"[^\"]+\" ended "
                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\n-- Current Memory State --\n")))
        << text.substr(0, 300);
    EXPECT_FALSE(maps[0].regions.empty());
    EXPECT_EQ(check_invariants(maps[0]), "");

    child_result view = run_map_view({written[0]});
    ASSERT_EQ(view.exit_code, 0) << view.err;
    EXPECT_EQ(xml_complaint(dir.file("ls.svg", view.out)), "");
    picture p = read_picture(view.out);
    ASSERT_EQ(p.error, "");
    size_t blocks = 0;
    for (const map_region &r : maps[0].regions) {
        blocks += r.blocks.size();
        for (const map_block &b : r.blocks)
            EXPECT_NE(find_block(p, b.start), nullptr) << address_text(b.start);
    }
    // Each block of the map was found by its start address above; equal counts add that nothing
    // else was drawn as a block.
    EXPECT_EQ(p.blocks.size(), blocks);
}

// dash ends by _exit, which runs no exit handler, and runs ls in a child of
// vfork that execs it: each process leaves one map, the shell's too.
TEST(map_at_exit, a_shell_that_ends_by__exit_leaves_its_map_beside_its_childs) {
    scratch_dir dir;
    // The trailing `true` leaves the shell something to do after ls, so it cannot simply turn into
    // ls and must run it in a child.
    child_result served =
        run_child({LAUNCHER, "dash", "-c", "ls / > /dev/null; true"},
                  with_environment({{"ALLOCATOR_MAP_AT_EXIT", dir.path() + "/m.%p"}}));
    ASSERT_EQ(served.exit_code, 0) << served.err.substr(0, 2000);
    std::vector<std::string> written = files_starting_with(dir.path(), "m.");
    ASSERT_EQ(written.size(), 2u);
    // The smatch below keeps iterators into the searched string, so the texts must outlive each
    // match.
    std::vector<std::string> texts;
    for (const std::string &path : written)
        texts.push_back(read_file(path));
    std::map<std::string, std::pair<std::string, std::string>> by_program; // pid, ppid
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i]);
        std::smatch line;
        ASSERT_TRUE(std::regex_search(texts[i], line,
                                      std::regex("^# pid ([0-9]+) ppid ([0-9]+) program "
                                                 "\"([^\"]+)\" ended ")))
            << texts[i].substr(0, 300);
        // %p becomes the pid of the process that writes the file: pid 812 must write m.812 and
        // also name 812 in its line.
        EXPECT_EQ(written[i], dir.path() + "/m." + line[1].str());
        by_program[line[3].str()] = {line[1].str(), line[2].str()};
        std::string error;
        std::vector<memory_map> maps = parse_maps(texts[i], &error);
        EXPECT_EQ(error, "");
        ASSERT_EQ(maps.size(), 1u);
        EXPECT_EQ(check_invariants(maps[0]), "");
    }
    // Both keys are asserted first because operator[] would insert empty pairs for missing ones,
    // and two empty strings would compare equal.
    ASSERT_EQ(by_program.count("/usr/bin/dash"), 1u);
    ASSERT_EQ(by_program.count("/usr/bin/ls"), 1u);
    EXPECT_EQ(by_program["/usr/bin/ls"].second, by_program["/usr/bin/dash"].first);
}

// A path that cannot be written costs one line on standard error; the
// program's own output and exit status stay as they were.
TEST(map_at_exit, an_unwritable_path_gives_one_line_and_changes_nothing_else) {
    scratch_dir dir;
    const struct {
        const char *name;
        std::string path;
    } paths[] = {
        {"in a missing directory", dir.path() + "/missing/out.map"},
        {"under a file that is not a directory", dir.file("plain", "") + "/out.map"},
    };
    // The shell writes to both streams and exits with 3, giving each compared result a distinct
    // value. It uses builtins only, so one process runs and one report is due.
    const struct {
        const char *name;
        std::vector<std::string> command;
    } commands[] = {
        {"ls", {"ls", "-l", "/usr/bin"}},
        {"a failing shell", {"sh", "-c", "echo out; echo err >&2; exit 3"}},
    };
    for (const auto &command : commands) {
        child_result plain = run_child(command.command, with_environment({}));
        for (const auto &path : paths) {
            SCOPED_TRACE(std::string(command.name) + ", " + path.name);
            std::vector<std::string> argv{LAUNCHER};
            argv.insert(argv.end(), command.command.begin(), command.command.end());
            child_result served =
                run_child(argv, with_environment({{"ALLOCATOR_MAP_AT_EXIT", path.path}}));
            EXPECT_EQ(served.exit_code, plain.exit_code);
            EXPECT_EQ(served.out, plain.out);
            std::vector<std::string> expected = other_lines(plain.err);
            std::vector<std::string> lines = other_lines(served.err);
            ASSERT_EQ(lines.size(), expected.size() + 1) << served.err.substr(0, 3000);
            size_t report = 0;
            // rfind with position 0 matches only at the start of the line. The report is searched
            // for because its place among the program's own lines is not fixed.
            while (report < lines.size() && lines[report].rfind("allocator: ", 0) != 0)
                ++report;
            ASSERT_LT(report, lines.size()) << served.err.substr(0, 3000);
            EXPECT_NE(lines[report].find(path.path), std::string::npos) << lines[report];
            // With the report taken out, the rest must equal the plain run's lines in content and
            // order.
            lines.erase(lines.begin() + static_cast<long>(report));
            EXPECT_EQ(lines, expected);
        }
    }
}

} // namespace
