// map-view callers' call trees: the figures of hand-built histories whose
// stacks are single addresses, and the trees of the tree probe (see
// tree_probe.h) recorded with whole stacks, in both directions, with their
// leaks, peak, growth, the difference of two runs and the exports; then a
// real program, the compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"
#include "tree_probe.h"

namespace {

using nlohmann::json;

// Runs map-view's callers command in a child process and returns its exit code and both outputs
// unjudged, so that tests of refused arguments can use it as well as tests of trees.
child_result map_view(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {MAP_VIEW, "callers"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv);
}

// Asks for the tree as JSON and checks that the run succeeded. Its checks are EXPECTs, so a failed
// run is reported and the calling test still goes on with the object returned here.
json tree_json(const std::vector<std::string> &arguments) {
    std::vector<std::string> with_json = {"--json"};
    with_json.insert(with_json.end(), arguments.begin(), arguments.end());
    child_result r = map_view(with_json);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions turned off, text that is not JSON comes back as a discarded value, which is
    // not an object, so the check below reports it along with the start of the output.
    json out = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(out.is_object()) << r.out.substr(0, 2000);
    // An empty object stands in for a failed parse: indexing it by key gives null, of size 0,
    // where indexing an array or a number by key would throw.
    return out.is_object() ? out : json::object();
}

// The frame's function without its parameters, or its text.
std::string function_of(const json &node) {
    // The root and the "other" sums carry no frame; the empty name keeps them from matching any
    // function a test looks for.
    if (!node.contains("frame"))
        return "";
    const json &f = node["frame"];
    std::string name = f.value("function", f.value("text", ""));
    // The search for the parenthesis starts at the second character, so a text that opens with one
    // stays whole: "(no caller frames)" is returned as it is, while "xalloc(unsigned long)"
    // becomes "xalloc".
    return name.substr(0, name.find('(', 1));
}

// Looks one level down and returns the first match in the tree's own order. The pointer leads into
// `node`, so the tree must outlive it and stay unchanged while it is used.
const json *child_named(const json &node, const std::string &function) {
    if (!node.contains("children"))
        return nullptr;
    for (const json &c : node["children"])
        if (function_of(c) == function)
            return &c;
    return nullptr;
}

// The first node, depth first, whose function is `function`.
const json *find(const json &node, const std::string &function) {
    // The json is const here, and indexing a const object by an absent key is undefined, so nodes
    // without children, such as "other", have to be turned away first.
    if (!node.contains("children"))
        return nullptr;
    for (const json &c : node["children"]) {
        // A child is tested before its subtree, and its subtree before the next sibling; of a
        // recursive function this finds the outermost node on the first branch that has it.
        if (function_of(c) == function)
            return &c;
        if (const json *deeper = find(c, function))
            return deeper;
    }
    return nullptr;
}

// Follows the functions from `node` down, each a child of the one before.
const json *path(const json &node, const std::vector<std::string> &functions) {
    // The starting node's own name is not compared, and an empty list gives that node back. One
    // function not found among the direct children ends the walk with null, which figure()
    // reports.
    const json *at = &node;
    for (const std::string &f : functions)
        if (!(at = child_named(*at, f)))
            return nullptr;
    return at;
}

// A null node is a recorded failure, not a crash, so the result of child_named(), find() or path()
// can be passed straight in. The named figure must exist in the node.
uint64_t figure(const json *node, const char *name) {
    EXPECT_NE(node, nullptr);
    // The largest value matches no expected figure, so the comparison around the call fails too.
    return node ? (*node)["figures"][name].get<uint64_t>() : UINT64_MAX;
}

// --- The figures, from hand-built histories -------------------------------

const char header[] = "allocator-history 1\npid 4242\nppid 1\nprogram \"/fixture\"\n"
                      "page-size 4096\nstart 2026-12-22T09:10:11.123456Z\nframes 4\n";

// Records in short: "+P S F" places S bytes from frame F ("-": no frames)
// at the pointer named P, "-P" releases P, "~P S F" resizes P in place to S
// bytes from frame F, "exit". Each placement maps a region of its own, so
// that the history replays; a release of a name never placed releases a
// block inherited from the parent of a fork, in the history's snapshot.
std::string history_of(const std::vector<std::string> &steps) {
    // A name is erased here when its block is released, so the map holds just the blocks that are
    // live at the current step.
    std::map<std::string, uint64_t> header_of; // each name's block, once placed or inherited
    std::string inherited, records;
    uint64_t id = 0, inherited_blocks = 0;
    uint64_t regions = 0;
    auto header_for = [&](const std::string &name) {
        // The first name gets 0x100000, the second 0x101000, and so on, one page each. emplace
        // leaves a name already present alone and then reports `fresh` as false.
        auto [it, fresh] = header_of.emplace(name, 0x100000 + 0x1000 * regions);
        // Counts regions handed out and is not lowered by a release, so a name placed again after
        // its release gets a new address.
        regions += fresh;
        return std::pair{it->second, fresh};
    };
    auto hex = [](uint64_t n) {
        std::ostringstream out;
        out << "0x" << std::hex << n;
        return out.str();
    };
    // The bytes a block really takes: the request rounded up to a multiple of 8, plus the 80 that
    // lie between the block's address and the pointer given out. A request of 100 gives 104 + 80 =
    // 184, one of 7 gives 88.
    auto real = [](uint64_t size) { return std::to_string((size + 7) / 8 * 8 + 80); };
    for (size_t i = 0; i < steps.size(); ++i) {
        // "-P" and "exit" have no size or frame; those reads fail and leave 0 and an empty string,
        // which their branches do not use.
        std::istringstream in(steps[i]);
        std::string op, frame;
        uint64_t size = 0;
        in >> op >> size >> frame;
        std::string name = op.substr(1), record;
        if (op[0] == '-') {
            // A name that is not in the map is taken as inherited and added to the snapshot. For
            // "-0x99" as the first step, the block at 0x100000 gets id 0 and usage 88, which is 80
            // plus 8 bytes of content, and next-id becomes 1.
            auto [block, fresh] = header_for(name);
            inherited_blocks += fresh;
            if (fresh)
                inherited += "region base=" + hex(block) + " len=4096\nblock at=" + hex(block) +
                             " size=4096 usage=88 id=" + std::to_string(id++) + " name=\"\"\n";
            record = "free ptr=" + hex(block + 80) + " -> ok free=" + hex(block) +
                     " unmap=" + hex(block) + ":4096";
            // Forgetting the name makes a later step with it a new block instead of a second use
            // of the unmapped region.
            header_of.erase(name);
        } else if (op[0] == '+') {
            // The name must not be live already, or the new block would be given the address of
            // the one still there.
            uint64_t block = header_for(name).first;
            record = "malloc size=" + std::to_string(size) + " how=none -> " + hex(block + 80) +
                     " real=" + real(size) + " map=" + hex(block) + ":4096 id=" +
                     std::to_string(id++) + " usage=" + real(size) +
                     (frame == "-" ? "" : " at=" + frame);
        } else if (op[0] == '~') {
            // at() throws for a name that is not live, so a resize of a block that was not placed
            // stops the test instead of writing a history that cannot replay.
            uint64_t block = header_of.at(name);
            record = "realloc ptr=" + hex(block + 80) + " size=" + std::to_string(size) +
                     " how=none -> " + hex(block + 80) + " resize=" + hex(block) +
                     " usage=" + real(size) + " at=" + frame;
        } else {
            record = "exit -> ok";
        }
        // A record's number is the position of its step counted from 1, which is what lets the
        // cases name steps in --at, --since and peak_record.
        records += std::to_string(i + 1) + " " + std::to_string((i + 1) * 1000) + " 7 " +
                   record + "\n";
    }
    // Without inherited blocks the history has no snapshot section at all, and its records follow
    // the header directly.
    if (inherited.empty())
        return header + records;
    // The steps release the inherited blocks before any placement, which
    // goes on from their ids.
    return std::string(header) + "snapshot next-id=" + std::to_string(inherited_blocks) + "\n" + inherited +
           "end-snapshot\n" + records;
}

// What one single-frame stack must show; the frame is the text by which child_named() finds its
// node.
struct expected {
    std::string frame;
    // The peak is what the stack held at the record where the whole program's live bytes were
    // highest, not the stack's own highest value. In the first case below 0xa2 reaches 110 at the
    // end, yet its peak is 50. `live` is taken at the step chosen with --at, `end` after the last
    // record.
    uint64_t allocations, asked, live, peak, end, grown;
};

struct figures_case {
    const char *name;
    std::vector<std::string> steps;
    std::vector<std::string> options;
    // The number of the step, counted from 1, after which the live bytes of all stacks together
    // were highest.
    uint64_t peak_record;
    bool exited;
    // The number of entries is compared with the number of nodes under the root, so a stack left
    // out here fails the case.
    std::vector<expected> stacks; // every stack
};

// In the first case the live total goes 100, 150, 50, 110, so the peak is record 2; a further 200
// bytes bring it to 310 and move the peak to record 5. With --since 2 --at 4, the 50 bytes placed
// at step 2 are live but not grown, and the 60 of step 3 are both. The resize to 300 counts as an
// allocation of 0xa2, while the 300 live bytes stay with 0xa1.
const figures_case figures_cases[] = {
    {"ThePeakIsWhereAllLiveBytesPeaked",
     {"+0x10 100 0xa1", "+0x20 50 0xa2", "-0x10", "+0x30 60 0xa2"},
     {},
     2, false,
     {{"0xa1", 1, 100, 0, 100, 0, 0}, {"0xa2", 2, 110, 110, 50, 110, 110}}},
    {"ALaterHigherPeakReplacesTheFirst",
     {"+0x10 100 0xa1", "+0x20 50 0xa2", "-0x10", "+0x30 60 0xa2", "+0x40 200 0xa1"},
     {},
     5, false,
     {{"0xa1", 2, 300, 200, 200, 200, 200}, {"0xa2", 2, 110, 110, 110, 110, 110}}},
    {"LiveAtAChosenStep",
     {"+0x10 100 0xa1", "+0x20 50 0xa2", "-0x10", "+0x30 60 0xa2", "exit"},
     {"--at", "3"},
     2, true,
     {{"0xa1", 1, 100, 0, 100, 0, 0}, {"0xa2", 2, 110, 50, 50, 110, 50}}},
    {"GrowthIsWhatWasPlacedAfterOneStepAndLiveAtAnother",
     {"+0x10 100 0xa1", "+0x20 50 0xa2", "+0x30 60 0xa2", "-0x10", "+0x40 7 0xa1", "-0x40"},
     {"--since", "2", "--at", "4"},
     3, false,
     {{"0xa1", 2, 107, 0, 100, 0, 0}, {"0xa2", 2, 110, 110, 110, 110, 60}}},
    {"AResizeInPlaceKeepsTheStackThatPlacedItAndGrowsAnew",
     {"+0x10 100 0xa1", "~0x10 300 0xa2", "exit"},
     {"--since", "1"},
     2, true,
     {{"0xa1", 1, 100, 300, 300, 300, 300}, {"0xa2", 1, 300, 0, 0, 0, 0}}},
    {"RecordsWithoutFramesMeetInOneNode",
     {"+0x10 8 -", "+0x20 16 -", "+0x30 1 0xa1"},
     {},
     3, false,
     {{"(no caller frames)", 2, 24, 24, 24, 24, 24}, {"0xa1", 1, 1, 1, 1, 1, 1}}},
    {"AReleaseOfAnInheritedBlockCountsForNone",
     {"-0x99", "+0x10 8 0xa1", "exit"},
     {},
     2, true,
     {{"0xa1", 1, 8, 8, 8, 8, 8}}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name with a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const figures_case &c, std::ostream *out) { *out << c.name; }

class Figures : public testing::TestWithParam<figures_case> {};

// Writes the case's steps as a history, reads its tree and compares each stack's figures, then the
// root's.
TEST_P(Figures, OfEveryStack) {
    const figures_case &c = GetParam();
    scratch_dir dir;
    std::vector<std::string> args = c.options;
    // A cut-off of 0 keeps small stacks out of "other", and since each stack is a single address,
    // the top-down tree has each one directly under the root.
    args.insert(args.end(), {"--min-percent", "0", "--top-down",
                             dir.file("h", history_of(c.steps))});
    json tree = tree_json(args);
    EXPECT_EQ(tree["peak_record"], c.peak_record);
    EXPECT_EQ(tree["exited"], c.exited);
    // Together with the lookup of each expected frame below, the equal count shows that the tree
    // holds no stack beyond those listed.
    ASSERT_EQ(tree["children"].size(), c.stacks.size()) << tree.dump(2);
    uint64_t allocations = 0, asked = 0;
    for (const expected &e : c.stacks) {
        SCOPED_TRACE(e.frame);
        const json *node = child_named(tree, e.frame);
        ASSERT_NE(node, nullptr) << tree.dump(2);
        EXPECT_EQ(figure(node, "allocations"), e.allocations);
        EXPECT_EQ(figure(node, "asked"), e.asked);
        EXPECT_EQ(figure(node, "live"), e.live);
        EXPECT_EQ(figure(node, "peak"), e.peak);
        EXPECT_EQ(figure(node, "end"), e.end);
        // The figure is compared where the tree has it; figure() indexes a const node and needs
        // the key to be there.
        if ((*node)["figures"].contains("grown")) {
            EXPECT_EQ(figure(node, "grown"), e.grown);
        }
        allocations += e.allocations;
        asked += e.asked;
    }
    // The root's figures must be the sums over its children. In the first case that is 3
    // allocations and 100 + 110 = 210 bytes asked.
    EXPECT_EQ(tree["figures"]["allocations"], allocations);
    EXPECT_EQ(tree["figures"]["asked"], asked);
}

INSTANTIATE_TEST_SUITE_P(CallTree, Figures, testing::ValuesIn(figures_cases),
                         [](const testing::TestParamInfo<figures_case> &info) {
                             // The name becomes part of the test's name, so a case's name must be
                             // unique and made of letters and digits.
                             return std::string(info.param.name);
                         });

TEST(CallTree, RefusesWrongArguments) {
    scratch_dir dir;
    std::string h = dir.file("h", history_of({"+0x10 8 0xa1"}));
    // Command lines that are wrong whatever the history holds: values that do not parse or are out
    // of range, a diff with one history, a start after the end, and options that exclude each
    // other. Each must exit with 2.
    const std::vector<std::vector<std::string>> usage = {
        {"--at", "x", h},          {"--weight", "heaviest", h}, {"--min-percent", "200", h},
        {"--diff", h},             {"--since", "5", "--at", "2", h},
        {"--json", "--folded", h}, {"--sites", "--diff", h, h},  {"--speedscope"},
        {"--pid", "x", h},         {"--all", "--at", "2", h},   {"--diff", "--pid", "1", h, h},
    };
    for (const auto &args : usage)
        EXPECT_EQ(map_view(args).exit_code, 2) << args[0];
    // An output file that cannot be created, here in a directory that does not exist, also exits
    // with 2.
    EXPECT_EQ(map_view({"--speedscope", dir.path() + "/missing/p.json", h}).exit_code, 2);
    // The history has one record, so step 9 is a well-formed number that this history does not
    // reach: exit code 1, not 2, with a message that names the option.
    for (const char *option : {"--at", "--since"}) {
        child_result past = map_view({option, "9", h});
        EXPECT_EQ(past.exit_code, 1) << option;
        EXPECT_NE(past.err.find(std::string(option) + " 9 is past its last record"),
                  std::string::npos)
            << past.err;
    }
}

TEST(CallTree, ADiffOfTwoProgramsSaysSo) {
    scratch_dir dir;
    std::string one = history_of({"+0x10 900 0xa1", "+0x20 60 0xa2"});
    std::string other = one;
    // 10 is the length of "/fixture" with its two quotes, so just the program's name changes and
    // the records of both histories stay the same.
    other.replace(other.find("\"/fixture\""), 10, "\"/other\"");
    const std::string old_h = dir.file("old", one), same = dir.file("same", one),
                      new_h = dir.file("new", other);
    // The same history under two file names gives no warning: what is compared is the program
    // line, not the path.
    child_result alike = map_view({"--diff", old_h, same});
    EXPECT_EQ(alike.exit_code, 0);
    EXPECT_EQ(alike.err, "");
    child_result differ = map_view({"--diff", old_h, new_h});
    // Two different programs are still compared; the warning does not change the exit code.
    EXPECT_EQ(differ.exit_code, 0);
    // The whole of standard error is compared, so the warning must come once and with nothing
    // beside it.
    EXPECT_EQ(differ.err, "map-view: warning: callers --diff: " + old_h + " is of /fixture and " +
                              new_h +
                              " of /other: two programs, compared by the names of their frames\n");
}

TEST(CallTree, TheCutOffSumsTheRestInOther) {
    scratch_dir dir;
    std::string h = dir.file("h", history_of({"+0x10 900 0xa1", "+0x20 60 0xa2", "+0x30 40 0xa3"}));
    // Of 1000 bytes asked, 5 percent is 50: the stacks of 900 and 60 are shown, and the one of 40
    // goes into "other".
    json tree = tree_json({"--min-percent", "5", h});
    ASSERT_EQ(tree["children"].size(), 3u) << tree.dump(2);
    EXPECT_EQ(function_of(tree["children"][0]), "0xa1");
    EXPECT_EQ(function_of(tree["children"][1]), "0xa2");
    // "other" holds the number of nodes summed, here one, and its figures are their sums.
    EXPECT_EQ(tree["children"][2]["other"], 1);
    EXPECT_EQ(tree["children"][2]["figures"]["asked"], 40u);

    // The text shows the same: the largest first, each under the root.
    child_result text = map_view({"--min-percent", "5", h});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    size_t a1 = text.out.find("    0xa1\n"), a2 = text.out.find("    0xa2\n"),
           other = text.out.find("    other (1 ");
    // This has to be checked apart from the order: a row not found gives npos, the largest size_t,
    // and would pass as the last one below.
    EXPECT_TRUE(a1 != std::string::npos && a2 != std::string::npos && other != std::string::npos)
        << text.out;
    EXPECT_LT(a1, a2);
    EXPECT_LT(a2, other);
}

// --- The tree probe ---------------------------------------------------------

struct probe_run {
    // The path of the history, for map-view's command line, and its contents, for seq_of() to
    // search.
    std::string history, text;
};

// Runs the tree probe under the launcher with up to 16 frames a record and returns the history of
// the probe itself. `factor` is the probe's argument; the suite records one run with 1 and one
// with 2.
probe_run record_probe(const scratch_dir &dir, const std::string &name, int factor) {
    child_options options;
    options.set_env = {{"ALLOCATOR_HISTORY", dir.path() + "/" + name + ".%p"},
                       {"ALLOCATOR_HISTORY_FRAMES", "16"}};
    child_result run = run_child({LAUNCHER, TREE_PROBE, std::to_string(factor)}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    probe_run out;
    // More than one file can start with this name, so the probe's is told by its header's program
    // line. The closing quote and newline in the search text make the path match to its end.
    for (const std::string &path : files_starting_with(dir.path(), name + "."))
        if (read_file(path).find("program \"" + std::string(TREE_PROBE) + "\"\n") !=
            std::string::npos) {
            out.history = path;
            out.text = read_file(path);
        }
    // With no match both strings stay empty, and the tests that use the run fail in turn.
    EXPECT_FALSE(out.history.empty()) << "no history of " << TREE_PROBE;
    return out;
}

// The sequence number of the record of the marker's block, and of the last
// record before `text` appears for the nth time.
uint64_t seq_of(const std::string &history, const std::string &text, unsigned n = 1) {
    // The count goes down once for each line that holds the text, however often it is in that
    // line. stoull then reads the number the record starts with and stops at the space after it,
    // so the text must be one that stands in records and not in the header.
    std::istringstream lines(history);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(text) != std::string::npos && --n == 0)
            return std::stoull(line);
    ADD_FAILURE() << "no record with " << text;
    return 0;
}

// Both runs are recorded once, before the first test, and shared by the whole suite; the tests
// must leave the histories as they are.
class Probe : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new scratch_dir;
        // Both histories go to one directory, and the names "one" and "two" keep them apart when
        // record_probe() looks for files by prefix.
        one_ = new probe_run(record_probe(*dir_, "one", 1));
        two_ = new probe_run(record_probe(*dir_, "two", 2));
    }
    static void TearDownTestSuite() {
        delete one_;
        delete two_;
        delete dir_;
    }
    // Pointers, so that the probe runs when the suite starts and not during static initialisation.
    static scratch_dir *dir_;
    static probe_run *one_, *two_;
};

scratch_dir *Probe::dir_;
probe_run *Probe::one_, *Probe::two_;

using namespace tree_probe;

// Bottom-up, the functions that allocate are directly under the root and each level below goes one
// caller outwards, so xalloc is one node that sums the blocks of both its callers.
TEST_F(Probe, BottomUpAWrappersCallersAreItsChildren) {
    json tree = tree_json({"--bottom-up", "--min-percent", "0", one_->history});
    const json *x = child_named(tree, "xalloc");
    ASSERT_NE(x, nullptr) << tree.dump(1).substr(0, 3000);
    EXPECT_EQ(figure(x, "allocations"), uint64_t(parse_a_count + parse_b_count));
    EXPECT_EQ(figure(x, "asked"), parse_a_count * parse_a_size + parse_b_count * parse_b_size);
    // Exactly two children: with a cut-off of 0 there is no "other" among them.
    ASSERT_EQ((*x)["children"].size(), 2u);
    const json *a = child_named(*x, "parse_a"), *b = child_named(*x, "parse_b");
    EXPECT_EQ(figure(a, "asked"), parse_a_count * parse_a_size);
    EXPECT_EQ(figure(b, "asked"), parse_b_count * parse_b_size);
    // The larger caller first.
    EXPECT_EQ(function_of((*x)["children"][0]), "parse_b");
    // Each caller goes on to main.
    EXPECT_NE(path(*a, {"main"}), nullptr);

    // The -O0 map insert: operator new in the C++ runtime at the top, the
    // library templates, each a frame of its own, then the probe's line.
    const json *op_new = child_named(tree, "operator new");
    ASSERT_NE(op_new, nullptr);
    // A search at any depth, because the frames of the library's templates lie between operator
    // new and the probe's function.
    const json *fill = find(*op_new, "fill_ordered");
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(figure(fill, "allocations"), uint64_t(ordered_entries));
    // Equal figures mean that none of the map's entries was released before the program ended.
    EXPECT_EQ(figure(fill, "end"), figure(fill, "asked"));
    EXPECT_NE((*fill)["frame"]["file"].get<std::string>().find("tree_probe_map.cpp"),
              std::string::npos);

    // Two threads in one function: one node, called from the thread start.
    const json *worker = child_named(tree, "worker");
    ASSERT_NE(worker, nullptr);
    // Both threads allocate worker_count blocks each, and the figures of both meet in this node.
    EXPECT_EQ(figure(worker, "allocations"), uint64_t(2 * worker_count));
    EXPECT_EQ(figure(worker, "asked"), 2 * worker_count * worker_size);
    EXPECT_NE(find(*worker, "start_thread"), nullptr);
}

// The text tree's rows: each row's indent below the frame column, and how
// many rows have a name wider than `width` leaves room for, or a cut one.
struct text_rows {
    size_t deepest = 0, wider = 0, cut = 0, rows = 0;
    std::string first_wider;
};

// Measures the text tree. The lines up to the one that ends in "frame" are headings; that word's
// position is the column where the names start, and each line after it is a row.
text_rows rows_of(const std::string &text, size_t width) {
    std::istringstream in(text);
    std::string line;
    size_t column = std::string::npos;
    text_rows r;
    while (std::getline(in, line)) {
        if (column == std::string::npos) {
            // The length is tested first, so compare() is not given a start beyond the end of a
            // short line.
            if (line.size() > 5 && line.compare(line.size() - 5, 5, "frame") == 0)
                column = line.size() - 5;
            continue;
        }
        ++r.rows;
        // A row is expected to have a name at or right of the column; how far right it starts is
        // the indent.
        size_t name = line.find_first_not_of(' ', column);
        r.deepest = std::max(r.deepest, name - column);
        // A name deep in the tree keeps 16 characters, past the width if need be.
        size_t room = std::max<size_t>(width > name ? width - name : 0, 16);
        // With a width of 100, a name that starts at 90 may still take 16 characters, not 10. The
        // increment runs for rows that are too wide and for no others, and the condition holds for
        // the first of them, whose text is kept for the failure message.
        if (line.size() - name > room && !r.wider++)
            r.first_wider = line;
        r.cut += line.find("...") != std::string::npos;
    }
    return r;
}

TEST_F(Probe, TheTextTreeFitsTheLineAndStopsAtTheDepthAsked) {
    // The child is told the same width, 100, that rows_of() measures against.
    child_options narrow;
    narrow.set_env = {{"COLUMNS", "100"}};
    auto text = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "callers");
        arguments.insert(arguments.end(), {"--min-percent", "0", one_->history});
        std::vector<std::string> argv = {MAP_VIEW};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        child_result r = run_child(argv, narrow);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return rows_of(r.out, 100);
    };
    // The same tree three ways: names in full, names cut to the width, and names cut with two
    // levels shown.
    text_rows whole = text({"--wide"}), fitted = text({}), shallow = text({"--depth", "2"});
    // The probe's stacks are deep and its names, with their source paths,
    // long: whole, some rows pass the width; fitted, none does.
    EXPECT_GT(whole.deepest, 4u);
    EXPECT_GT(whole.wider, 0u);
    EXPECT_EQ(fitted.wider, 0u) << fitted.first_wider;
    // Fitting may shorten names but must not drop rows.
    EXPECT_EQ(fitted.rows, whole.rows);
    // Compared with the full text instead of with zero, since a full name may hold three dots of
    // its own.
    EXPECT_GT(fitted.cut, whole.cut);
    // Two levels under (all): indents of 2 and 4.
    EXPECT_EQ(shallow.deepest, 4u);
    // The tree has more than two levels, so stopping at the second must leave rows out.
    EXPECT_LT(shallow.rows, whole.rows);
}

// The children of a whole tree (--min-percent 0) as a cut at `least` shows
// them: each child under it summed into one "other", figure by figure.
json cut_children(const json &children, uint64_t least) {
    // Starts as an array, so that a node whose children are all gone compares equal to an empty
    // list and not to null.
    json out = json::array(), other = json::object();
    size_t hidden = 0;
    for (const json &c : children) {
        // A child exactly at the cut-off is shown.
        if (c["figures"]["asked"].get<uint64_t>() >= least) {
            json kept = c;
            // The same number of bytes applies at each level: the cut-off is a share of the whole
            // tree, not of the parent.
            kept["children"] = cut_children(c["children"], least);
            out.push_back(std::move(kept));
            continue;
        }
        // Counts the children summed at this level; the nodes below them are not counted.
        ++hidden;
        for (const auto &[key, value] : c["figures"].items())
            other[key] = other.value(key, uint64_t{0}) + value.get<uint64_t>();
    }
    // The sum comes last, after the children that are shown, and is left out when it would weigh 0
    // bytes. `hidden` is tested first because with nothing summed there is no "asked" to read.
    if (hidden && other["asked"].get<uint64_t>() > 0)
        out.push_back({{"other", hidden}, {"figures", other}});
    return out;
}

// Nodes whose frame has a file with no lines, or lines out of order.
size_t nodes_without_lines(const json &children) {
    size_t wrong = 0;
    for (const json &c : children) {
        if (!c.contains("frame"))
            continue;
        std::vector<unsigned> lines = c["frame"].value("lines", std::vector<unsigned>{});
        // Lines must be strictly ascending: 3, 5 passes, while 3, 3 and 5, 4 each count as wrong,
        // as does a file with no lines at all.
        wrong += c["frame"].contains("file") &&
                 (lines.empty() || std::adjacent_find(lines.begin(), lines.end(),
                                                      std::greater_equal<unsigned>()) !=
                                       lines.end());
        wrong += nodes_without_lines(c["children"]);
    }
    return wrong;
}

// Only the nodes a cut shows have children made under them: what it shows
// must be the whole tree's nodes, figures, lines and "other" sums, and
// --depth must stop at its level and not before.
TEST_F(Probe, ACutTreeIsTheWholeTreeWithItsSmallNodesSummed) {
    for (const char *dir : {"--bottom-up", "--top-down"}) {
        json whole = tree_json({dir, "--min-percent", "0", one_->history});
        // A frame with a file was at a line of it in every stack through it.
        EXPECT_EQ(nodes_without_lines(whole["children"]), 0u) << dir;
        uint64_t total = whole["figures"]["asked"].get<uint64_t>();
        // Three cut-offs, from one that hides little to one that hides a great deal.
        for (double percent : {0.5, 3.0, 20.0}) {
            SCOPED_TRACE(std::string(dir) + " at " + std::to_string(percent) + "%");
            // The stream writes 0.5 as "0.5" and 3.0 as "3".
            std::ostringstream p;
            p << percent;
            json cut = tree_json({dir, "--min-percent", p.str(), one_->history});
            // Rounded down to whole bytes: 3 percent of 1001 is 30.03, so a child of 30 bytes is
            // still shown. The tree being tested has to round the same way for the two to be
            // equal.
            uint64_t least = static_cast<uint64_t>(static_cast<double>(total) * percent / 100);
            EXPECT_EQ(cut["children"], cut_children(whole["children"], least));

            // Text two levels deep: the rows of the deep text with indents of
            // 2 and 4 under the frame column, as they were.
            auto text = [&](std::vector<std::string> more) {
                // Names in full, so that the text with a depth and the text without cannot differ
                // in where a name is cut.
                std::vector<std::string> arguments = {dir, "--wide", "--min-percent", p.str()};
                arguments.insert(arguments.end(), more.begin(), more.end());
                arguments.push_back(one_->history);
                child_result r = map_view(arguments);
                EXPECT_EQ(r.exit_code, 0) << r.err;
                return r.out;
            };
            std::istringstream deep(text({}));
            std::string line, kept;
            size_t column = std::string::npos;
            while (std::getline(deep, line)) {
                // Applies once the heading has been seen; the lines before it, and the heading
                // itself, are kept.
                if (column != std::string::npos &&
                    line.find_first_not_of(' ', column) - column > 4)
                    continue;
                if (column == std::string::npos && line.size() > 5 &&
                    line.compare(line.size() - 5, 5, "frame") == 0)
                    column = line.size() - 5;
                kept += line + "\n";
            }
            // Compared as whole texts: --depth may take away the deeper rows and change nothing
            // else, headings included.
            EXPECT_EQ(text({"--depth", "2"}), kept);
        }
    }
}

TEST_F(Probe, TopDownRecursionNestsOneNodePerLevel) {
    json tree = tree_json({"--top-down", "--min-percent", "0", one_->history});
    // Searched for at any depth, since top-down the frames that start the program come before
    // main.
    const json *main_node = find(tree, "main");
    ASSERT_NE(main_node, nullptr);
    // main calls parse_a and parse_b, each xalloc: the same wrapper, twice.
    EXPECT_EQ(figure(path(*main_node, {"parse_a", "xalloc"}), "asked"),
              parse_a_count * parse_a_size);
    // path() gives null if either step is absent, and figure() turns that into a failure.
    EXPECT_EQ(figure(path(*main_node, {"parse_b", "xalloc"}), "asked"),
              parse_b_count * parse_b_size);

    // Every descend level allocates once: the outermost holds them all.
    const json *level = nullptr;
    // main may have several children of this name; the one wanted holds the allocations of the
    // whole recursion.
    for (const json &c : (*main_node)["children"])
        if (function_of(c) == "descend" && figure(&c, "allocations") == uint64_t(descend_depth))
            level = &c;
    ASSERT_NE(level, nullptr) << main_node->dump(1).substr(0, 3000);
    int depth = 0;
    while (level) {
        ++depth;
        const json *deeper = nullptr;
        // Follows the child with the most allocations. Each level must hold one fewer than the one
        // above: for a depth of 3 the counts are 3, 2, 1, and the walk ends at the node with no
        // further descend below it.
        for (const json &c : (*level)["children"])
            if (function_of(c) == "descend" && (!deeper || figure(&c, "allocations") >
                                                              figure(deeper, "allocations")))
                deeper = &c;
        if (deeper) {
            EXPECT_EQ(figure(deeper, "allocations"), figure(level, "allocations") - 1);
        }
        level = deeper;
    }
    // One node for each level: recursion is neither folded into one node nor split over more.
    EXPECT_EQ(depth, descend_depth);
}

TEST_F(Probe, LeaksPeakAndGrowth) {
    json tree = tree_json({"--top-down", "--min-percent", "0", one_->history});
    EXPECT_TRUE(tree["exited"]);
    const json *main_node = find(tree, "main");
    ASSERT_NE(main_node, nullptr);
    // What main's own calls never released: the leak and the map (the C
    // library keeps what it allocated for the threads, too).
    std::map<std::string, uint64_t> leaks;
    // Adds up by function, as one function can have several nodes under main. The test of the
    // file's name leaves out what main called in the C library.
    for (const json &c : (*main_node)["children"])
        if (figure(&c, "end") && c["frame"].value("file", "").find("tree_probe") != std::string::npos)
            leaks[function_of(c)] += figure(&c, "end");
    EXPECT_EQ(leaks.size(), 2u) << main_node->dump(1).substr(0, 3000);
    EXPECT_EQ(leaks["leak"], leak_size);
    // A lower bound: an entry holds two ints, and the map's node around them takes more.
    EXPECT_GE(leaks["fill_ordered"], ordered_entries * 2 * sizeof(int));

    // The peak is the burst's last block, held with the grown cache.
    EXPECT_EQ(tree["peak_record"], seq_of(one_->text, "malloc size=" + std::to_string(burst_size) +
                                                          " ", burst_count));
    // The bytes live at the peak record are divided between the stacks that held them: the burst's
    // blocks and the cache's here, while the workers and the steady loop below held nothing at
    // that moment.
    EXPECT_EQ(figure(find(*main_node, "burst"), "peak"), burst_count * burst_size);
    EXPECT_EQ(figure(find(*main_node, "grow_cache"), "peak"), cache_count * cache_size);
    EXPECT_EQ(figure(find(tree, "worker"), "peak"), 0u);
    EXPECT_EQ(figure(find(*main_node, "steady"), "peak"), 0u);

    // Between the markers, only the cache grew. The markers' own blocks are
    // released by the record after each.
    uint64_t since = seq_of(one_->text, "label=\"grow-start\"") + 1;
    // One record before the end marker's block, so that this block is not counted as growth; the
    // start is likewise one past the start marker's block, at its release.
    uint64_t at = seq_of(one_->text, "label=\"grow-end\"") - 1;
    json grew = tree_json({"--bottom-up", "--since", std::to_string(since), "--at",
                           std::to_string(at), one_->history});
    // With --since the tree is weighed by growth without being asked to.
    EXPECT_EQ(grew["weight"], "grown");
    EXPECT_EQ(grew["figures"]["grown"], cache_count * cache_size);
    // Stacks that did not grow are not listed, even as an "other" of zero.
    ASSERT_EQ(grew["children"].size(), 1u) << grew.dump(1).substr(0, 3000);
    EXPECT_EQ(function_of(grew["children"][0]), "grow_cache");
}

TEST_F(Probe, TwoRunsDifferInTheBranchThatGrew) {
    // The runs load the probe at different addresses: only the names match.
    json diff = tree_json({"--diff", one_->history, two_->history});
    // The second run's cache is twice the first's, so the difference is one cache. The type is
    // signed because a change can also be a decrease.
    EXPECT_EQ(diff["change"], int64_t(cache_count * cache_size));
    ASSERT_EQ(diff["children"].size(), 2u) << diff.dump(1).substr(0, 3000);
    // The largest change comes first.
    const json &first = diff["children"][0];
    EXPECT_EQ(function_of(first), "grow_cache");
    EXPECT_EQ(first["change"], int64_t(cache_count * cache_size));
    EXPECT_EQ(first["old"]["allocations"], uint64_t(cache_count));
    EXPECT_EQ(first["new"]["allocations"], uint64_t(2 * cache_count));
    // Everything else, unchanged, summed in one line.
    EXPECT_EQ(diff["children"][1]["old"], diff["children"][1]["new"]);
}

TEST_F(Probe, FoldedStacksOutermostFirst) {
    // For each weight: what the stacks from parse_a through xalloc must add up to, and the figure
    // of the JSON tree's root that all lines together must equal. At the end parse_a holds
    // nothing.
    const struct {
        const char *weight;
        uint64_t parse_a;
        const char *total;
    } cases[] = {{"asked", parse_a_count * parse_a_size, "asked"},
                 {"allocations", uint64_t(parse_a_count), "allocations"},
                 {"end", 0, "end"}};
    json tree = tree_json({one_->history});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.weight);
        child_result r = map_view({"--folded", "--weight", c.weight, one_->history});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        uint64_t sum = 0, parse_a = 0;
        std::set<std::string> stacks;
        while (std::getline(lines, line)) {
            // The last space separates the stack from its weight; the frames before it contain
            // spaces themselves.
            size_t space = line.rfind(' ');
            ASSERT_NE(space, std::string::npos) << line;
            uint64_t n = std::stoull(line.substr(space + 1));
            // A stack of weight 0 gets no line.
            EXPECT_GT(n, 0u) << line;
            std::string stack = line.substr(0, space);
            // Records of the same stack are added into one line, so no stack may come twice.
            EXPECT_TRUE(stacks.insert(stack).second) << "twice: " << stack;
            sum += n;
            // main;parse_a;xalloc, the allocating frame last.
            size_t p = stack.find(";parse_a() at "), x = stack.rfind(";xalloc(");
            // Takes the stacks that pass through parse_a and end in xalloc: no semicolon may
            // follow the xalloc frame.
            if (p != std::string::npos && x != std::string::npos && p < x &&
                stack.find(';', x + 1) == std::string::npos) {
                EXPECT_EQ(stack.compare(0, 6, "_start"), 0) << stack;
                parse_a += n;
            }
        }
        EXPECT_EQ(sum, tree["figures"][c.total].get<uint64_t>());
        EXPECT_EQ(parse_a, c.parse_a);
    }
}

TEST_F(Probe, SpeedscopeProfilesWeighBytesAllocationsAndLiveBytes) {
    std::string file = dir_->path() + "/probe.speedscope.json";
    child_result r = map_view({"--speedscope", file, one_->history});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json s = json::parse(read_file(file), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["$schema"], "https://www.speedscope.app/file-format-schema.json");
    json tree = tree_json({one_->history});
    const json &frames = s["shared"]["frames"];
    const struct {
        const char *unit, *figure;
        uint64_t parse_a;
    } profiles[] = {{"bytes", "asked", parse_a_count * parse_a_size},
                    {"none", "allocations", uint64_t(parse_a_count)},
                    {"bytes", "live", 0}};
    // No profile beyond the three listed, whose order must also match.
    ASSERT_EQ(s["profiles"].size(), std::size(profiles));
    for (size_t i = 0; i < std::size(profiles); ++i) {
        SCOPED_TRACE(profiles[i].figure);
        const json &p = s["profiles"][i];
        EXPECT_EQ(p["type"], "sampled");
        EXPECT_EQ(p["unit"], profiles[i].unit);
        // Sample k and weight k belong together, so the lists must be equally long before they are
        // walked side by side.
        ASSERT_EQ(p["samples"].size(), p["weights"].size());
        uint64_t sum = 0, parse_a = 0;
        for (size_t k = 0; k < p["samples"].size(); ++k) {
            const json &stack = p["samples"][k];
            sum += p["weights"][k].get<uint64_t>();
            ASSERT_FALSE(stack.empty());
            // A sample is a list of indices into the shared frames; each is checked before it is
            // used as one below.
            for (const json &f : stack)
                ASSERT_LT(f.get<size_t>(), frames.size());
            // Outermost first: the allocating frame last.
            std::string last = frames[stack.back().get<size_t>()]["name"];
            // A stack of a single frame has no caller and gets an empty name, which matches
            // nothing below.
            std::string caller =
                stack.size() > 1 ? frames[stack[stack.size() - 2].get<size_t>()]["name"] : "";
            // rfind with position 0 tests whether the name starts with the text.
            if (last.rfind("xalloc(", 0) == 0 && caller.rfind("parse_a(", 0) == 0)
                parse_a += p["weights"][k].get<uint64_t>();
        }
        EXPECT_EQ(sum, tree["figures"][profiles[i].figure].get<uint64_t>());
        // The profile's end is the sum of its weights.
        EXPECT_EQ(p["endValue"], sum);
        EXPECT_EQ(parse_a, profiles[i].parse_a);
    }
}

// --- A real program -------------------------------------------------------

TEST(CallTree, TheCompilersWrapperHasTheCompilersFunctionsAsCallers) {
    scratch_dir dir;
    std::string source = dir.file("small.cpp", "#include <map>\n#include <vector>\n"
                                               "int main() {\n"
                                               "    std::map<int, std::vector<int>> m;\n"
                                               "    m[1].push_back(2);\n"
                                               "    return m.size();\n}\n");
    child_options options;
    options.set_env = {{"ALLOCATOR_HISTORY", dir.path() + "/h.%p"},
                       {"ALLOCATOR_HISTORY_FRAMES", "16"}};
    options.timeout_seconds = 300;
    // The compiler driver starts cc1plus as a process of its own, so the compile leaves more than
    // one history.
    child_result run = run_child({LAUNCHER, CXX_COMPILER, "-O1", "-c", source, "-o",
                                  dir.path() + "/small.o"},
                                 options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string history;
    // Picks the compiler proper by the end of its program line, whatever directory it is installed
    // in.
    for (const std::string &path : files_starting_with(dir.path(), "h."))
        if (read_file(path).find("cc1plus\"\n") != std::string::npos)
            history = path;
    ASSERT_FALSE(history.empty()) << "no history of cc1plus";
    // A cut-off of 0.1 percent leaves an "other" among the children, which the loop below skips
    // because it has no frame.
    json tree = tree_json({"--bottom-up", "--min-percent", "0.1", history});
    const json *xmalloc = child_named(tree, "xmalloc");
    ASSERT_NE(xmalloc, nullptr) << tree.dump(1).substr(0, 3000);
    // Its callers: functions of the compiler, not wrappers, nor bare offsets.
    std::set<std::string> callers;
    uint64_t named = 0;
    for (const json &c : (*xmalloc)["children"]) {
        if (!c.contains("frame"))
            continue;
        EXPECT_NE(c["frame"].value("module", "").find("cc1plus"), std::string::npos) << c["frame"];
        // A frame without a function is allowed here, but it adds nothing to the named bytes that
        // are checked at the end.
        if (c["frame"].contains("function")) {
            callers.insert(function_of(c));
            named += figure(&c, "asked");
        }
    }
    EXPECT_GE(callers.size(), 3u);
    // The allocation wrappers must not turn up as callers of xmalloc.
    EXPECT_EQ(callers.count("xmalloc") + callers.count("xcalloc") + callers.count("xrealloc"), 0u);
    // Frames with a function's name must account for more than half of the bytes asked through
    // xmalloc.
    EXPECT_GT(named, figure(xmalloc, "asked") / 2);
}

} // namespace
