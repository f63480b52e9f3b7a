// The with-allocator launcher, and how the programs and liballocator.so are
// linked.
#include "output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Counts the releases the allocator logged. A release logs a second line, "Freeing block:", so
// matching the request line alone counts each release once.
int release_lines(const std::string &err) {
    int releases = 0;
    for (const log_line &line : read_log(err))
        releases += line.function == "free" &&
                    line.message.rfind("FREE request at ", 0) == 0;
    return releases;
}

TEST(launcher, without_a_command_prints_usage_and_fails) {
    child_result result = run_child({LAUNCHER});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // rfind from position 0 can match only at the start, so the usage line must be the first thing
    // on standard error.
    EXPECT_EQ(result.err.rfind("usage: with-allocator [--] command", 0), 0u) << result.err;
}

TEST(launcher, puts_the_library_beside_it_first_in_ld_preload) {
    const std::string library = LIBALLOCATOR;
    const struct {
        const char *name;
        child_options options;
        // An empty LD_PRELOAD must give the library alone, with no stray colon. With another
        // library present ours goes first, because the dynamic linker takes a symbol from the
        // first preloaded library that defines it.
        std::string preload;
    } cases[] = {
        {"unset", environment({}, {"LD_PRELOAD"}), library},
        {"empty", environment({{"LD_PRELOAD", ""}}), library},
        {"another library", environment({{"LD_PRELOAD", FAKE_STATM}}),
         library + ":" + FAKE_STATM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child_result result = run_child({LAUNCHER, "printenv", "LD_PRELOAD"}, c.options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.preload + "\n");
    }
}

TEST(launcher, passes_the_arguments_unchanged) {
    child_result result = run_child({LAUNCHER, "printf", "[%s]", "a b", "", "*"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // printf repeats its format for each argument, so each one shows in its own brackets. A shell
    // in between would split the space, drop the empty argument or expand the star.
    EXPECT_EQ(result.out, "[a b][][*]");
}

TEST(launcher, called_through_a_symbolic_link_still_finds_the_library) {
    // A writable array, because mkdtemp replaces the X's in place.
    char directory[] = "/tmp/with-allocator-link-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string link = std::string(directory) + "/launch";
    ASSERT_EQ(symlink(LAUNCHER, link.c_str()), 0);
    // The link's own directory holds no library, so the launcher has to follow the link to its
    // real place before looking beside itself.
    child_result result = run_child({link, "printenv", "LD_PRELOAD"}, environment({}, {"LD_PRELOAD"}));
    unlink(link.c_str());
    rmdir(directory);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string(LIBALLOCATOR) + "\n");
}

// An ordinary program behaves as before; the release lines on standard
// error show that the allocator served it.
TEST(launcher, ls_lists_the_same_under_the_allocator) {
    // The C locale fixes the sort order and date format, and removing LD_PRELOAD keeps the plain
    // run on the system's allocator.
    child_options options = environment({{"LC_ALL", "C"}}, {"LD_PRELOAD"});
    child_result plain = run_child({"ls", "-l", "/usr/bin"}, options);
    child_result served = run_child({LAUNCHER, "ls", "-l", "/usr/bin"}, options);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(served.exit_code, 0);
    // Two empty listings would also compare equal.
    EXPECT_NE(plain.out, "");
    EXPECT_EQ(served.out, plain.out);
    // Equal listings alone would also pass if the library had never been loaded.
    EXPECT_GT(release_lines(served.err), 0) << served.err.substr(0, 2000);
}

const char *const linked_with_the_allocator[] = {PAGE_BUDGET, MAP_DUMP, REUSE_SMALL,
                                                 REUSE_MIXED, LIBALLOCATOR};

TEST(linkage, allocator_binaries_export_the_standard_names) {
    for (const char *binary : linked_with_the_allocator) {
        SCOPED_TRACE(binary);
        child_result result = run_child({"nm", "-D", "--defined-only", binary});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::set<std::string> functions;
        std::istringstream lines(result.out);
        std::string address, type, name;
        // Defined symbols come as three fields, address, type and name. Undefined ones have no
        // address and would shift the reading, which is why nm gets --defined-only.
        while (lines >> address >> type >> name)
            if (type == "T")
                functions.insert(name);
        // Only type T, a global function in the text section, was collected, so a weak definition
        // would not count.
        for (const char *function : {"malloc", "free", "calloc", "realloc"})
            EXPECT_EQ(functions.count(function), 1u) << function << "\n" << result.out;
    }
}

// The C++ runtime allocates before main: in a program with its own copy of
// the allocator that block would head every map, and under the preloaded
// library it would be an allocation thread-churn never made.
TEST(linkage, no_binary_needs_the_cxx_runtime) {
    std::vector<const char *> binaries(std::begin(linked_with_the_allocator),
                                       std::end(linked_with_the_allocator));
    // thread-churn is added here only, since it has no allocator of its own and would fail the
    // export test.
    binaries.push_back(THREAD_CHURN);
    for (const char *binary : binaries) {
        SCOPED_TRACE(binary);
        child_result result = run_child({"ldd", binary});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // Finding the C library shows that ldd really listed the dependencies, so the missing
        // libstdc++ below means something.
        EXPECT_NE(result.out.find("libc.so.6"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("libstdc++"), std::string::npos) << result.out;
    }
}

} // namespace
