// report_new_modules in a process the allocator serves: the modules it lists
// against /proc/self/maps and against the build ids readelf reads from the
// files, what it lists again, and that it allocates nothing.
#include <gtest/gtest.h>

#include "files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "allocator.h"
#include "child.h"
#include "recording/modules.h"

namespace {

// The lines collect in a fixed buffer, so that the sink allocates nothing.
struct line_sink {
    // One megabyte, so the objects of this type are static and stay off the stack.
    char text[1 << 20];
    size_t length = 0;
    size_t lines = 0;
};

void collect(void *opaque, const char *line, size_t length) {
    line_sink *sink = static_cast<line_sink *>(opaque);
    // Text beyond the buffer is cut off, but the line is still counted below. That makes parse
    // report a mismatch instead of passing over the loss. The length never exceeds the buffer, so
    // the subtraction cannot wrap.
    if (length > sizeof sink->text - sink->length)
        length = sizeof sink->text - sink->length;
    memcpy(sink->text + sink->length, line, length);
    sink->length += length;
    sink->lines++;
}

struct module_line {
    uintptr_t base = 0;
    std::string build_id;
    std::string path;
};

// Undoes the escapes of a quoted path: a backslash, an x and two hexadecimal digits become one
// byte. Any other character is copied, including a backslash without that form after it.
std::string unquote(const std::string &quoted) {
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 3 < quoted.size() && quoted[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16));
            // Together with the loop's own step this passes over the four characters of the
            // escape.
            i += 3;
        } else {
            out += quoted[i];
        }
    }
    return out;
}

// Every line the last report wrote; a line that is not a module line fails
// the test.
std::vector<module_line> parse(const line_sink &sink) {
    // The path may hold printable ASCII except the quote and the backslash, which must come as
    // escapes like the bytes outside that range. Static, so that the expression is compiled once.
    static const std::regex pattern(
        R"re(module base=0x([0-9a-f]+) build-id=([0-9a-f]+|-) path="((?:[ !#-\[\]-~]|\\x[0-9a-f]{2})*)")re");
    std::vector<module_line> modules;
    std::istringstream lines(std::string(sink.text, sink.length));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            ADD_FAILURE() << "not a module line: " << line;
            continue;
        }
        modules.push_back({std::stoull(m[1], nullptr, 16), m[2], unquote(m[3])});
    }
    // Catches lines that were cut off, run together or rejected above.
    EXPECT_EQ(modules.size(), sink.lines);
    return modules;
}

std::vector<module_line> report() {
    static line_sink sink;
    // The buffer is shared by all calls, so both counters go back to zero before each report. What
    // comes back still depends on earlier reports, and tests that want the full list call
    // forget_modules first.
    sink.length = 0;
    sink.lines = 0;
    report_new_modules(collect, &sink);
    return parse(sink);
}

// The build id readelf finds in the file, or "-".
std::string readelf_build_id(const std::string &path) {
    child_result r = run_child({READELF, "-n", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    static const std::regex build_id("Build ID: ([0-9a-f]+)");
    // A file without a build id gives "-", the same sign that the module line uses, so the two
    // compare directly.
    return std::regex_search(r.out, m, build_id) ? m[1].str() : "-";
}

// From /proc/self/maps: every file with an executable mapping, and where
// its mapping at offset 0 starts.
std::map<std::string, uintptr_t> executable_files() {
    std::ifstream maps("/proc/self/maps");
    std::map<std::string, uintptr_t> first_mapping;
    std::map<std::string, bool> executable;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        // The path is read to the end of the line, since it may contain spaces that the extraction
        // operator would stop at.
        std::getline(fields >> std::ws, path);
        // Skips anonymous mappings and names in brackets such as [heap], which are not files.
        if (path.empty() || path[0] != '/')
            continue;
        // Parsing stops at the dash of the range, leaving its start address. Later mappings of the
        // same file at offset 0 do not replace the first.
        if (std::stoull(offset, nullptr, 16) == 0 && !first_mapping.count(path))
            first_mapping[path] = std::stoull(range, nullptr, 16);
        // Permissions look like "r-xp", with the execute flag at index 2.
        if (perms[2] == 'x')
            executable[path] = true;
    }
    std::map<std::string, uintptr_t> files;
    // The mapping at offset 0 need not be the executable one. A file is listed when it has both
    // kinds, under the address of the former.
    for (const auto &[path, base] : first_mapping)
        if (executable.count(path))
            files[path] = base;
    return files;
}

std::string program_path() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The result points into the vector passed in, so that vector has to outlive it.
const module_line *find(const std::vector<module_line> &modules, const std::string &path) {
    for (const module_line &m : modules)
        if (m.path == path)
            return &m;
    return nullptr;
}

TEST(ReportNewModules, ListsEveryExecutableFileOnceAtItsFirstMapping) {
    // A file mapped for its data, at offset 0, is no module.
    scratch_dir dir;
    const std::string data = dir.path() + "/data";
    std::ofstream(data) << std::string(8192, 'd');
    int fd = open(data.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void *mapped = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);

    // Earlier tests in the same process may already have had these modules reported.
    forget_modules();
    std::vector<module_line> modules = report();
    munmap(mapped, 8192);
    std::map<std::string, uintptr_t> expected = executable_files();
    std::map<std::string, uintptr_t> listed;
    for (const module_line &m : modules) {
        // Needed because the map below would hide a path that is listed twice.
        EXPECT_FALSE(listed.count(m.path)) << m.path << " listed twice";
        listed[m.path] = m.base;
    }
    EXPECT_EQ(listed, expected);
    EXPECT_FALSE(listed.count(data));
}

TEST(ReportNewModules, GivesTheProgramAndTheCLibraryTheBuildIdsOfTheirFiles) {
    forget_modules();
    std::vector<module_line> modules = report();
    const module_line *program = find(modules, program_path());
    ASSERT_NE(program, nullptr) << program_path() << " not listed";
    // Without this check, two missing ids would compare as equal and the test would pass.
    EXPECT_NE(program->build_id, "-");
    EXPECT_EQ(program->build_id, readelf_build_id(program->path));

    const module_line *libc = nullptr;
    for (const module_line &m : modules)
        if (std::filesystem::path(m.path).filename() == "libc.so.6")
            libc = &m;
    ASSERT_NE(libc, nullptr) << "the C library is not listed";
    EXPECT_NE(libc->build_id, "-");
    EXPECT_EQ(libc->build_id, readelf_build_id(libc->path));
}

TEST(ReportNewModules, ASecondCallReportsNothing) {
    forget_modules();
    // Shows that there was something to report, so the empty second answer means that the modules
    // were remembered.
    EXPECT_FALSE(report().empty());
    EXPECT_TRUE(report().empty());
}

TEST(ReportNewModules, ForgettingListsEverythingAgain) {
    forget_modules();
    std::vector<module_line> first = report();
    forget_modules();
    std::vector<module_line> again = report();
    ASSERT_EQ(again.size(), first.size());
    // Compares position by position, so the order has to be the same as well.
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].path, first[i].path);
        EXPECT_EQ(again[i].base, first[i].base);
        EXPECT_EQ(again[i].build_id, first[i].build_id);
    }
}

// Through an integer: the compiler knows the size malloc was asked for and
// would object to the step back to the header.
long block_id(void *user) {
    // The block's header lies directly in front of the memory handed to the user, so stepping back
    // by its size reaches alloc_id.
    return reinterpret_cast<mem_block *>(reinterpret_cast<uintptr_t>(user) - sizeof(mem_block))
        ->alloc_id;
}

// The next block's id tells whether anything was allocated in between, by
// the caller or by the C library on its behalf.
TEST(ReportNewModules, AllocatesNothing) {
    // Makes the call under test list all modules again, so that it has real work to do between the
    // two allocations.
    forget_modules();
    void *before = malloc(1);
    long before_id = block_id(before);
    free(before);
    // report() is not used here, because parsing builds strings and vectors, and those would take
    // ids of their own.
    static line_sink sink;
    report_new_modules(collect, &sink);
    void *after = malloc(1);
    long after_id = block_id(after);
    free(after);
    // A report that wrote nothing would make the comparison of ids meaningless.
    EXPECT_GT(sink.lines, 0u);
    // Ids go up by one with each allocation, so a single hidden one in between would give
    // before_id + 2.
    EXPECT_EQ(after_id, before_id + 1);
}

struct loaded_case {
    const char *name;
    const char *library;   // the file copied and loaded
    const char *directory; // the copy's directory, under a fresh one
    bool has_build_id;
};

const loaded_case loaded_cases[] = {
    {"WithBuildId", PROBE_LIBRARY, "plain", true},
    {"WithoutBuildId", BARE_LIBRARY, "plain", false},
    // Quotes, backslashes, spaces and bytes beyond ASCII are escaped.
    {"OddPath", PROBE_LIBRARY, "a \"quoted\" \\ d\xc3\xa9j\xc3\xa0", true},
};

// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const loaded_case &c, std::ostream *out) { *out << c.name; }

class LoadedLibrary : public testing::TestWithParam<loaded_case> {};

TEST_P(LoadedLibrary, IsTheOneNewModuleAfterDlopen) {
    const loaded_case &c = GetParam();
    scratch_dir dir;
    const std::string directory = dir.path() + "/" + c.directory;
    // Must exist before the copy, since copy_file does not create directories.
    std::filesystem::create_directory(directory);
    const std::string copy = directory + "/libprobe.so";
    std::filesystem::copy_file(c.library, copy);
    // Forgetting and reporting once marks all modules loaded so far as known, so the next report
    // can contain only what dlopen adds.
    forget_modules();
    report();

    void *handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::vector<module_line> modules = report();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].path, copy);
    // Read while the library is still loaded, as its mappings are gone from the list after
    // dlclose.
    EXPECT_EQ(modules[0].base, executable_files()[copy]);
    std::string build_id = readelf_build_id(copy);
    // Ties the result to the kind of library, so a missing id cannot pass just because both sides
    // show "-".
    EXPECT_EQ(build_id != "-", c.has_build_id);
    EXPECT_EQ(modules[0].build_id, build_id);
    dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(ReportNewModules, LoadedLibrary, testing::ValuesIn(loaded_cases),
                         [](const testing::TestParamInfo<loaded_case> &info) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(ReportNewModules, ALibraryLoadedAgainAfterDlcloseIsReportedAgain) {
    forget_modules();
    report();
    // /proc/self/maps shows resolved paths, so links are resolved before the path is compared with
    // it.
    const std::string library = std::filesystem::canonical(PROBE_LIBRARY).string();
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_EQ(report().size(), 1u);
    ASSERT_EQ(dlclose(handle), 0);
    // dlclose may succeed and still leave a library mapped, for instance while something else
    // refers to it. The second load would then be no new one.
    ASSERT_EQ(executable_files().count(library), 0u) << "still mapped after dlclose";
    // This report runs while the library is absent: its unloading produces no line.
    EXPECT_TRUE(report().empty());

    handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::vector<module_line> modules = report();
    // The same path is reported a second time without a call to forget_modules in between.
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].path, library);
    dlclose(handle);
}

} // namespace
