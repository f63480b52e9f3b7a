// What callers and summary say beyond the call trees: temporary
// allocations, stacks named by stack node, pinned memory and its split, leak suppressions, where a
// resized block's bytes go, requests by size, and the summary's figures
// against callers' and list's on a recorded program, under every strategy
// simulated; then the pprof export read by pprof itself.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"

namespace {

using nlohmann::json;

child_result run(const std::vector<std::string> &argv) {
    child_options options;
    options.set_env = {{"MAP_VIEW_SYMBOLIZER", "none"}};
    return run_child(argv, options);
}

json json_of(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {MAP_VIEW};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("--json");
    child_result r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json out = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.out.substr(0, 2000) << r.err;
    return out.is_discarded() ? json::object() : out;
}

// callers' bottom-up figure `name` of each allocating frame (an address in
// no module, named by itself), everything shown.
std::map<std::string, uint64_t> by_frame(const std::string &history, const std::string &name,
                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"callers", history, "--min-percent", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    json tree = json_of(arguments);
    std::map<std::string, uint64_t> out;
    for (const json &c : tree.value("children", json::array()))
        if (c.contains("frame") && c["figures"][name].get<uint64_t>())
            out[c["frame"]["text"]] = c["figures"][name].get<uint64_t>();
    return out;
}

const char header[] = "allocator-history 2\npid 4242\nppid 1\nprogram \"/fixture\"\n"
                      "page-size 4096\nstart 2026-12-22T09:10:11.123456Z\nframes 4\n";

// Records, numbered and timed, after the header.
std::string history_of(const std::vector<std::string> &records) {
    std::string text = header;
    for (size_t i = 0; i < records.size(); ++i)
        text += std::to_string(i + 1) + " " + std::to_string((i + 1) * 1000) + " " + records[i] +
                "\n";
    return text;
}

// --- Temporary allocations -----------------------------------------------

// "T+P F": thread T places a block at P from frame F; "T-P": thread T
// releases P; "T~P F": thread T resizes P in place from frame F. Each block
// has a region of its own, P times 64 KiB, so that the history replays.
std::string thread_history(const std::vector<std::string> &steps) {
    std::vector<std::string> records;
    uint64_t next_id = 0;
    for (const std::string &step : steps) {
        std::istringstream in(step);
        std::string head, frame;
        in >> head >> frame;
        size_t op = head.find_first_of("+-~");
        std::string tid = head.substr(0, op);
        uint64_t base = std::stoull(head.substr(op + 1), nullptr, 16) << 16;
        char header[32], user[32];
        snprintf(header, sizeof header, "0x%" PRIx64, base);
        snprintf(user, sizeof user, "0x%" PRIx64, base + 80);
        std::string r = tid + " ";
        if (head[op] == '+')
            r += std::string("malloc size=10 how=none -> ") + user + " real=96 map=" + header +
                 ":4096 name=\"\" id=" + std::to_string(next_id++) + " usage=96 at=" + frame;
        else if (head[op] == '~')
            r += std::string("realloc ptr=") + user + " size=20 how=none -> " + user +
                 " resize=" + header + " usage=104 at=" + frame;
        else
            r += std::string("free ptr=") + user + " -> ok free=" + header + " unmap=" + header +
                 ":4096";
        records.push_back(r);
    }
    return history_of(records);
}

TEST(Temporary, ABlockFreedBeforeItsThreadPlacesAnother) {
    const struct {
        const char *what;
        std::vector<std::string> steps;
        std::map<std::string, uint64_t> temporary; // by frame
    } cases[] = {
        {"freed at once", {"7+0x10 0xa1", "7-0x10"}, {{"0xa1", 1}}},
        {"another placed between: only the last is temporary",
         {"7+0x10 0xa1", "7+0x20 0xa2", "7-0x10", "7-0x20"},
         {{"0xa2", 1}}},
        {"another thread's placement does not count",
         {"7+0x10 0xa1", "8+0x20 0xa2", "7-0x10"},
         {{"0xa1", 1}}},
        {"freed by another thread before its own placed again",
         {"7+0x10 0xa1", "8-0x10"},
         {{"0xa1", 1}}},
        {"a resize in place is a placement of its thread",
         {"7+0x10 0xa1", "7+0x20 0xa2", "7~0x10 0xa3", "7-0x20", "7-0x10"},
         {{"0xa1", 1}}},
        {"placed again at the same address after a release",
         {"7+0x10 0xa1", "7-0x10", "7+0x10 0xa1", "7+0x20 0xa2", "7-0x10"},
         {{"0xa1", 1}}},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        std::string h = dir.file("h", thread_history(c.steps));
        EXPECT_EQ(by_frame(h, "temporary"), c.temporary) << c.what;
        json tree = json_of({"callers", h, "--weight", "temporary"});
        uint64_t all = 0;
        for (const auto &[frame, n] : c.temporary)
            all += n;
        EXPECT_EQ(tree["figures"]["temporary"], all) << c.what;
    }
}

TEST(ReallocCredit, AResizeInPlaceStaysWithThePlacerOrGoesToTheResizer) {
    scratch_dir dir;
    std::string h =
        dir.file("h", thread_history({"7+0x10 0xa1", "7~0x10 0xa2"}) + "3 3000 7 exit -> ok\n");
    EXPECT_EQ(by_frame(h, "end"), (std::map<std::string, uint64_t>{{"0xa1", 20}}));
    EXPECT_EQ(by_frame(h, "end", {"--realloc-credit", "resizer"}),
              (std::map<std::string, uint64_t>{{"0xa2", 20}}));
    EXPECT_EQ(run({MAP_VIEW, "callers", h, "--realloc-credit", "mover"}).exit_code, 2);
}

// --- Stacks given by the stack table ---------------------------------------

// Records name their stacks by node (st=); a node with a zero return
// address is no frame, so that nodes 3 and 4 are one stack, b1 calling a1,
// and node 5, a1 alone, is another.
TEST(StackNodes, NodesOfOnePathAreOneStackWhateverTheirOrder) {
    std::string text = std::string(header) + "stack 1 0 0xb1\nstack 2 1 0x0\nstack 3 2 0xa1\n";
    // Record n places 10n bytes in a region of its own, from stack node `node`.
    auto placed = [](int n, int node) {
        char line[256];
        uint64_t base = 0x100000 + 0x10000 * static_cast<uint64_t>(n);
        int real = 80 + (10 * n + 7) / 8 * 8;
        snprintf(line, sizeof line,
                 "%d %d 7 malloc size=%d how=none -> 0x%" PRIx64 " real=%d map=0x%" PRIx64
                 ":4096 name=\"\" id=%d usage=%d st=%d\n",
                 n, n * 1000, 10 * n, base + 80, real, base, n - 1, real, node);
        return std::string(line);
    };
    text += placed(1, 3);
    text += "stack 4 1 0xa1\nstack 5 0 0xa1\n";
    text += placed(2, 4) + placed(3, 5) + placed(4, 3);
    scratch_dir dir;
    std::string h = dir.file("h", text);
    json tree = json_of({"callers", h, "--min-percent", "0"});
    ASSERT_EQ(tree["children"].size(), 1u) << tree.dump();
    const json &a1 = tree["children"][0];
    EXPECT_EQ(a1["frame"]["text"], "0xa1");
    EXPECT_EQ(a1["figures"]["allocations"], 4);
    EXPECT_EQ(a1["figures"]["asked"], 100);
    // Under a1 its one caller, with the three records of nodes 3 and 4; node
    // 5's record is a1's own.
    ASSERT_EQ(a1["children"].size(), 1u) << a1.dump();
    EXPECT_EQ(a1["children"][0]["frame"]["text"], "0xb1");
    EXPECT_EQ(a1["children"][0]["figures"]["allocations"], 3);
    EXPECT_EQ(a1["children"][0]["figures"]["asked"], 70);
}

// --- Pinned memory, from a history that replays ---------------------------

// Two regions: A (4096 bytes) gets blocks from a1 and a2, B (8192) one from
// a3 that fits nowhere in A, then a4 goes into A's free tail; a1's block and
// B's are freed, B going back to the kernel.
const std::vector<std::string> two_regions = {
    "7 malloc size=20 how=first_fit -> 0x10050 real=104 searched=0 map=0x10000:4096 name=\"\" "
    "id=0 usage=104 at=0xa1",
    "7 malloc size=100 how=first_fit -> 0x100b8 real=184 split=0x10000 name=\"\" id=1 "
    "usage=184 at=0xa2",
    "7 malloc size=4100 how=first_fit -> 0x20050 real=4184 searched=2 map=0x20000:8192 "
    "name=\"\" id=2 usage=4184 at=0xa3",
    "7 malloc size=8 how=first_fit -> 0x10170 real=88 split=0x10068 name=\"\" id=3 usage=88 "
    "at=0xa4",
    "7 free ptr=0x10050 -> ok free=0x10000 at=0xa5",
    "7 free ptr=0x20050 -> ok free=0x20000 unmap=0x20000:8192 at=0xa6",
    "7 exit -> ok",
};

TEST(Pinned, EachRegionsUnusedBytesSplitEvenlyAmongItsBlocksInUse) {
    scratch_dir dir;
    std::string h = dir.file("h", history_of(two_regions));
    ASSERT_EQ(run({MAP_VIEW, "check", h}).exit_code, 0) << run({MAP_VIEW, "check", h}).err;
    const struct {
        std::vector<std::string> at;
        std::map<std::string, uint64_t> pinned;
    } cases[] = {
        // The peak of bytes mapped is first reached at record 3: A holds
        // 4096 - 288 unused between two blocks, B 8192 - 4184 for its one.
        {{}, {{"0xa1", 1904}, {"0xa2", 1904}, {"0xa3", 4008}}},
        {{"--pinned-at", "4"}, {{"0xa1", 1240}, {"0xa2", 1240}, {"0xa3", 4008}, {"0xa4", 1240}}},
        {{"--pinned-at", "5"}, {{"0xa2", 1912}, {"0xa3", 4008}, {"0xa4", 1912}}},
        // Before the first record nothing is mapped.
        {{"--pinned-at", "0"}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> extra = {"--weight", "pinned"};
        extra.insert(extra.end(), c.at.begin(), c.at.end());
        EXPECT_EQ(by_frame(h, "pinned", extra), c.pinned) << (c.at.empty() ? "peak" : c.at[1]);
    }
    EXPECT_EQ(run({MAP_VIEW, "callers", h, "--pinned-at", "8"}).exit_code, 1);
}

TEST(Summary, TheFixturesFiguresAndItsSizes) {
    scratch_dir dir;
    std::string h = dir.file("h", history_of(two_regions));
    json s = json_of({"summary", h, "--sizes", "--no-default-suppressions"})["histories"][0];
    EXPECT_EQ(s["allocations"], 4);
    EXPECT_EQ(s["asked"], 4228);
    EXPECT_EQ(s["calls"]["malloc"]["count"], 4);
    EXPECT_EQ(s["calls"]["free"]["count"], 2);
    EXPECT_EQ(s["peak_mapped"], 12288);
    EXPECT_EQ(s["peak_mapped_record"], 3);
    EXPECT_EQ(s["peak"], 4228);
    EXPECT_EQ(s["peak_record"], 4);
    EXPECT_EQ(s["peak_in_use"], 4560);
    EXPECT_EQ(s["pinned"], 7816);
    EXPECT_EQ(s["pinned_at"], 3);
    EXPECT_EQ(s["leaked"], 108);
    EXPECT_EQ(s["leaked_blocks"], 2);
    EXPECT_EQ(s["regions_mapped"], 2);
    EXPECT_EQ(s["regions_unmapped"], 1);
    EXPECT_EQ(s["strategies"]["first_fit -> first_fit"], 4);
    EXPECT_EQ(s["top"]["pinned"][0]["site"], "0xa3");
    json sizes = json::array({{{"up_to", 8}, {"requests", 1}, {"bytes", 8}},
                              {{"up_to", 32}, {"requests", 1}, {"bytes", 20}},
                              {{"up_to", 128}, {"requests", 1}, {"bytes", 100}},
                              {{"up_to", 8192}, {"requests", 1}, {"bytes", 4100}}});
    EXPECT_EQ(s["sizes"], sizes);
    json of_a3 = json_of({"summary", h, "--sizes-of", "0xa3"})["histories"][0]["sizes"];
    EXPECT_EQ(of_a3, json::array({{{"up_to", 8192}, {"requests", 1}, {"bytes", 4100}}}));
    // From standard input, read once for both passes.
    child_result piped = run({"/bin/sh", "-c", std::string(MAP_VIEW) + " summary - --json < " + h});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    json from_stdin = json::parse(piped.out, nullptr, false)["histories"][0];
    EXPECT_EQ(from_stdin["pinned"], 7816);
    EXPECT_EQ(from_stdin["peak_mapped_record"], 3);
    // Two histories: the run's figures are the sums.
    std::string again = dir.file("again", history_of(two_regions));
    json both = json_of({"summary", h, again});
    EXPECT_EQ(both["run"]["allocations"], 8);
    EXPECT_EQ(both["run"]["pinned"], 15632);
    EXPECT_EQ(both["run"]["top"]["pinned"][0]["value"], 8016);
    // The folder holding them names the same two.
    EXPECT_EQ(json_of({"summary", dir.path()})["run"], both["run"]);
}

TEST(Sizes, PowersOfTwoByCountAndBytes) {
    // Every request maps a region of its own (no reuse).
    std::vector<std::string> records;
    uint64_t base = 0x100000;
    const uint64_t sizes[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 4096, 4097};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        uint64_t real = (sizes[i] + 7) / 8 * 8 + 80, length = (real + 4095) / 4096 * 4096;
        std::ostringstream r;
        r << "7 malloc size=" << sizes[i] << " how=none -> 0x" << std::hex << base + 80
          << std::dec << " real=" << real << " searched=" << i << " map=0x" << std::hex << base
          << ":" << std::dec << length << " name=\"\" id=" << i << " usage=" << real
          << " at=0xa1";
        records.push_back(r.str());
        base += 0x100000;
    }
    scratch_dir dir;
    std::string h = dir.file("h", history_of(records));
    json got = json_of({"summary", h, "--sizes"})["histories"][0]["sizes"];
    json want = json::array();
    for (auto [up_to, n, bytes] : {std::tuple{1, 1, 1}, {2, 1, 2}, {4, 2, 7}, {8, 2, 13},
                                   {16, 2, 25}, {32, 1, 17}, {4096, 1, 4096}, {8192, 1, 4097}})
        want.push_back({{"up_to", up_to}, {"requests", n}, {"bytes", bytes}});
    EXPECT_EQ(got, want);
}

// --- Leak suppressions ----------------------------------------------------

TEST(Suppressions, PatternsLeaveTheirStacksOutOfTheLeaks) {
    scratch_dir dir;
    std::string h = dir.file("h", history_of(two_regions));
    const struct {
        const char *file;
        std::map<std::string, uint64_t> end, left_out;
    } cases[] = {
        {"leak:0xa2\n", {{"0xa4", 8}}, {{"0xa2", 100}}},
        {"# both\nleak:0xa?\n", {}, {{"0xa2", 100}, {"0xa4", 8}}},
        {"0x*4\n", {{"0xa2", 100}}, {{"0xa4", 8}}},
        {"leak:*a\n", {{"0xa2", 100}, {"0xa4", 8}}, {}},
    };
    for (const auto &c : cases) {
        std::string file = dir.file("supp", c.file);
        EXPECT_EQ(by_frame(h, "end", {"--suppressions", file}), c.end) << c.file;
        std::vector<std::string> arguments = {"callers", h, "--min-percent", "0",
                                              "--suppressions", file};
        std::map<std::string, uint64_t> left;
        json tree = json_of(arguments);
        for (const json &n : tree["children"])
            if (n.contains("frame") && n["figures"].contains("left_out"))
                left[n["frame"]["text"]] = n["figures"]["left_out"];
        EXPECT_EQ(left, c.left_out) << c.file;
    }
    std::string other_kind = dir.file("bad", "race:foo\n");
    child_result r = run({MAP_VIEW, "callers", h, "--suppressions", other_kind});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("bad:1: not a leak pattern"), std::string::npos) << r.err;
}

// --- A recorded program ---------------------------------------------------

std::string record_probe(const scratch_dir &dir) {
    child_options options;
    options.set_env = {{"ALLOCATOR_HISTORY", dir.path() + "/h.%p"}};
    child_result r = run_child({LAUNCHER, TREE_PROBE}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> files = files_starting_with(dir.path(), "h.");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : files[0];
}

// The bytes mapped less the bytes in use in the map replayed after `at`.
uint64_t unused_in_replayed_map(const std::string &history, uint64_t at) {
    child_result r = run({MAP_VIEW, "replay", history, "--at", std::to_string(at)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    uint64_t mapped = 0, used = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, range;
        fields >> kind >> range;
        if (kind == "[REGION]") {
            uint64_t length = 0;
            fields >> length;
            mapped += length;
        } else if (kind == "[BLOCK]") {
            // [BLOCK] A-B (id) 'name' size usage asked: the name may hold spaces.
            std::string rest = line.substr(line.rfind('\'') + 1);
            uint64_t size = 0, usage = 0;
            std::istringstream(rest) >> size >> usage;
            used += usage;
        }
    }
    return mapped - used;
}

TEST(Summary, AgreesWithCallersAndListUnderEveryStrategy) {
    scratch_dir dir;
    std::string recorded = record_probe(dir);
    ASSERT_FALSE(recorded.empty());
    child_result sim = run({MAP_VIEW, "simulate", recorded, "--history", dir.path() + "/sim"});
    ASSERT_EQ(sim.exit_code, 0) << sim.err;
    std::vector<std::string> histories = {recorded};
    for (const char *s : {"first_fit", "best_fit", "worst_fit", "none"})
        histories.push_back(dir.path() + "/sim." + s);
    for (const std::string &h : histories) {
        json s = json_of({"summary", h, "--no-default-suppressions"})["histories"][0];
        json tree = json_of({"callers", h, "--weight", "pinned"});
        const json &all = tree["figures"];
        EXPECT_EQ(s["allocations"], all["allocations"]) << h;
        EXPECT_EQ(s["asked"], all["asked"]) << h;
        EXPECT_EQ(s["peak"], all["peak"]) << h;
        EXPECT_EQ(s["peak_record"], tree["peak_record"]) << h;
        EXPECT_EQ(s["leaked"], all["end"]) << h;
        EXPECT_EQ(s["temporary"], all["temporary"]) << h;
        EXPECT_EQ(s["pinned"], all["pinned"]) << h;
        EXPECT_EQ(s["pinned_at"], s["peak_mapped_record"]) << h;
        EXPECT_EQ(all["pinned"].get<uint64_t>(),
                  unused_in_replayed_map(h, s["pinned_at"].get<uint64_t>()))
            << h;
        json listed = json_of({"list", h});
        EXPECT_EQ(s["peak_in_use"], listed[0]["peak_in_use"]) << h;
        EXPECT_EQ(s["records"], listed[0]["records"]) << h;
        // The defaults leave the C library's blocks out, and only those.
        json suppressed = json_of({"summary", h})["histories"][0];
        EXPECT_EQ(suppressed["leaked"].get<uint64_t>() + suppressed["left_out"].get<uint64_t>(),
                  s["leaked"].get<uint64_t>())
            << h;
    }
    // The probe's threads release blocks they have just placed.
    EXPECT_GT(json_of({"summary", recorded})["histories"][0]["temporary"].get<uint64_t>(), 0u);
}

} // namespace

// --- pprof's view of the profile -------------------------------------------

namespace pprof_view {

struct row {
    uint64_t flat = 0;
    std::string function;
};

uint64_t number_of(const std::string &text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    return digits.empty() ? UINT64_MAX : std::stoull(digits);
}

// `go tool pprof -top` of one sample type: its total and its rows.
uint64_t top(const std::string &profile, const std::string &sample, std::vector<row> *rows) {
    child_result r = run({GO, "tool", "pprof", "-top", "-symbolize=none", "-unit=byte",
                          "-nodefraction=0", "-sample_index=" + sample, profile});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    uint64_t total = UINT64_MAX;
    bool in_rows = false;
    while (std::getline(in, line)) {
        size_t of = line.find(" of ");
        if (line.rfind("Showing nodes accounting for", 0) == 0 && of != std::string::npos)
            total = number_of(line.substr(of + 4, line.find(" total") - of - 4));
        else if (line.find("flat%") != std::string::npos)
            in_rows = true;
        else if (in_rows) {
            std::istringstream fields(line);
            std::string flat, flat_percent, sum, cum, cum_percent, function;
            fields >> flat >> flat_percent >> sum >> cum >> cum_percent;
            std::getline(fields, function);
            rows->push_back({number_of(flat), function.substr(function.find_first_not_of(' '))});
        }
    }
    return total;
}

} // namespace pprof_view

TEST(Pprof, TopGivesCallersTotalsAndAllocatingFunctions) {
    scratch_dir dir;
    std::string h = record_probe(dir);
    ASSERT_FALSE(h.empty());
    std::string profile = dir.path() + "/profile.pb.gz";
    child_result written = run({MAP_VIEW, "callers", h, "--pprof", profile});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    json tree = json_of({"callers", h, "--min-percent", "0"});
    const struct {
        const char *sample, *figure;
    } samples[] = {{"alloc_space", "asked"},
                   {"alloc_objects", "allocations"},
                   {"inuse_space", "live"},
                   {"inuse_objects", "live_blocks"}};
    for (const auto &s : samples) {
        // callers' allocating frames, by function as pprof names them.
        std::map<std::string, uint64_t> by_function;
        for (const json &c : tree["children"]) {
            const json &f = c["frame"];
            by_function[f.value("function", f.value("text", ""))] += c["figures"][s.figure].get<uint64_t>();
        }
        std::vector<pprof_view::row> rows;
        EXPECT_EQ(pprof_view::top(profile, s.sample, &rows), tree["figures"][s.figure]) << s.sample;
        size_t compared = 0;
        for (const pprof_view::row &r : rows) {
            if (r.flat == 0 || compared == 5)
                break;
            EXPECT_EQ(r.flat, by_function[r.function]) << s.sample << " " << r.function;
            ++compared;
        }
        EXPECT_GT(compared, 0u) << s.sample;
    }
}
