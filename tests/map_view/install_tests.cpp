// cmake --install into a fresh prefix, then the installed copy in use: a
// program built against it through pkg-config and through find_package, the
// installed launcher and the installed map-view.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "memory_map.h"
#include "view_support.h"

namespace {

// Installs the built tree once into a fresh prefix and lets the tests use that one copy as a user
// of the library would. The suite's static pointers hold the scratch folder, the prefix and the
// result of the install, and SetUp holds back a test's body when the install failed. Tests find
// installed files through the path helpers and put their own output beside the prefix, in the
// scratch folder. Programs built against the copy are checked twice: ldd must resolve the library
// inside the prefix, and the output must show that it served the program.
class installed : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new scratch_dir;
        prefix_ = new std::string(dir_->path() + "/prefix");
        child_options options;
        // cmake --install puts DESTDIR in front of the prefix, so a value inherited from a
        // packaging shell would send the files to a place no test looks in.
        options.unset_env = {"DESTDIR"};
        install_ = new child_result(
            run_child({CMAKE_PROGRAM, "--install", BUILD_DIR, "--prefix", *prefix_}, options));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete prefix_;
        delete dir_;
    }
    // The install runs in SetUpTestSuite, which only stores its result. A fatal failure here skips
    // the test's body, so each test reports the install's output instead of a string of missing
    // files.
    void SetUp() override { ASSERT_EQ(install_->exit_code, 0) << install_->out << install_->err; }

    static std::string in_prefix(const std::string &relative) { return *prefix_ + "/" + relative; }
    static std::string libdir() { return in_prefix(INSTALL_LIBDIR); }
    static std::string bindir() { return in_prefix(INSTALL_BINDIR); }
    static std::string soname() { return std::string("liballocator.so.") + ALLOCATOR_SOVERSION; }

    // These are pointers so that the folder and the install come into being in SetUpTestSuite, not
    // during static initialization. The path helpers dereference prefix_ and so work only between
    // suite set-up and tear-down.
    static scratch_dir *dir_;
    static std::string *prefix_;
    static child_result *install_;
};

scratch_dir *installed::dir_;
std::string *installed::prefix_;
child_result *installed::install_;

// The consumer allocates 100 bytes labelled "installed copy", prints the
// map and frees the block: the map shows the block, the release its trace.
void expect_consumer_served(const child_result &run) {
    // A failed ASSERT leaves this helper but not the test that called it, so both callers make it
    // their last step.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string error;
    std::vector<memory_map> maps = parse_maps(run.out, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(maps.size(), 1u) << run.out;
    EXPECT_EQ(check_invariants(maps[0]), "");
    // It points into maps, which must stay alive and unchanged until the last check below.
    const map_block *labelled = nullptr;
    for (const map_region &r : maps[0].regions)
        for (const map_block &b : r.blocks)
            if (b.name == "installed copy")
                labelled = &b;
    ASSERT_NE(labelled, nullptr) << run.out;
    // Usage counts the 80-byte header as well as the data: the 100 bytes asked for take 104, the
    // next multiple of 8, which makes 184.
    EXPECT_EQ(labelled->usage, 80u + 104u);
    EXPECT_NE(run.err.find("free(): FREE request at "), std::string::npos) << run.err;
}

// The library the program loads, as ldd resolves it.
std::string loaded_library(const std::string &program, const child_options &options) {
    // ldd has to run with the same environment as the program will, since LD_LIBRARY_PATH and
    // LD_PRELOAD change what it resolves. Its line reads "name => path (address)".
    child_result ldd = run_child({"ldd", program}, options);
    size_t at = ldd.out.find("liballocator");
    if (at == std::string::npos)
        return "";
    size_t arrow = ldd.out.find("=> ", at), end = ldd.out.find(" (", at);
    if (arrow == std::string::npos || end == std::string::npos)
        return "";
    // The 3 skips "=> " itself, so the path runs from there up to the space before the bracket. A
    // program that does not list the library gives an empty string, which equals no expected path.
    return ldd.out.substr(arrow + 3, end - arrow - 3);
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

TEST_F(installed, puts_everything_in_the_usual_places) {
    struct stat info;
    const std::string library = libdir() + "/" + soname();
    // lstat does not follow links, so the versioned name has to be the file itself and the plain
    // name below has to be the link.
    ASSERT_EQ(lstat(library.c_str(), &info), 0) << library;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    const std::string link = libdir() + "/liballocator.so";
    ASSERT_EQ(lstat(link.c_str(), &info), 0) << link;
    ASSERT_TRUE(S_ISLNK(info.st_mode));
    // readlink writes no terminating zero. The zeroed array and the size less one leave at least
    // one zero after the target.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    // The target is the bare file name, not an absolute path, so the link still holds when the
    // whole prefix is moved.
    EXPECT_EQ(std::string(target), soname());

    // The soname inside the library is what the linker copies into each program, and so the file
    // name the loader looks for later.
    child_result dynamic = run_child({"readelf", "-d", library});
    EXPECT_NE(dynamic.out.find("Library soname: [" + soname() + "]"), std::string::npos)
        << dynamic.out;

    const std::string header = read_file(std::string(SOURCE_DIR) + "/allocator.h");
    // Without this, two empty strings would compare equal below and prove nothing.
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(read_file(in_prefix(INSTALL_INCLUDEDIR) + "/allocator.h"), header);
    for (const char *program : {"with-allocator", "map-view"})
        EXPECT_TRUE(executable(bindir() + "/" + program)) << program;
    for (const std::string &file :
         {libdir() + "/pkgconfig/allocator.pc", libdir() + "/cmake/allocator/allocator-config.cmake",
          libdir() + "/cmake/allocator/allocator-config-version.cmake"})
        EXPECT_EQ(access(file.c_str(), R_OK), 0) << file;
}

TEST_F(installed, a_program_links_it_through_pkg_config) {
    child_options options;
    // pkg-config searches this folder before its default ones, so an allocator.pc elsewhere on the
    // machine does not win.
    options.set_env = {{"PKG_CONFIG_PATH", libdir() + "/pkgconfig"}};
    child_result version = run_child({PKG_CONFIG_PROGRAM, "--modversion", "allocator"}, options);
    EXPECT_EQ(version.out, std::string(ALLOCATOR_VERSION) + "\n") << version.err;

    const std::string program = dir_->path() + "/pkg-config-consumer";
    // The shell receives the compiler as $0, the source as $1, the output as $2 and pkg-config as
    // $3. The $(...) stays unquoted so that its flags split into separate arguments, and exec
    // makes the compiler's exit status the shell's.
    const std::string command = std::string("exec \"$0\" \"$1\" -o \"$2\" $(\"$3\" --cflags --libs "
                                            "allocator)");
    child_result build =
        run_child({"/bin/sh", "-c", command, C_COMPILER,
                   std::string(CONSUMER_SOURCE_DIR) + "/consumer.c", program, PKG_CONFIG_PROGRAM},
                  options);
    ASSERT_EQ(build.exit_code, 0) << build.out << build.err;

    child_options run_options;
    // The loader is told where the library is through the environment here, unlike in the
    // find_package test, which clears this variable.
    run_options.set_env = {{"LD_LIBRARY_PATH", libdir()}};
    run_options.unset_env = {"LD_PRELOAD"};
    EXPECT_EQ(loaded_library(program, run_options), libdir() + "/" + soname());
    expect_consumer_served(run_child({program}, run_options));
}

TEST_F(installed, a_project_finds_it_with_find_package) {
    const std::string build_dir = dir_->path() + "/consumer-build";
    // CMAKE_PREFIX_PATH is what leads find_package to the prefix. C_COMPILER must be a string
    // literal, as it is joined to the option by literal concatenation.
    child_result configure =
        run_child({CMAKE_PROGRAM, "-S", CONSUMER_SOURCE_DIR, "-B", build_dir,
                   "-DCMAKE_PREFIX_PATH=" + *prefix_, "-DCMAKE_C_COMPILER=" C_COMPILER});
    ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
    child_result build = run_child({CMAKE_PROGRAM, "--build", build_dir});
    ASSERT_EQ(build.exit_code, 0) << build.out << build.err;

    // The build records where the library is: nothing else points there.
    const std::string program = build_dir + "/consumer";
    child_options run_options;
    run_options.unset_env = {"LD_PRELOAD", "LD_LIBRARY_PATH"};
    EXPECT_EQ(loaded_library(program, run_options), libdir() + "/" + soname());
    expect_consumer_served(run_child({program}, run_options));
}

TEST_F(installed, the_launcher_preloads_the_installed_library_for_map_view_to_draw) {
    const std::string library = libdir() + "/" + soname();
    // Each options value lists the variables to set first and those to unset second. The second
    // case shows that a preload already there is kept: the launcher puts its own library in front,
    // with a colon between them.
    const struct {
        const char *name;
        child_options options;
        std::string preload;
    } cases[] = {
        {"unset", {{}, {"LD_PRELOAD"}}, library},
        {"another library", {{{"LD_PRELOAD", "libm.so.6"}}, {}}, library + ":libm.so.6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // printenv runs as the launched program, so it prints the value the launcher handed on.
        child_result result = run_child({bindir() + "/with-allocator", "printenv", "LD_PRELOAD"},
                                        c.options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.preload + "\n");
    }

    const std::string map_path = dir_->path() + "/ls.map";
    child_options options;
    // The path is only a stem: the file left at exit has a further suffix after "ls.map.", so it
    // is looked up by its beginning below.
    options.set_env = {{"ALLOCATOR_MAP_AT_EXIT", map_path}, {"LC_ALL", "C"}};
    options.unset_env = {"LD_PRELOAD"};
    child_result ls = run_child({bindir() + "/with-allocator", "ls", "-l", "/usr/bin"}, options);
    // The trace on standard error can be very long, so a failure shows just its first 2000
    // characters.
    EXPECT_EQ(ls.exit_code, 0) << ls.err.substr(0, 2000);
    EXPECT_NE(ls.err.find("free(): FREE request at "), std::string::npos);
    std::vector<std::string> written = files_starting_with(dir_->path(), "ls.map.");
    // One launched program must leave one map; the check also guards written[0].
    ASSERT_EQ(written.size(), 1u);
    child_result view = run_child({bindir() + "/map-view", written[0]});
    EXPECT_EQ(view.exit_code, 0) << view.err;
    picture p = read_picture(view.out);
    EXPECT_EQ(p.error, "");
    EXPECT_FALSE(p.blocks.empty());
}

TEST_F(installed, record_preloads_the_installed_library) {
    char library[PATH_MAX];
    // The value printed below is compared with the path after links are resolved, whereas the
    // launcher's is compared with the path as built from the prefix. The two differ when a folder
    // above the prefix is a link.
    ASSERT_NE(realpath((libdir() + "/" + soname()).c_str(), library), nullptr);
    const std::string run = dir_->path() + "/run";
    child_options options;
    options.unset_env = {"LD_PRELOAD"};
    child_result result =
        run_child({bindir() + "/map-view", "record", "-o", run, "printenv", "LD_PRELOAD"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string(library) + "\n");
    EXPECT_FALSE(files_starting_with(run, "history.").empty()) << result.err;
}

} // namespace
