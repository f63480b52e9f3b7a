// Running a program under the allocator in one command: map-view record's
// run folder, its summary, the command's own output and status passed
// through, the options it turns into the environment; and the launcher's
// help and its word on a strategy that names none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "view_support.h"

namespace {

// None of the allocator's variables from the test's own environment.
child_options clean(std::vector<std::pair<std::string, std::string>> set = {}) {
    child_options o;
    o.set_env = std::move(set);
    // These are removed, not emptied, since an empty value still counts as set: an empty
    // ALLOCATOR_ALGORITHM brings a warning, a missing one does not. A name may also stand in
    // set_env, as in the environment cases below, and the value set there has to win over the
    // removal.
    o.unset_env = {"ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE", "ALLOCATOR_HISTORY",
                   "ALLOCATOR_MAP_AT_EXIT", "ALLOCATOR_HISTORY_FRAMES", "ALLOCATOR_LOG",
                   "LD_PRELOAD"};
    return o;
}

// The arguments are everything after "record": options, an optional "--", then the command. The
// exit status is left to the caller, as several tests expect a failure.
child_result record(const std::vector<std::string> &arguments, const child_options &o = clean()) {
    std::vector<std::string> argv{MAP_VIEW, "record"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv, o);
}

// The pids in the names of a folder's files that start with `prefix`.
std::set<std::string> pids_of(const std::string &folder, const std::string &prefix) {
    // A set, because a process that execs leaves two history files under one pid, which must count
    // once.
    std::set<std::string> pids;
    for (const std::string &path : files_starting_with(folder, prefix)) {
        // Skips the folder, its slash and the prefix, then reads up to the next dot, so
        // history.412.zst gives 412. The folder must come without a trailing slash.
        std::string name = path.substr(folder.size() + 1 + prefix.size());
        pids.insert(name.substr(0, name.find('.')));
    }
    return pids;
}

TEST(record, records_every_process_into_one_folder_and_sums_the_run_up) {
    scratch_dir dir;
    const std::string run = dir.path() + "/run";
    // A shell, two programs it runs and waits for, and one it execs, the
    // three of a size.
    child_result r = record({"-o", run, "--", "/bin/sh", "-c",
                             "echo out; echo err >&2; ls / > /dev/null; ls / > /dev/null; "
                             "exec ls / > /dev/null"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "out\n") << "the command's standard output is its own";
    // The newline put in front lets the pattern match on the very first line too, while still
    // asking for a line that holds nothing but "err".
    EXPECT_NE(("\n" + r.err).find("\nerr\n"), std::string::npos);

    std::set<std::string> histories = pids_of(run, "history."), maps = pids_of(run, "map.");
    // Three pids from four images: the last ls takes over the shell's process and so keeps its
    // pid.
    ASSERT_EQ(histories.size(), 3u) << "the shell (then ls) and two of ls";
    EXPECT_EQ(maps, histories);
    EXPECT_EQ(files_starting_with(run, "history.").size(), 4u) << "the exec a file of its own";
    for (const std::string &path : files_starting_with(run, "history."))
        EXPECT_EQ(path.substr(path.size() - 4), ".zst") << path;

    // The block: the folder, a line for each image with the children
    // indented under the shell and its exec beside it, one of them the main
    // process, and the next commands, which work.
    EXPECT_NE(r.err.find("exited with status 0; the run is in " + run + "/"), std::string::npos)
        << r.err;
    // The command names /bin/sh but the summary is expected to show /usr/bin/dash, so this holds
    // only where the shell resolves to that path. Two spaces of indent mark a top-level line.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, std::regex("\n  [0-9]+ \"/usr/bin/dash\": [0-9]+ "
                                                       "records, peak [0-9.]+ [KM]?i?B\n")))
        << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("(\n    [0-9]+ \"/usr/bin/ls\": [^\n]*){2}\n  exec [0-9]+ \"/usr/bin/ls\": ")))
        << r.err;
    // In this regex grammar a dot does not match a newline, so the marker must stand on a line for
    // ls and not on the shell's.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\"/usr/bin/ls\": .* <- main process\n")));
    for (const char *next : {"summary ", "list --tree ", "callers ", "check "}) {
        std::string line = std::string("  map-view ") + next + run + "\n";
        ASSERT_NE(r.err.find(line), std::string::npos) << line;
        // The first word is the subcommand. "list --tree " gives "list", and its option is added
        // back below as an argument of its own.
        std::vector<std::string> argv{std::string(next).substr(0, std::string(next).find(' '))};
        if (argv[0] == "list")
            argv.push_back("--tree");
        argv.push_back(run);
        child_result follow = run_map_view(argv);
        EXPECT_EQ(follow.exit_code, 0) << next << follow.err;
    }

    // The folder is never recorded into twice.
    child_result again = record({"-o", run, "/bin/true"});
    // 125 is record's own failure; had the command run, /bin/true would have given 0. The count of
    // four files afterwards shows that nothing was added.
    EXPECT_EQ(again.exit_code, 125);
    EXPECT_NE(again.err.find("exists and is not empty"), std::string::npos) << again.err;
    EXPECT_EQ(files_starting_with(run, "history.").size(), 4u);
}

TEST(record, names_a_new_folder_for_the_command_and_the_time) {
    scratch_dir dir;
    // Twice in a row, often within one second: the second folder gets .2.
    const std::string twice = "cd \"$1\" && \"$0\" record ls / && \"$0\" record ls /";
    // The words after the script become $0 and $1: the map-view binary and the scratch folder. The
    // script changes into that folder first because, without -o, record makes its run folder in
    // the current directory.
    child_result r = run_child({"/bin/sh", "-c", twice, MAP_VIEW, dir.path()}, clean());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> folders = files_starting_with(dir.path(), "ls-");
    ASSERT_EQ(folders.size(), 2u) << r.err;
    // The suffix is optional because two runs that fall into different seconds already have
    // different names.
    const std::regex name(".*/ls-[0-9]{8}-[0-9]{6}(\\.2)?");
    for (const std::string &folder : folders) {
        EXPECT_TRUE(std::regex_match(folder, name)) << folder;
        EXPECT_EQ(files_starting_with(folder, "history.").size(), 1u) << folder;
        // The message gives the folder relative to the current directory, so the scratch path and
        // its slash are cut off before comparing.
        EXPECT_NE(r.err.find("the run is in " + folder.substr(dir.path().size() + 1) + "/"),
                  std::string::npos)
            << r.err;
    }
}

// A command killed by a signal gives 128 plus the signal's number, so TERM gives 143. One that
// cannot be found gives 127, and one that is found but cannot be executed 126.
TEST(record, passes_the_commands_status_through_as_a_shell_does) {
    const struct {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
        {{"/bin/sh", "-c", "kill -SEGV $$"}, 128 + 11},
        // An interrupt meant for the terminal's job leaves record waiting.
        {{"/bin/sh", "-c", "kill -INT $PPID; sleep 0.1; exit 5"}, 5},
        {{"no-such-program-here"}, 127},
        {{"/etc/passwd"}, 126},
    };
    for (const auto &c : cases) {
        // Each case needs a new folder, as record refuses one that is not empty.
        scratch_dir dir;
        std::vector<std::string> argv{"-o", dir.path() + "/run", "--"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        child_result r = record(argv);
        EXPECT_EQ(r.exit_code, c.status) << c.command.back() << "\n" << r.err;
        // The summary is expected even when the command never started, as with 126 and 127.
        EXPECT_NE(r.err.find("the run is in"), std::string::npos) << r.err;
    }
}

TEST(record, turns_its_options_into_the_allocators_environment) {
    // Without a colon, ${X-unset} falls back only when X is unset. An empty value prints as
    // nothing, which is why one expected line ends in a space and another begins with one.
    const std::string show = "echo \"${ALLOCATOR_ALGORITHM-unset} "
                             "${ALLOCATOR_HISTORY_FRAMES-unset} ${ALLOCATOR_SCRIBBLE-unset}\"";
    const struct {
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> env;
        std::string shown;
        bool warned;
    } cases[] = {
        {{}, {}, "unset unset unset", false},
        {{"--strategy", "best_fit", "--frames", "4", "--scribble"}, {}, "best_fit 4 1", false},
        {{"--strategy", "none"}, {}, "none unset unset", false},
        // What the environment sets is kept, an option overrides it.
        {{}, {{"ALLOCATOR_ALGORITHM", "worst_fit"}, {"ALLOCATOR_SCRIBBLE", ""}},
         "worst_fit unset ", false},
        {{"--strategy", "first_fit"}, {{"ALLOCATOR_ALGORITHM", "worst_fit"}},
         "first_fit unset unset", false},
        {{}, {{"ALLOCATOR_ALGORITHM", "bestfit"}}, "bestfit unset unset", true},
        {{}, {{"ALLOCATOR_ALGORITHM", ""}}, " unset unset", true},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        const std::string run = dir.path() + "/run";
        std::vector<std::string> argv{"-o", run};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"/bin/sh", "-c", show + "; echo $ALLOCATOR_LOG"});
        child_result r = record(argv, clean(c.env));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The second line is ALLOCATOR_LOG as the command sees it, with %p still unexpanded.
        EXPECT_EQ(r.out, c.shown + "\n" + run + "/log.%p\n");
        size_t warnings = 0;
        // Counts the warnings instead of looking for one, so a repeated warning fails as well.
        // Moving one past each match keeps the search from finding the same one for ever.
        for (size_t at = 0; (at = r.err.find("is not first_fit, best_fit or worst_fit", at)) !=
                            std::string::npos;
             ++at)
            ++warnings;
        EXPECT_EQ(warnings, c.warned ? 1u : 0u) << r.err;
    }
    // A bad name is refused as an option, though the same name from the environment only brings a
    // warning. 0 and 257 frames are both out of range. Status 2 sets a usage error apart from the
    // 125 of a folder that cannot be used.
    const char *refused[][2] = {{"--strategy", "bestfit"}, {"--frames", "0"}, {"--frames", "257"}};
    for (const auto &option : refused) {
        scratch_dir dir;
        child_result r = record({"-o", dir.path() + "/run", option[0], option[1], "/bin/true"});
        EXPECT_EQ(r.exit_code, 2) << option[0] << " " << option[1];
        struct stat st;
        EXPECT_NE(stat((dir.path() + "/run").c_str(), &st), 0) << "no folder for a usage error";
    }
}

TEST(record, the_strategy_asked_is_the_one_recorded) {
    scratch_dir dir;
    const std::string run = dir.path() + "/run";
    child_result r = record({"-o", run, "--strategy", "best_fit", "ls", "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    child_result text = run_map_view({"dump", run});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // Both checks are needed: the first shows that best_fit was recorded, the second that no
    // record names first_fit. The spaces make the whole field match.
    EXPECT_NE(text.out.find(" how=best_fit "), std::string::npos);
    EXPECT_EQ(text.out.find(" how=first_fit "), std::string::npos);
}

TEST(launcher, help_prints_its_usage_and_a_strategy_that_is_none_is_warned_of) {
    child_result help = run_child({LAUNCHER, "--help"}, clean());
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // rfind from position 0 can only match at the start, so this asks whether the output begins
    // with the usage line.
    EXPECT_EQ(help.out.rfind("usage: with-allocator [--] command", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const struct {
        const char *value; // null: unset
        bool warned;
    } cases[] = {{nullptr, false},  {"first_fit", false}, {"best_fit", false},
                 {"worst_fit", false}, {"bestfit", true}, {"", true}, {"First_fit", true}};
    for (const auto &c : cases) {
        child_options o = clean();
        // Null and "" are different cases: null leaves the variable unset and brings no warning,
        // while "" sets it to a value that names no strategy. First_fit shows that case matters.
        if (c.value)
            o.set_env.push_back({"ALLOCATOR_ALGORITHM", c.value});
        child_result r = run_child({LAUNCHER, "/bin/sh", "-c", "echo ran"}, o);
        // The command runs whether or not there was a warning.
        EXPECT_EQ(r.out, "ran\n");
        bool warned = r.err.find("with-allocator: warning: ALLOCATOR_ALGORITHM=\"" +
                                 std::string(c.value ? c.value : "") + "\" is not") !=
                      std::string::npos;
        EXPECT_EQ(warned, c.warned) << (c.value ? c.value : "(unset)") << ": " << r.err;
    }
    // The launcher has to drop the "--" itself and run the word after it.
    child_result dashed = run_child({LAUNCHER, "--", "/bin/sh", "-c", "echo ran"}, clean());
    EXPECT_EQ(dashed.out, "ran\n") << dashed.err;
}

} // namespace
