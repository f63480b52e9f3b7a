// map-view callers: the call trees of what a history allocated, as text,
// JSON, folded stacks or a speedscope file; the difference between two
// histories of one program; and the flat list of call sites (--sites).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_tree.h"
#include "commands.h"
#include "gather.h"
#include "pprof.h"
#include "history.h"
#include "progress.h"
#include "run_choice.h"
#include "run_folder.h"
#include "strategy_seen.h"
#include "symbolise.h"
#include "terminal.h"

namespace map_view {

namespace {

using calls::call_tree;
using calls::gathered;
using calls::shown;
using calls::shown_tree_of;
using calls::tree_of;
using calls::direction;
using calls::figures;
using calls::stack_table;
using calls::threshold;
using calls::weight;
using nlohmann::json;

// What the command line asked for. Fields are set while parse reads the arguments; combination may
// then change w, and choose_histories replaces paths with the histories to read. After that the
// run functions only read it. The has_ flags tell an option given as 0 from one not given.
struct options {
    std::vector<std::string> paths; // after parse: the one history, or --diff's two
    // 0 stands for no --pid, and combination tests it that way.
    uint64_t pid = 0;
    bool diff = false, sites = false, json = false, folded = false;
    bool all = false; // totalled over every history named
    std::string speedscope; // the file to write, or empty
    std::string pprof;      // the file to write, or empty
    // Passed to gather by request_of. If --realloc-credit is repeated the last one counts, since
    // placer sets this back to false.
    bool credit_resizer = false;
    bool has_pinned_at = false;
    uint64_t pinned_at = 0;
    calls::suppressions leaks;
    bool suppress = false; // leaks are left out by `leaks`
    direction dir = direction::bottom_up;
    bool has_at = false, has_since = false, has_weight = false;
    uint64_t at = 0, since = 0;
    // Stays at asked unless --weight names another, or --since is given without --weight, when
    // combination makes it grown.
    weight w = weight::asked;
    double min_percent = 1.0;
    uint64_t depth = 0; // levels of the text tree shown under (all); 0: every one
    bool wide = false;  // names whole, however long
};

// Reads a whole decimal number, and leaves *out untouched when it fails. "12" gives 12; "12x"
// fails because parsing stops at the x.
bool number(const char *text, uint64_t *out) {
    char *end;
    // strtoull would take an empty text as 0 and wrap a negative number round to a huge one, so
    // both are turned away first.
    if (!*text || *text == '-')
        return false;
    // On overflow strtoull returns the largest value and sets errno, but it never clears errno, so
    // an older error would make a good number fail.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end || errno)
        return false;
    *out = v;
    return true;
}

// The histories the paths name: one process of them, or with --diff one of
// each (a run's main process). -1, or the status to end with.
int choose_histories(options *o) {
    std::vector<std::string> named;
    // The arguments move out to named, which leaves o->paths empty to take the chosen histories.
    named.swap(o->paths);
    // A run can have many processes, so here o->paths may end with any number of histories, and
    // run_total loops over them. The other modes read fixed positions in it.
    if (o->all)
        return histories_named("callers", named, &o->paths) ? 2 : -1;
    if (!o->diff) {
        o->paths.emplace_back();
        return main_history("callers", named, o->pid, &o->paths[0]);
    }
    // Each name is settled by itself with pid 0, as combination has already refused --pid here.
    // The pointer to the new last element is used before the next emplace_back, which could move
    // the strings.
    for (const std::string &one : named) {
        o->paths.emplace_back();
        if (int status = main_history("callers", {one}, 0, &o->paths.back()); status >= 0)
            return status;
    }
    return -1;
}

// Whether the options go together (-1), else the usage error's status.
int combination(options *o) {
    // This runs before choose_histories, so paths still holds the arguments as typed, and a wrong
    // mixture is reported before a history is looked for.
    if (o->paths.empty())
        return usage_error("callers",
                           o->diff ? "--diff needs two histories" : "no history given");
    if (o->diff && o->paths.size() != 2)
        return usage_error("callers", "--diff needs two histories, not " +
                           std::to_string(o->paths.size()));
    if (o->diff && o->pid)
        return usage_error("callers", "--diff takes no --pid");
    // Each term is a bool that counts as 0 or 1, so the sum is the number of output forms asked
    // for. --json with --folded gives 2 and is refused; none at all means the text tree.
    if (o->json + o->folded + !o->speedscope.empty() + !o->pprof.empty() > 1)
        return usage_error("callers", "one of --json, --folded, --speedscope and --pprof");
    if (o->sites && (o->diff || o->folded || !o->speedscope.empty() || !o->pprof.empty() ||
                     o->has_at || o->has_since || o->has_weight || o->has_pinned_at ||
                     o->credit_resizer || o->suppress || o->depth))
        return usage_error("callers", "--sites takes --json and --wide only");
    if (o->diff && (o->folded || !o->speedscope.empty() || !o->pprof.empty() || o->has_since))
        return usage_error("callers", "--diff takes --json, a direction, --at, --weight, "
                           "--min-percent, --depth and --wide");
    if (o->all && (o->diff || o->sites || o->json || !o->speedscope.empty() ||
                   !o->pprof.empty() || o->has_at || o->has_since || o->pid))
        return usage_error("callers", "--all takes --folded, a direction, --weight, "
                           "--min-percent, --depth and --wide");
    if (o->has_since && o->has_at && o->since > o->at)
        return usage_error("callers", "--since is after --at");
    // Done once all arguments are read, so it makes no difference whether --weight comes before or
    // after --since. A weight given by name is kept.
    if (o->has_since && !o->has_weight)
        o->w = weight::grown;
    return -1;
}

// Takes an option that stands alone; false when `arg` is none of them.
bool flag_option(const std::string &arg, options *o) {
    // The two directions write the same field, so the last one given counts. The other flags only
    // switch something on.
    if (arg == "--diff") {
        o->diff = true;
    } else if (arg == "--sites") {
        o->sites = true;
    } else if (arg == "--all") {
        o->all = true;
    } else if (arg == "--json") {
        o->json = true;
    } else if (arg == "--folded") {
        o->folded = true;
    } else if (arg == "--bottom-up") {
        o->dir = direction::bottom_up;
    } else if (arg == "--top-down") {
        o->dir = direction::top_down;
    } else if (arg == "--wide") {
        o->wide = true;
    } else if (arg == "--default-suppressions") {
        // The patterns are appended, so those already in leaks stay.
        for (std::string &p : calls::default_suppressions().patterns)
            o->leaks.patterns.push_back(std::move(p));
        o->suppress = true;
    } else {
        return false;
    }
    return true;
}

// The status an option taking a value ends the command with, -1 when it was
// taken, or -2 when `arg` is none of them.
int valued_option(const std::string &arg, int argc, char **argv, int *i, options *o) {
    // The value after the option, or null when there is none.
    auto value = [&]() -> const char * { return *i + 1 < argc ? argv[++*i] : nullptr; };
    const char *v = nullptr;
    if (arg == "--speedscope" || arg == "--pprof") {
        if (!(v = value()))
            return usage_error("callers", arg + " needs a file");
        (arg == "--speedscope" ? o->speedscope : o->pprof) = v;
    } else if (arg == "--at" || arg == "--since" || arg == "--pinned-at") {
        // The three options share one check; the two conditional chains below choose the number
        // and the flag they set. "--since 40" stores 40 in since and sets has_since.
        uint64_t n;
        if (!(v = value()) || !number(v, &n))
            return usage_error("callers", arg + " needs a record number");
        (arg == "--at" ? o->at : arg == "--since" ? o->since : o->pinned_at) = n;
        (arg == "--at" ? o->has_at : arg == "--since" ? o->has_since : o->has_pinned_at) = true;
    } else if (arg == "--weight") {
        if (!(v = value()) || !calls::weight_from_name(v, &o->w))
            return usage_error("callers", "--weight is one of allocations, asked, live, "
                               "peak, end, grown, temporary, pinned");
        o->has_weight = true;
    } else if (arg == "--depth") {
        // 0 is refused because in options::depth it already means every level.
        if (!(v = value()) || !number(v, &o->depth) || o->depth == 0)
            return usage_error("callers", "--depth needs a number of levels, 1 or more");
    } else if (arg == "--realloc-credit") {
        std::string to = (v = value()) ? v : "";
        if (to != "placer" && to != "resizer")
            return usage_error("callers", "--realloc-credit is placer or resizer");
        o->credit_resizer = to == "resizer";
    } else if (arg == "--suppressions") {
        std::string error;
        if (!(v = value()))
            return usage_error("callers", "--suppressions needs a file");
        if (!calls::read_suppressions(v, &o->leaks, &error)) {
            std::cerr << "map-view: " << error << "\n";
            return 2;
        }
        // Set only after the file was read. Without this flag the run functions pass a null
        // pointer for leaks, whatever patterns it holds.
        o->suppress = true;
    } else if (arg == "--min-percent") {
        char *end;
        // The comma expression stores the number first and then tests for leftover characters, so
        // "5x" fails. An empty text leaves nothing over and needs its own test. The range is
        // written as a negated condition because NaN fails both comparisons and so is refused too.
        if (!(v = value()) || (o->min_percent = strtod(v, &end), *end) || !*v ||
            !(o->min_percent >= 0 && o->min_percent <= 100))
            return usage_error("callers", "--min-percent needs a number from 0 to 100");
    } else {
        return -2;
    }
    return -1;
}

// -1 with *o filled, or the status to end with.
int parse(int argc, char **argv, options *o) {
    // An argument is tried as help, a lone flag, an option with a value and --pid, in that order.
    // What is left is an error if it starts with a dash, else a path.
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return print_help("callers");
        if (flag_option(arg, o))
            continue;
        // -2 hands the argument on to the tests below. -1 means it was taken and the loop goes on;
        // 0 or more ends the command.
        if (int status = valued_option(arg, argc, argv, &i, o); status != -2) {
            if (status >= 0)
                return status;
        } else if (int status = pid_option("callers", argc, argv, &i, &o->pid)) {
            // A nonzero status other than 2 means that pid_option took the argument. Zero means it
            // was not a pid option, and the next branches look at it.
            if (status == 2)
                return 2;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and is kept as a path.
            return usage_error("callers", "unexpected argument '" + arg + "'");
        } else {
            o->paths.push_back(arg);
        }
    }
    if (int status = combination(o); status >= 0)
        return status;
    return choose_histories(o);
}

// The request for the history at `path`, by the options.
calls::gather_request request_of(const options &o, const std::string &path,
                                 const calls::suppressions *leaks) {
    // Needs the final weight, so it must run after parse has finished. leaks is only a pointer:
    // the callers point it into their options, which outlive the gather call.
    calls::gather_request q;
    q.path = path;
    q.has_at = o.has_at;
    q.at = o.at;
    q.has_since = o.has_since;
    q.since = o.since;
    q.credit_resizer = o.credit_resizer;
    // Pinned figures are asked for when they are the weight, or when a record was named for them.
    // In the second case the text tree has no pinned column, but the JSON figures carry the value.
    q.pinned = o.w == weight::pinned || o.has_pinned_at;
    q.has_pinned_at = o.has_pinned_at;
    q.pinned_at = o.pinned_at;
    q.leaks = leaks;
    return q;
}

// --- Text and JSON -------------------------------------------------------

const char *end_label(const stack_table &t) { return t.exited() ? "at exit" : "at end"; }

// How the text tree is laid out: the widths of the live and grown columns,
// whose headings name records; the temporary and pinned columns, shown when
// they are the weight; the levels shown and the width names are cut to.
struct columns {
    bool grown;
    // The headings hold record numbers of varying length, so these widths are worked out for each
    // report and are at least bytes_width.
    int live_width, grown_width;
    bool temporary, pinned;
    uint64_t depth;    // 0: every level
    size_t line_width; // 0: names whole
};

const int bytes_width = 10; // "1023.9 KiB"

// Prints the numbers of one row without a line end; the caller adds the name. The order and widths
// here must agree with the headings in write_tree_text and run_total, and with the sum in
// figures_width.
void print_figures(const figures &f, const columns &c) {
    printf("%11" PRIu64 " %*s %*s %*s %*s", f.allocations, bytes_width,
           bytes_text(f.asked).c_str(), c.live_width, bytes_text(f.live).c_str(), bytes_width,
           bytes_text(f.peak).c_str(), bytes_width, bytes_text(f.end).c_str());
    if (c.grown)
        printf(" %*s", c.grown_width, bytes_text(f.grown).c_str());
    if (c.temporary)
        printf(" %11" PRIu64, f.temporary);
    if (c.pinned)
        printf(" %*s", bytes_width, bytes_text(f.pinned).c_str());
}

// The figures take the start of a row, the indent and the name the rest.
size_t figures_width(const columns &c) {
    // The terms follow print_figures, each with the space before it. With a live width of 10 and
    // no extra columns that is 11 + 11 + 11 + 22 = 55 characters; the temporary column adds 12, a
    // space and 11 digits.
    return 11 + 1 + bytes_width + 1 + c.live_width + 2 * (1 + bytes_width) +
           (c.grown ? 1 + c.grown_width : 0) + (c.temporary ? 12 : 0) +
           (c.pinned ? 1 + bytes_width : 0);
}

// A node's name cut to what is left of the line after the figures and indent.
std::string fitted(const std::string &name, size_t used, size_t line_width) {
    if (!line_width)
        return name;
    // The sizes are unsigned, so subtracting when the figures already fill the line would wrap to
    // a huge width. Such a row gets 0 instead.
    return cut_middle(name, line_width > used ? line_width - used : 0);
}

// Prints the children of node n, heaviest first, and goes down into each one shown. least is
// worked out once from the root's total, so a node is measured against the whole tree and not
// against its parent.
void print_rows(const call_tree &t, uint32_t n, int depth, weight w, uint64_t least,
                double percent, const columns &c) {
    figures other;
    size_t hidden = 0;
    // The 2 is the gap between figures and name. At depth 1, after 55 columns of figures, a name
    // starts at 59, so an 80 column line leaves it 21.
    size_t used = figures_width(c) + 2 + 2 * depth;
    for (uint32_t child : t.sorted_children(n, w)) {
        const calls::node &x = t.nodes[child];
        if (!shown(calls::weigh(x.total, w), least, percent)) {
            // A hidden node's total already covers its callees or callers, so its subtree is not
            // visited; doing that would count it twice.
            other += x.total;
            ++hidden;
            continue;
        }
        print_figures(x.total, c);
        printf("  %*s%s\n", 2 * depth, "", fitted(t.text(child), used, c.line_width).c_str());
        // The first row under (all) has depth 1, so a limit of 1 prints those rows and none below
        // them.
        if (!c.depth || static_cast<uint64_t>(depth) < c.depth)
            print_rows(t, child, depth + 1, w, least, percent, c);
    }
    // A remainder with no weight is left out as noise, except at 0 percent, where everything is to
    // be seen.
    if (hidden && (calls::weigh(other, w) || percent == 0)) {
        print_figures(other, c);
        printf("  %*sother (%zu callers or callees under %g%%)\n", 2 * depth, "", hidden, percent);
    }
}

const char *direction_text(direction dir) {
    return dir == direction::bottom_up ? "bottom-up, from the allocating frame to its callers"
                                       : "top-down, from the outermost frame to the allocating one";
}

std::string end_meaning(const stack_table &t) {
    return t.exited() ? "what the process never released: the history ends with its exit"
                      : "what was live at the history's last record: it has no exit record, "
                        "so the process was still running, killed, or replaced by exec";
}

void write_tree_text(const gathered &g, const call_tree &t, const options &o) {
    const stack_table &s = *g.table;
    printf("%s: %s, pid %" PRIu64 ": %" PRIu64 " records, %" PRIu64
           " allocations from %zu stacks; strategy %s\n",
           g.name.c_str(), g.head.program.c_str(), g.head.pid, s.records(),
           s.total().allocations, s.allocating_stacks(), strategy_text(g.strategies).c_str());
    printf("%s; by %s; nodes under %g%% of the whole summed as \"other\"\n",
           direction_text(t.dir), calls::weight_text(o.w), o.min_percent);
    printf("live: at record #%" PRIu64 "; peak: at record #%" PRIu64 "; %s: %s\n", g.at,
           s.peak_record(), end_label(s), end_meaning(s).c_str());
    // These two strings are built before the layout because their lengths set the column widths.
    // "live at #1234" has 13 characters, so that column is 13 wide instead of 10.
    std::string live = "live at #" + std::to_string(g.at);
    std::string grown = "grown since #" + std::to_string(o.since);
    columns c{o.has_since,
              std::max(bytes_width, static_cast<int>(live.size())),
              std::max(bytes_width, static_cast<int>(grown.size())),
              o.w == weight::temporary,
              o.w == weight::pinned,
              o.depth,
              o.wide ? 0 : line_width(stdout)};
    if (c.pinned)
        printf("pinned: the mapped bytes no block uses after record #%" PRIu64
               ", each region's split evenly among its blocks in use\n",
               g.pinned_at);
    if (s.total().left_out)
        printf("leaks left out by the suppressions: %s\n", bytes_text(s.total().left_out).c_str());
    printf("%11s %*s %*s %*s %*s", "allocations", bytes_width, "asked for", c.live_width,
           live.c_str(), bytes_width, "at peak", bytes_width, end_label(s));
    if (c.grown)
        printf(" %*s", c.grown_width, grown.c_str());
    if (c.temporary)
        printf(" %11s", "temporary");
    if (c.pinned)
        printf(" %16s", ("pinned at #" + std::to_string(g.pinned_at)).c_str());
    printf("  frame\n");
    print_figures(t.nodes[0].total, c);
    printf("  (all)\n");
    // Node 0 is the root and holds the sum of the tree, so the percentage is taken of the chosen
    // weight for the whole history.
    uint64_t least = threshold(calls::weigh(t.nodes[0].total, o.w), o.min_percent);
    print_rows(t, 0, 1, o.w, least, o.min_percent, c);
}

// left_out is written only when it is not zero, and grown only when asked for, so a reader must
// allow for either key being absent.
json figures_json(const figures &f, bool grown) {
    json out = {{"allocations", f.allocations}, {"asked", f.asked}, {"live", f.live},
                {"peak", f.peak},               {"end", f.end},
                {"temporary", f.temporary},     {"pinned", f.pinned},
                {"live_blocks", f.live_blocks}};
    if (f.left_out)
        out["left_out"] = f.left_out;
    if (grown)
        out["grown"] = f.grown;
    return out;
}

// text is always present; the other keys appear only when known. The default for lines serves
// diff_json, where a node stands for two trees and keeps no line numbers.
json frame_json(const calls::frame &f, const std::vector<unsigned> &lines = {}) {
    json out = {{"text", f.text}};
    if (!lines.empty())
        out["lines"] = lines;
    if (!f.function.empty())
        out["function"] = f.function;
    if (!f.file.empty())
        out["file"] = f.file;
    if (!f.module.empty())
        out["module"] = f.module;
    return out;
}

// The JSON counterpart of print_rows, with the same order and the same rule for what is hidden. It
// has no depth limit of its own: it goes as deep as the tree it is given.
json nodes_json(const call_tree &t, uint32_t n, weight w, uint64_t least, double percent,
                bool grown) {
    json children = json::array();
    figures other;
    size_t hidden = 0;
    for (uint32_t child : t.sorted_children(n, w)) {
        const calls::node &x = t.nodes[child];
        if (!shown(calls::weigh(x.total, w), least, percent)) {
            other += x.total;
            ++hidden;
            continue;
        }
        json out = {{"frame", frame_json(t.frames[x.frame], x.lines)},
                    {"figures", figures_json(x.total, grown)},
                    {"self", figures_json(x.self, grown)},
                    {"children", nodes_json(t, child, w, least, percent, grown)}};
        children.push_back(std::move(out));
    }
    // This last element has "other", the number of nodes summed, where its siblings have "frame".
    // Readers must tell the two apart by key.
    if (hidden && (calls::weigh(other, w) || percent == 0))
        children.push_back({{"other", hidden}, {"figures", figures_json(other, grown)}});
    return children;
}

// Shared by the single report and by both sides of a difference, so a key added here appears in
// all of them.
json header_json(const gathered &g) {
    const stack_table &s = *g.table;
    return {{"history", g.name},          {"program", g.head.program},
            {"strategy", strategy_text(g.strategies)},
            {"pid", g.head.pid},          {"records", s.records()},
            {"stacks", s.allocating_stacks()}, {"at", g.at},
            {"peak_record", s.peak_record()}, {"exited", s.exited()},
            {"pinned_at", g.pinned_at}};
}

void write_tree_json(const gathered &g, const call_tree &t, const options &o) {
    json out = header_json(g);
    out["direction"] = t.dir == direction::bottom_up ? "bottom-up" : "top-down";
    out["weight"] = calls::weight_name(o.w);
    out["min_percent"] = o.min_percent;
    if (o.has_since)
        out["since"] = o.since;
    out["figures"] = figures_json(t.nodes[0].total, o.has_since);
    uint64_t least = threshold(calls::weigh(t.nodes[0].total, o.w), o.min_percent);
    out["children"] = nodes_json(t, 0, o.w, least, o.min_percent, o.has_since);
    if (!g.warning.empty())
        out["warning"] = g.warning;
    // Names come from the traced program and may not be valid UTF-8. The default handler would
    // throw on such bytes; this one writes the replacement character.
    std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

// --- Exports -------------------------------------------------------------

// Every stack with weight of its own, outermost frame first.
template <typename F> void for_each_stack(const call_tree &top_down, F &&visit) {
    // One path serves the whole walk: a frame is pushed on entering a node and popped on leaving
    // it. A visitor that wants to keep the path must copy it.
    std::vector<uint32_t> path;
    // A lambda cannot name itself, so it receives itself as the first argument and recurses
    // through that.
    auto walk = [&](auto &&self, uint32_t n) -> void {
        if (n != 0)
            path.push_back(top_down.nodes[n].frame);
        // Uses self and not total, so a stack is visited at the node where it ends and its weight
        // is not repeated for the frames above. The root has no frame and is passed over. Pinned
        // is tested as well, so a node with pinned bytes but no allocations still counts.
        if (n != 0 && (top_down.nodes[n].self.allocations || top_down.nodes[n].self.pinned))
            visit(path, top_down.nodes[n].self);
        for (uint32_t child : top_down.nodes[n].children)
            self(self, child);
        if (n != 0)
            path.pop_back();
    };
    walk(walk, 0);
}

// Folded stacks part frames with ';' and the count with the last space.
std::string folded_name(const std::string &text) {
    std::string out = text;
    // A ';' inside a name would split one frame into two, so "a;b" becomes "a,b". A line break
    // would end the record early. Spaces may stay, because only the last one parts the count.
    for (char &ch : out)
        if (ch == ';' || ch == '\n')
            ch = ',';
    return out;
}

void write_folded(const call_tree &top_down, weight w) {
    for_each_stack(top_down, [&](const std::vector<uint32_t> &path, const figures &f) {
        // A stack may have allocations and still weigh nothing by the chosen weight, for example
        // when all of its blocks are freed and the weight is live. It gets no line.
        uint64_t n = calls::weigh(f, w);
        if (!n)
            return;
        std::string line;
        for (uint32_t frame : path) {
            if (!line.empty())
                line += ';';
            line += folded_name(top_down.frames[frame].text);
        }
        printf("%s %" PRIu64 "\n", line.c_str(), n);
    });
}

int write_speedscope(const gathered &g, const call_tree &top_down, const std::string &path) {
    json frames = json::array();
    // Samples refer to frames by their position in this array, so it must hold every frame of the
    // tree in the tree's own order. Leaving one out would shift the names of those after it.
    for (const calls::frame &f : top_down.frames) {
        json out = {{"name", f.function.empty() ? f.text : f.function}};
        if (!f.file.empty())
            out["file"] = f.file;
        frames.push_back(std::move(out));
    }
    const struct {
        weight w;
        const char *name, *unit;
    } profiles[] = {{weight::asked, "bytes asked for", "bytes"},
                    {weight::allocations, "allocations", "none"},
                    {weight::live, "bytes live at record #", "bytes"}};
    json out_profiles = json::array();
    for (const auto &p : profiles) {
        json samples = json::array(), weights = json::array();
        uint64_t total = 0;
        // samples and weights run in parallel: entry i of one belongs to entry i of the other, so
        // both are pushed or neither is. Weights of 100 and 50 give an endValue of 150.
        for_each_stack(top_down, [&](const std::vector<uint32_t> &stack, const figures &f) {
            uint64_t n = calls::weigh(f, p.w);
            if (!n)
                return;
            samples.push_back(stack);
            weights.push_back(n);
            total += n;
        });
        std::string name = p.name;
        if (p.w == weight::live)
            name += std::to_string(g.at);
        out_profiles.push_back({{"type", "sampled"}, {"name", name}, {"unit", p.unit},
                                {"startValue", 0}, {"endValue", total},
                                {"samples", samples}, {"weights", weights}});
    }
    json file = {{"$schema", "https://www.speedscope.app/file-format-schema.json"},
                 {"name", g.name},
                 {"exporter", "map-view callers"},
                 {"activeProfileIndex", 0},
                 {"shared", {{"frames", frames}}},
                 {"profiles", out_profiles}};
    std::ofstream out(path);
    out << file.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Closing flushes what is still buffered, so the test below also sees a failure that only
    // shows at the last write.
    out.close();
    if (!out) {
        std::cerr << "map-view: cannot write " << path << "\n";
        return 2;
    }
    return 0;
}

// --- Two histories -------------------------------------------------------

// A node of both trees, matched by the names of the frames on its path.
struct both {
    // Points into the frames of one of the merged trees, so those trees must outlive this one. It
    // stays null in the root, which has no frame.
    const calls::frame *frame = nullptr;
    figures old_f, new_f;
    std::map<std::string, both> children;
};

// Called once for each tree with the same root. A path found in only one tree keeps zero figures
// on the other side, so it shows as wholly new or wholly gone.
void merge(const call_tree &t, uint32_t n, both *into, bool is_new) {
    (is_new ? into->new_f : into->old_f) += t.nodes[n].total;
    for (uint32_t child : t.nodes[n].children) {
        const calls::frame &f = t.frames[t.nodes[child].frame];
        // Frame numbers belong to one tree, so the text is the key. Siblings with the same text
        // fall together here, and their figures add up.
        both &b = into->children[f.text];
        // The first tree merged supplies the frame, so for a path in both trees the file and
        // module reported are the old one's.
        if (!b.frame)
            b.frame = &f;
        merge(t, child, &b, is_new);
    }
}

int64_t change(const both &b, weight w) {
    // The unsigned difference wraps when the weight fell, and the cast brings it back as a
    // negative number: from 100 to 60 gives -40.
    return static_cast<int64_t>(calls::weigh(b.new_f, w) - calls::weigh(b.old_f, w));
}

// Negates after the cast to unsigned, because the most negative int64_t has no positive
// counterpart and negating it directly would overflow.
uint64_t magnitude(int64_t v) { return v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

std::vector<const both *> by_change(const both &b, weight w) {
    std::vector<const both *> out;
    for (const auto &[text, child] : b.children)
        out.push_back(&child);
    // The map yields the children in order of their names and the sort is stable, so equal changes
    // stay in that order and the output repeats from run to run. A fall of 50 ranks above a rise
    // of 30.
    std::stable_sort(out.begin(), out.end(), [&](const both *x, const both *y) {
        return magnitude(change(*x, w)) > magnitude(change(*y, w));
    });
    return out;
}

bool shown_change(const both &b, weight w, uint64_t least, double percent) {
    uint64_t m = magnitude(change(b, w));
    // When least is 0 the first test lets everything through, so the second keeps unchanged nodes
    // out unless 0 percent was asked for.
    return m >= least && (m > 0 || percent == 0);
}

// How the text of a difference is laid out, and what it leaves out.
struct diff_layout {
    weight w;
    uint64_t least;
    double percent;
    uint64_t depth;    // 0: every level
    size_t line_width; // 0: names whole
};

const int diff_width = 14;

// A weight as the text shows it: a count, or bytes in their units.
std::string weight_value(uint64_t v, weight w) {
    return w == weight::allocations ? std::to_string(v) : bytes_text(v);
}

std::string weight_change(int64_t v, weight w) {
    if (w != weight::allocations)
        return bytes_change_text(v);
    // A rise needs its plus sign added, while a fall has its minus from to_string: +5 and -3.
    return (v > 0 ? "+" : "") + std::to_string(v);
}

void print_diff_row(uint64_t old_v, uint64_t new_v, int64_t delta, int depth,
                    const std::string &name, const diff_layout &l) {
    // Three columns of 14, the two spaces between them and the two before the name make 46, plus
    // the indent. This must follow the format string below.
    size_t used = 3 * diff_width + 2 + 2 + 2 * depth;
    printf("%*s %*s %*s  %*s%s\n", diff_width, weight_value(old_v, l.w).c_str(), diff_width,
           weight_value(new_v, l.w).c_str(), diff_width, weight_change(delta, l.w).c_str(),
           2 * depth, "", fitted(name, used, l.line_width).c_str());
}

void print_diff_rows(const both &b, int depth, const diff_layout &l) {
    size_t hidden = 0;
    uint64_t other_old = 0, other_new = 0;
    for (const both *child : by_change(b, l.w)) {
        // A node is judged by its net change, so one whose callees rose and fell by equal amounts
        // is hidden along with them.
        if (!shown_change(*child, l.w, l.least, l.percent)) {
            ++hidden;
            other_old += calls::weigh(child->old_f, l.w);
            other_new += calls::weigh(child->new_f, l.w);
            continue;
        }
        print_diff_row(calls::weigh(child->old_f, l.w), calls::weigh(child->new_f, l.w),
                       change(*child, l.w), depth, child->frame->text, l);
        if (!l.depth || static_cast<uint64_t>(depth) < l.depth)
            print_diff_rows(*child, depth + 1, l);
    }
    // Unlike the row in print_rows this one is printed even if it nets to nothing: hidden changes
    // of +30 and -30 cancel, but the count still tells that two nodes were summed.
    if (hidden) {
        char label[96];
        snprintf(label, sizeof label, "other (%zu changed by less than %g%%)", hidden, l.percent);
        print_diff_row(other_old, other_new,
                       static_cast<int64_t>(other_new) - static_cast<int64_t>(other_old), depth,
                       label, l);
    }
}

// Keeps whole figures for both sides, where the text shows only the chosen weight. The change is
// worked out from that weight alone.
json diff_json(const both &b, weight w, uint64_t least, double percent) {
    json children = json::array();
    size_t hidden = 0;
    figures other_old, other_new;
    for (const both *child : by_change(b, w)) {
        if (!shown_change(*child, w, least, percent)) {
            ++hidden;
            other_old += child->old_f;
            other_new += child->new_f;
            continue;
        }
        children.push_back({{"frame", frame_json(*child->frame)},
                            {"old", figures_json(child->old_f, false)},
                            {"new", figures_json(child->new_f, false)},
                            {"change", change(*child, w)},
                            {"children", diff_json(*child, w, least, percent)}});
    }
    if (hidden)
        children.push_back({{"other", hidden},
                            {"old", figures_json(other_old, false)},
                            {"new", figures_json(other_new, false)}});
    return children;
}

// Both histories are gathered with the same options, so a record number from --at applies to each
// of them separately.
int run_diff(const options &o) {
    gathered old_g, new_g;
    const calls::suppressions *leaks = o.suppress ? &o.leaks : nullptr;
    if (int status = calls::gather(request_of(o, o.paths[0], leaks), &old_g))
        return status;
    if (int status = calls::gather(request_of(o, o.paths[1], leaks), &new_g))
        return status;
    // Frames are matched by name, so two programs compare, but their
    // differences are mostly that they are two programs.
    if (old_g.head.program != new_g.head.program)
        std::cerr << "map-view: warning: callers --diff: " << old_g.name << " is of "
                  << old_g.head.program << " and " << new_g.name << " of " << new_g.head.program
                  << ": two programs, compared by the names of their frames\n";
    call_tree old_t = tree_of(old_g, o.dir), new_t = tree_of(new_g, o.dir);
    both root;
    // The two trees stay in scope until the report is written, as root's nodes point at their
    // frames.
    merge(old_t, 0, &root, false);
    merge(new_t, 0, &root, true);
    // The larger of the two totals is the whole that the percentage is taken of. Going from 2000
    // to 5000 or back measures against 5000, so swapping the histories hides the same nodes.
    uint64_t base = std::max(calls::weigh(root.old_f, o.w), calls::weigh(root.new_f, o.w));
    uint64_t least = threshold(base, o.min_percent);
    if (o.json) {
        json out = {{"old", header_json(old_g)},
                    {"new", header_json(new_g)},
                    {"direction", o.dir == direction::bottom_up ? "bottom-up" : "top-down"},
                    {"weight", calls::weight_name(o.w)},
                    {"min_percent", o.min_percent},
                    {"old_figures", figures_json(root.old_f, false)},
                    {"new_figures", figures_json(root.new_f, false)},
                    {"change", change(root, o.w)},
                    {"children", diff_json(root, o.w, least, o.min_percent)}};
        std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        return 0;
    }
    printf("old %s: %s, pid %" PRIu64 ", %" PRIu64 " records\n", old_g.name.c_str(),
           old_g.head.program.c_str(), old_g.head.pid, old_g.table->records());
    printf("new %s: %s, pid %" PRIu64 ", %" PRIu64 " records\n", new_g.name.c_str(),
           new_g.head.program.c_str(), new_g.head.pid, new_g.table->records());
    printf("%s; %s, the largest change first; changes under %g%% summed as \"other\"\n",
           direction_text(o.dir), calls::weight_text(o.w), o.min_percent);
    printf("%*s %*s %*s  frame\n", diff_width, "old", diff_width, "new", diff_width, "change");
    diff_layout layout{o.w, least, o.min_percent, o.depth, o.wide ? 0 : line_width(stdout)};
    print_diff_row(calls::weigh(root.old_f, o.w), calls::weigh(root.new_f, o.w),
                   change(root, o.w), 0, "(all)", layout);
    print_diff_rows(root, 1, layout);
    return 0;
}

// Handles one history. The exports leave early, each with the data it needs; only the text and
// JSON reports build the tree cut down to what they show.
int run_tree(const options &o) {
    gathered g;
    if (int status =
            calls::gather(request_of(o, o.paths[0], o.suppress ? &o.leaks : nullptr), &g))
        return status;
    // Takes the gathered history itself, so no call tree is built for it.
    if (!o.pprof.empty())
        return calls::write_pprof(g, o.pprof);
    if (o.folded || !o.speedscope.empty()) {
        // Both formats list stacks from the outermost frame, so the direction option has no say
        // here. They use tree_of because every stack is exported, not only those above the
        // percentage.
        call_tree top_down = tree_of(g, direction::top_down);
        if (o.folded)
            write_folded(top_down, o.w);
        else
            return write_speedscope(g, top_down, o.speedscope);
        return 0;
    }
    // JSON has every level of what it shows.
    call_tree t = shown_tree_of(g, o.dir, {o.w, o.min_percent, o.json ? 0 : o.depth});
    if (o.json)
        write_tree_json(g, t, o);
    else
        write_tree_text(g, t, o);
    return 0;
}

// Adds what `from` holds under its node n to `into`'s node `at`, frames
// matched by their names, as --diff matches them.
void add_tree(const call_tree &from, uint32_t n, call_tree *into, uint32_t at) {
    const calls::node &source = from.nodes[n];
    into->nodes[at].total += source.total;
    into->nodes[at].self += source.self;
    // This reference is finished with before the loop below, where into->child can add nodes and
    // so may move them.
    std::vector<unsigned> &lines = into->nodes[at].lines;
    lines.insert(lines.end(), source.lines.begin(), source.lines.end());
    // unique drops only neighbours that are equal, so the joined list is sorted first. {3, 9} and
    // {3, 5} end as {3, 5, 9}.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    for (uint32_t child : source.children) {
        // Every tree numbers its frames for itself, so the source's number is turned into the one
        // the target uses for that frame.
        uint32_t f = into->frame_of(from.frames[from.nodes[child].frame]);
        add_tree(from, child, into, into->child(at, f));
    }
}

// callers --all: one tree over every process of a run. The peak column sums
// each process's own part of its peak; a live figure is each one's at its end.
int run_total(const options &o) {
    call_tree total;
    total.dir = o.folded ? direction::top_down : o.dir;
    // add_tree adds to a node that must already exist, so the root is made here before the first
    // history is added to node 0.
    total.nodes.emplace_back();
    uint64_t records = 0;
    // Histories are gathered one at a time and released after being added, so memory does not hold
    // them all together. Nothing is printed until the loop is done, so a failure leaves no partial
    // report.
    for (const std::string &path : o.paths) {
        gathered g;
        if (int status = calls::gather(request_of(o, path, o.suppress ? &o.leaks : nullptr), &g))
            return status;
        records += g.table->records();
        add_tree(tree_of(g, total.dir), 0, &total, 0);
    }
    if (o.folded) {
        write_folded(total, o.w);
        return 0;
    }
    printf("%zu histories: %" PRIu64 " records, %" PRIu64 " allocations\n", o.paths.size(),
           records, total.nodes[0].total.allocations);
    printf("%s; by %s; nodes under %g%% of the whole summed as \"other\"\n",
           direction_text(total.dir), calls::weight_text(o.w), o.min_percent);
    printf("peak: each process's part of its own peak, summed; live: at each one's end\n");
    columns c{false, bytes_width, bytes_width, false, false, o.depth, o.wide ? 0 : line_width(stdout)};
    printf("%11s %*s %*s %*s %*s  frame\n", "allocations", bytes_width, "asked for", bytes_width,
           "live", bytes_width, "at peak", bytes_width, "at the end");
    print_figures(total.nodes[0].total, c);
    printf("  (all)\n");
    uint64_t least = threshold(calls::weigh(total.nodes[0].total, o.w), o.min_percent);
    print_rows(total, 0, 1, o.w, least, o.min_percent, c);
    return 0;
}

int run_sites(const options &o) {
    return write_sites(o.paths[0], o.json, o.wide ? 0 : line_width(stdout));
}

} // namespace

int run_callers(int argc, char **argv) {
    options o;
    // -1 is the one result that lets the command go on. Help ends here too, with its own status.
    if (int status = parse(argc, argv, &o); status >= 0)
        return status;
    // combination lets at most one of these three modes through, so the order of the tests does
    // not decide anything.
    int status = o.sites  ? run_sites(o)
                 : o.all  ? run_total(o)
                 : o.diff ? run_diff(o)
                          : run_tree(o);
    // Text goes out through printf and JSON through std::cout, so both are flushed and checked. A
    // full disk may show only at this point, and then 2 replaces the status of the run.
    std::cout.flush();
    fflush(stdout);
    if (ferror(stdout) || !std::cout) {
        std::cerr << "map-view: cannot write the output\n";
        return 2;
    }
    return status;
}

} // namespace map_view
