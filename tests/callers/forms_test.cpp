// callers and simulate read a history the same whatever its form: version 1
// with every record's frames inline, version 2 with stack lines and records
// by st=, and version 2 compressed as zstd frames.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zstd.h>

#include "child.h"
#include "files.h"

namespace {

// Every kind of placement and release, with stacks that share their outer
// frames (0x401100 is the outermost frame of records 1, 2 and 4); times in
// microseconds, which the forms below write as their versions do.
const char source[] =
    "allocator-history 1\n"
    "pid 100\n"
    "ppid 1\n"
    "program \"/usr/bin/fixture\"\n"
    "page-size 4096\n"
    "start 2026-12-22T09:10:11.123456Z\n"
    "frames 3\n"
    "module base=0x400000 build-id=- path=\"/usr/bin/fixture\"\n"
    "1 1 100 malloc size=100 how=first_fit -> 0x7f0000020050 real=184 "
    "map=0x7f0000020000:4096 id=0 usage=184 at=0x401234,0x401100\n"
    "2 2 100 posix_memalign align=64 size=10 how=first_fit -> 0x7f0000020180 real=240 "
    "split=0x7f0000020000 lead=0x7f0000020130 id=2 usage=96 at=0x401250,0x401100\n"
    "3 3 100 realloc ptr=0x7f0000020050 size=16 how=first_fit -> 0x7f0000020050 "
    "resize=0x7f0000020000 usage=96 at=0x401260\n"
    "4 4 101 realloc ptr=0x7f0000020180 size=5000 how=first_fit -> 0x7f0000010050 "
    "move=0x7f0000020130 real=5080 map=0x7f0000010000:8192 id=3 usage=5080 "
    "at=0x401270,0x401260,0x401100\n"
    "5 4 101 free ptr=0x7f0000020180 via=realloc -> ok free=0x7f0000020130 "
    "at=0x401270,0x401260,0x401100\n"
    "6 5 100 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused "
    "at=0x401280\n"
    "7 6 100 malloc size=10 how=best_fit -> 0x7f0000030050 real=96 map=0x7f0000030000:4096 "
    "id=4 usage=96 at=0x401290,0x401100\n"
    "8 7 100 free ptr=0x7f0000020050 -> ok free=0x7f0000020000 unmap=0x7f0000020000:4096 "
    "at=0x4012a0\n"
    "9 8 100 malloc_usable_size ptr=0x7f0000010050 -> 5000 at=0x4012c0\n"
    "10 9 100 malloc size=40 how=first_fit -> 0x7f0000010c50 real=120 split=0x7f0000010000 "
    "id=5 usage=120 at=0x401234,0x401100\n"
    "11 10 100 exit -> ok\n";

// The source as `version` writes it: version 1 gives times in nanoseconds
// and frames inline, version 2 microseconds and stack lines, each node
// written before the first record that needs it.
std::string form(int version) {
    std::istringstream lines(source);
    std::string line, out;
    std::map<std::pair<unsigned, std::string>, unsigned> nodes;
    while (std::getline(lines, line)) {
        if (line == "allocator-history 1") {
            out += "allocator-history " + std::to_string(version) + "\n";
            continue;
        }
        if (line.empty() || line[0] < '0' || line[0] > '9') {
            out += line + "\n";
            continue;
        }
        size_t first = line.find(' '), second = line.find(' ', first + 1);
        std::string seq = line.substr(0, first);
        std::string us = line.substr(first + 1, second - first - 1);
        std::string rest = line.substr(second + 1);
        std::string time = version == 1 ? us + "000" : us;
        size_t at = rest.rfind(" at=");
        if (version == 1 || at == std::string::npos) {
            out += seq + " " + time + " " + rest + "\n";
            continue;
        }
        std::vector<std::string> frames;
        std::istringstream list(rest.substr(at + 4));
        for (std::string f; std::getline(list, f, ',');)
            frames.push_back(f);
        unsigned node = 0;
        for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
            auto [it, fresh] = nodes.try_emplace({node, *f}, unsigned(nodes.size() + 1));
            if (fresh)
                out += "stack " + std::to_string(it->second) + " " + std::to_string(node) + " " +
                       *f + "\n";
            node = it->second;
        }
        out += seq + " " + time + " " + rest.substr(0, at) + " st=" + std::to_string(node) + "\n";
    }
    return out;
}

// The text as zstd frames of `frame` bytes each, as the recorder writes
// one for each buffer.
std::string compressed(const std::string &text, size_t frame) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += frame) {
        size_t n = std::min(frame, text.size() - at);
        std::string piece(ZSTD_compressBound(n), '\0');
        size_t written = ZSTD_compress(&piece[0], piece.size(), text.data() + at, n, 3);
        EXPECT_FALSE(ZSTD_isError(written));
        out.append(piece.data(), written);
    }
    return out;
}

// The command's output with the history's path as H, and without the lines
// that time the run.
std::string output_of(std::vector<std::string> argv, const std::string &path) {
    for (std::string &a : argv)
        if (a == "H")
            a = path;
    argv.insert(argv.begin(), MAP_VIEW);
    child_options options;
    options.set_env = {{"MAP_VIEW_SYMBOLIZER", "none"}};
    child_result run = run_child(argv, options);
    EXPECT_EQ(run.exit_code, 0) << path << ": " << run.err;
    EXPECT_EQ(run.err, "") << path;
    std::istringstream lines(run.out);
    std::string line, out;
    while (std::getline(lines, line)) {
        if (line.find("simulation time") != std::string::npos ||
            line.find("\"seconds\"") != std::string::npos)
            continue;
        for (size_t at; (at = line.find(path)) != std::string::npos;)
            line.replace(at, path.size(), "H");
        out += line + "\n";
    }
    return out;
}

TEST(Forms, CallersAndSimulateReadEveryFormAlike) {
    scratch_dir dir;
    const std::string two = form(2);
    ASSERT_NE(two.find("\nstack 6 5 0x401270\n"), std::string::npos) << two;
    const std::string one = dir.file("one", form(1));
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"version 2", dir.file("two", two)},
        {"version 2, one zstd frame", dir.file("two.zst", compressed(two, two.size()))},
        {"version 2, a zstd frame every 200 bytes", dir.file("frames.zst", compressed(two, 200))},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"callers", "H"},
        {"callers", "--top-down", "--json", "--min-percent", "0", "H"},
        {"callers", "--folded", "H"},
        {"callers", "--at", "5", "--since", "2", "H"},
        {"callers", "--sites", "--json", "H"},
        {"callers", "--diff", "--min-percent", "0", "H", "H"},
        {"simulate", "H"},
        {"simulate", "--json", "--strategy", "first_fit,recorded", "H"},
    };
    for (const auto &command : commands) {
        std::string expected = output_of(command, one);
        ASSERT_NE(expected.find("fixture"), std::string::npos) << expected;
        for (const auto &[what, path] : forms)
            EXPECT_EQ(output_of(command, path), expected) << what << ": " << command[0] << " "
                                                          << command[1];
    }
    // The simulated history a run writes is in the version it read: byte for
    // byte the same from every version 2 form, and the version 1 one leaves
    // the same list at the end.
    std::string written = dir.path() + "/written";
    output_of({"simulate", "--strategy", "worst_fit", "--history", written, "H"}, one);
    ASSERT_EQ(read_file(written).rfind("allocator-history 1\n", 0), 0u);
    std::string list_from_one = output_of({"replay", "H"}, written);
    ASSERT_NE(list_from_one.find("[REGION]"), std::string::npos) << list_from_one;
    std::string expected;
    for (const auto &[what, path] : forms) {
        output_of({"simulate", "--strategy", "worst_fit", "--history", written, "H"}, path);
        std::string text = read_file(written);
        EXPECT_EQ(text.rfind("allocator-history 2\n", 0), 0u) << what;
        EXPECT_NE(text.find("\nstack 6 5 0x401270\n"), std::string::npos) << what;
        if (expected.empty())
            expected = text;
        EXPECT_EQ(text, expected) << what;
        EXPECT_EQ(output_of({"replay", "H"}, written), list_from_one) << what;
    }
}

} // namespace
