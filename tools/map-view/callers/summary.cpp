// map-view summary: one screen per history, and totals for several: the
// calls by kind and the bytes they asked for, temporary allocations, the
// peaks of bytes in use and mapped with their records and times and the
// call sites that held the most there, what was leaked and by whom, the
// memory the live blocks pinned at the peak of bytes mapped, regions mapped
// and unmapped, the strategies asked for and used, records and duration.
// With --sizes, the requests by size. The figures are callers' (bytes asked
// for) and, for the peaks with headers, list's (the replayed list).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "gather.h"
#include "run_choice.h"
#include "sizes.h"
#include "terminal.h"

namespace map_view {

namespace {

using calls::figures;
using calls::gathered;
using calls::weight;
using history::call_kind;
using history::record;
using history::result_kind;
using nlohmann::json;

// Filled by parse and then only read. The gathering is given a pointer to leaks, so the options
// must outlive each summarise call.
struct options {
    std::vector<std::string> paths;
    bool json = false, sizes = false;
    std::string sizes_of; // a frame pattern, or empty for every request
    size_t top = 3;
    bool default_suppressions = true;
    calls::suppressions leaks; // the file's patterns, then the defaults
};

// What the records say beside the stacks.
struct run_facts {
    // Bytes are added only for calls that returned a pointer, while the count includes the failed
    // ones.
    std::map<call_kind, std::pair<uint64_t, uint64_t>> calls; // call -> count, bytes asked
    uint64_t refused = 0;                                       // placements that returned null
    std::map<std::string, uint64_t> strategies;                 // "asked -> used" -> records
    uint64_t last_ns = 0;
    // Not filled by note: summarise sets it once the gathering is done, and only when sizes were
    // asked for.
    calls::size_histogram sizes;
};

// For calloc and reallocarray the request is count times size, so 3 of 16 bytes give 48. A product
// that does not fit in 64 bits becomes UINT64_MAX instead of wrapping to a small number.
uint64_t asked_bytes(const record &r) {
    uint64_t p = r.size;
    if ((r.call == call_kind::calloc || r.call == call_kind::reallocarray) &&
        __builtin_mul_overflow(r.count, r.size, &p))
        p = UINT64_MAX;
    return p;
}

// Called for the records of one history as they are gathered. The time and the strategy are taken
// before the early returns below, so records that add nothing to the call table still count there.
void note(const record &r, run_facts *f) {
    // Overwritten each time, so it ends as the time of the last record seen, which summarise
    // reports as the duration.
    f->last_ns = r.ns;
    if (r.has(history::has_how)) {
        // With how=none, asked= keeps what ALLOCATOR_ALGORITHM said.
        std::string used = history::strategy_name(r.how);
        // Only a strategy of none can differ from what was asked; it shows the asked text if the
        // record has one, else how_text. Any other strategy gives the same name on both sides of
        // the arrow.
        std::string asked = r.how == history::strategy::none
                                ? (r.has(history::has_asked) ? r.asked : r.how_text)
                                : used;
        f->strategies[asked + " -> " + used]++;
    }
    if (r.call == call_kind::free && r.via_realloc)
        return; // the old block of a moving realloc: counted with the realloc
    auto &c = f->calls[r.call];
    c.first++;
    if (!history::allocates(r.call))
        return;
    // A failed placement has been counted above but adds no bytes. A null is a refusal only when
    // the size was not zero, since an allocator may answer a request for zero bytes with null.
    if (r.result != result_kind::pointer) {
        f->refused += r.result == result_kind::null && r.size != 0;
        return;
    }
    c.second += asked_bytes(r);
}

// A stack's call site: its first frame outside the C and C++ runtimes and
// the loader, with the line, or its innermost frame when all are inside.
std::string site_of(const gathered &g, uint32_t stack) {
    const auto &stacks = g.table->stacks();
    std::string first;
    // Goes from the innermost frame outwards through the parent links until the root, which has no
    // frame of its own to name.
    for (uint32_t at = stack; at != calls::stack_table::root; at = stacks[at].parent) {
        // The names run parallel to the addresses, so the position found in one indexes the other.
        // This relies on the addresses being sorted and on holding each address of the stacks.
        size_t i = static_cast<size_t>(
            std::lower_bound(g.addresses.begin(), g.addresses.end(), stacks[at].address) -
            g.addresses.begin());
        const frame_name &name = g.names[i];
        std::string text = name.text();
        if (first.empty())
            first = text;
        // A frame that belongs to no module is accepted as a call site too, because only a known
        // runtime module is passed over.
        if (name.module < 0 || !is_runtime_module(name.module_path))
            return text;
    }
    return first.empty() ? "(no caller frames)" : first;
}

using site_table = std::map<std::string, uint64_t>;

// Adds up each stack's own weight under its call site, so different stacks that reach the same
// site share one entry. Stacks of zero weight are skipped before their frames are looked up, and
// leave no entry.
site_table sites_by(const gathered &g, weight w) {
    site_table out;
    const auto &stacks = g.table->stacks();
    for (uint32_t s = 0; s < stacks.size(); ++s)
        if (uint64_t v = calls::weigh(g.table->self(s), w))
            out[site_of(g, s)] += v;
    return out;
}

// The map hands over its entries in name order and the stable sort keeps that order among equal
// values, so ties come out the same on each run. With n of 3 and sites weighing 5, 9, 5 and 1, the
// result is 9, 5, 5.
std::vector<std::pair<std::string, uint64_t>> top_of(const site_table &t, size_t n) {
    std::vector<std::pair<std::string, uint64_t>> out(t.begin(), t.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    if (out.size() > n)
        out.resize(n);
    return out;
}

// One history's summary, or the run's totals.
struct summary {
    std::string name, program;
    uint64_t pid = 0, ppid = 0;
    bool exited = false;
    uint64_t records = 0, duration_ns = 0;
    run_facts facts;
    figures total;
    uint64_t peak_record = 0, peak_ns = 0; // of callers' peak (bytes asked)
    calls::mapping_facts mapping;
    uint64_t pinned_at = 0;
    // One for a single history, so that add_to can sum the field; the run's totals must therefore
    // start from 0.
    uint64_t histories = 1;
    // The call sites by weight: at the peak, leaked, temporary, pinned.
    std::map<weight, site_table> sites;
};

// Both summarise and add_to loop over this list. A weight that is printed but not listed here
// would show no sites, because sites_of answers with an empty table for it.
const weight site_weights[] = {weight::peak, weight::end, weight::temporary, weight::pinned};

// The empty table is static so that the returned reference stays valid when the weight is absent.
// A lookup with find also leaves the const summary unchanged, where operator[] would have to
// insert.
const site_table &sites_of(const summary &s, weight w) {
    static const site_table none;
    auto it = s.sites.find(w);
    return it == s.sites.end() ? none : it->second;
}

// Returns 0 with *out filled, or the status of the gathering with *out untouched.
int summarise(const std::string &path, const options &o, summary *out) {
    run_facts facts;
    calls::gather_request q;
    q.path = path;
    q.pinned = true;
    q.leaks = &o.leaks;
    q.sizes = o.sizes;
    // The closure refers to the local facts, which therefore has to outlive the gathering; the
    // result is moved to *out only at the end.
    q.each = [&](const record &r) { note(r, &facts); };
    gathered g;
    if (int status = calls::gather(q, &g))
        return status;
    out->name = g.name;
    out->program = g.head.program;
    out->pid = g.head.pid;
    out->ppid = g.head.ppid;
    out->exited = g.table->exited();
    out->records = g.table->records();
    out->duration_ns = facts.last_ns;
    out->total = g.table->total();
    out->peak_record = g.table->peak_record();
    out->peak_ns = g.table->peak_ns();
    out->mapping = g.mapping;
    out->pinned_at = g.pinned_at;
    for (weight w : site_weights)
        out->sites[w] = sites_by(g, w);
    // Reads the table in g, whose sizes were requested through q.sizes by the same option. It has
    // to come before facts is moved away below.
    if (o.sizes)
        facts.sizes = calls::sizes_of_frames(g, o.sizes_of);
    out->facts = std::move(facts);
    return 0;
}

// Adds one history to the run. Counts and bytes are summed, but the duration is the longest one:
// histories of 2 s and 5 s give 5 s. Name, pid and exit state describe a single process and are
// not carried over.
void add_to(summary *run, const summary &s) {
    run->histories += s.histories;
    run->records += s.records;
    run->duration_ns = std::max(run->duration_ns, s.duration_ns);
    run->total += s.total;
    for (const auto &[call, c] : s.facts.calls) {
        run->facts.calls[call].first += c.first;
        run->facts.calls[call].second += c.second;
    }
    run->facts.refused += s.facts.refused;
    for (const auto &[k, n] : s.facts.strategies)
        run->facts.strategies[k] += n;
    run->facts.sizes += s.facts.sizes;
    // The peaks of separate histories may fall at different times, so their sum need not have been
    // in use at any one moment. The record numbers and times of the peaks are left out, as they
    // mean something only within their own history.
    run->mapping.peak_mapped += s.mapping.peak_mapped;
    run->mapping.peak_in_use += s.mapping.peak_in_use;
    run->mapping.regions_mapped += s.mapping.regions_mapped;
    run->mapping.regions_unmapped += s.mapping.regions_unmapped;
    // Sites are merged by their text, so the same call site in several histories becomes one entry
    // and is ranked by its total.
    for (weight w : site_weights)
        for (const auto &[site, v] : sites_of(s, w))
            run->sites[w][site] += v;
}

// Six decimals, so the output resolves microseconds: 1500000000 ns gives 1.500000.
std::string seconds(uint64_t ns) {
    char text[32];
    snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    return text;
}

// A whole of zero gives 0.0% and avoids the division, as for a history without placements. 1 of 8
// gives 12.5%.
std::string percent(uint64_t part, uint64_t whole) {
    char text[32];
    snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * part / whole : 0.0);
    return text;
}

// The top sites by `t`, whose figures are bytes unless `counts`.
void print_top(const char *what, const site_table &t, size_t n, bool counts = false) {
    // The strings made inside the call last until printf has returned, so passing their c_str() is
    // valid.
    for (const auto &[site, v] : top_of(t, n))
        printf("    %-12s %14s  %s\n", what,
               counts ? std::to_string(v).c_str() : bytes_text(v).c_str(), site.c_str());
}

// Prints one history, or the totals when run is set. The totals have no single program, pid or
// peak record, so those parts are worded differently or dropped.
void print_summary(const summary &s, bool run, size_t top) {
    if (run)
        printf("the run: %" PRIu64 " histories, %" PRIu64 " records, the longest over %s s\n",
               s.histories, s.records, seconds(s.duration_ns).c_str());
    else
        printf("%s: %s, pid %" PRIu64 " (parent %" PRIu64 "), %s; %" PRIu64
               " records over %s s\n",
               s.name.c_str(), s.program.c_str(), s.pid, s.ppid, s.exited ? "exit" : "no exit record",
               s.records, seconds(s.duration_ns).c_str());
    printf("  %-22s %12s %16s\n", "calls", "count", "bytes asked");
    // Calls that do not allocate leave the bytes column blank, since note adds no bytes for them.
    for (const auto &[call, c] : s.facts.calls)
        printf("    %-20s %12" PRIu64 " %16s\n", history::call_name(call), c.first,
               history::allocates(call) ? bytes_text(c.second).c_str() : "");
    printf("    %-20s %12" PRIu64 " %16s   (every placement, reallocs included;"
           " %" PRIu64 " refused)\n",
           "placed", s.total.allocations, bytes_text(s.total.asked).c_str(), s.facts.refused);
    printf("  temporary            %12" PRIu64 "   %s of placements: freed before their thread"
           " placed another\n",
           s.total.temporary, percent(s.total.temporary, s.total.allocations).c_str());
    // The run's record numbers and times were never filled by add_to, so this branch prints only
    // the summed sizes.
    if (run) {
        printf("  peaks, summed over the histories: %s asked in use, %s with headers, %s mapped\n",
               bytes_text(s.total.peak).c_str(), bytes_text(s.mapping.peak_in_use).c_str(),
               bytes_text(s.mapping.peak_mapped).c_str());
    } else {
        printf("  peak in use          %12s asked, at record #%" PRIu64 ", %s s"
               " (%s with headers, at #%" PRIu64 ")\n",
               bytes_text(s.total.peak).c_str(), s.peak_record, seconds(s.peak_ns).c_str(),
               bytes_text(s.mapping.peak_in_use).c_str(), s.mapping.peak_in_use_record);
        printf("  peak mapped          %12s, at record #%" PRIu64 ", %s s\n",
               bytes_text(s.mapping.peak_mapped).c_str(), s.mapping.peak_mapped_record,
               seconds(s.mapping.peak_mapped_ns).c_str());
    }
    print_top("at the peak", sites_of(s, weight::peak), top);
    printf("  pinned               %12s mapped and unused at %s, charged to the"
           " live blocks of their regions\n",
           bytes_text(s.total.pinned).c_str(), run ? "each history's peak mapped" : ("#" + std::to_string(s.pinned_at)).c_str());
    print_top("pinned", sites_of(s, weight::pinned), top);
    // Without an exit record the remaining blocks are called live, not leaked, because the history
    // does not show the process ending. The run is tested separately as its own exited flag stays
    // false.
    printf("  %-20s %12s in %" PRIu64 " blocks%s; %s more left out by the suppressions\n",
           s.exited || run ? "leaked" : "live at the end", bytes_text(s.total.end).c_str(),
           s.total.end_blocks, run || s.exited ? "" : " (no exit record)",
           bytes_text(s.total.left_out).c_str());
    print_top("leaked", sites_of(s, weight::end), top);
    // Temporary allocations are weighed by number, so this table is printed as plain counts where
    // the others are byte sizes.
    print_top("temporary", sites_of(s, weight::temporary), top, true);
    printf("  regions              %12" PRIu64 " mapped, %" PRIu64 " unmapped\n",
           s.mapping.regions_mapped, s.mapping.regions_unmapped);
    printf("  strategy, asked -> used:");
    for (const auto &[k, n] : s.facts.strategies)
        printf("  %s (%" PRIu64 " records)", k.c_str(), n);
    printf("\n");
}

// The value is in the unit of its table: a count for temporary sites, bytes for the others.
json top_json(const site_table &t, size_t n) {
    json out = json::array();
    for (const auto &[site, v] : top_of(t, n))
        out.push_back({{"site", site}, {"value", v}});
    return out;
}

// The JSON counterpart of print_summary, with bytes and nanoseconds as raw numbers. The leaked
// figures are written whether or not the process exited, so a reader has to check exited to tell
// leaks from live blocks.
json summary_json(const summary &s, bool run, size_t top, bool sizes) {
    json calls = json::object();
    for (const auto &[call, c] : s.facts.calls)
        calls[history::call_name(call)] = {{"count", c.first}, {"asked", c.second}};
    json strategies = json::object();
    for (const auto &[k, n] : s.facts.strategies)
        strategies[k] = n;
    json out = {{"records", s.records},
                {"duration_ns", s.duration_ns},
                {"calls", calls},
                {"allocations", s.total.allocations},
                {"asked", s.total.asked},
                {"refused", s.facts.refused},
                {"temporary", s.total.temporary},
                {"peak", s.total.peak},
                {"peak_in_use", s.mapping.peak_in_use},
                {"peak_mapped", s.mapping.peak_mapped},
                {"pinned", s.total.pinned},
                {"leaked", s.total.end},
                {"leaked_blocks", s.total.end_blocks},
                {"left_out", s.total.left_out},
                {"regions_mapped", s.mapping.regions_mapped},
                {"regions_unmapped", s.mapping.regions_unmapped},
                {"strategies", strategies},
                {"top", {{"peak", top_json(sites_of(s, weight::peak), top)},
                         {"pinned", top_json(sites_of(s, weight::pinned), top)},
                         {"leaked", top_json(sites_of(s, weight::end), top)},
                         {"temporary", top_json(sites_of(s, weight::temporary), top)}}}};
    // These fields belong to one history. Leaving them out of the totals keeps their unset zeros
    // from being read as real pids or record numbers.
    if (!run) {
        out["history"] = s.name;
        out["program"] = s.program;
        out["pid"] = s.pid;
        out["ppid"] = s.ppid;
        out["exited"] = s.exited;
        out["peak_record"] = s.peak_record;
        out["peak_ns"] = s.peak_ns;
        out["peak_in_use_record"] = s.mapping.peak_in_use_record;
        out["peak_mapped_record"] = s.mapping.peak_mapped_record;
        out["peak_mapped_ns"] = s.mapping.peak_mapped_ns;
        out["pinned_at"] = s.pinned_at;
    } else {
        out["histories"] = s.histories;
    }
    // The local variable named calls does not get in the way here: a name before :: is looked up
    // only among namespaces and types.
    if (sizes)
        out["sizes"] = calls::sizes_json(s.facts.sizes);
    return out;
}

// -1 with *o filled, or the status to end with.
int parse(int argc, char **argv, options *o) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // The next argument, or null at the end of the line. Options that take a value test it
        // first and then advance i, so the value is not parsed as an argument itself.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || arg == "-h") {
            return print_help("summary");
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--sizes") {
            o->sizes = true;
        } else if (arg == "--sizes-of") {
            if (!v)
                return usage_error("summary", "--sizes-of needs a frame pattern");
            // Naming a pattern turns the size table on by itself, so --sizes need not be given as
            // well.
            o->sizes = true;
            o->sizes_of = argv[++i];
        } else if (arg == "--top") {
            char *end;
            long n = v ? strtol(v, &end, 10) : 0;
            // The order matters: end is set only when there was a value to convert. Text after the
            // number is rejected, as in 12x, and an empty value fails because it converts to 0.
            if (!v || *end || n < 1)
                return usage_error("summary", "--top needs a number from 1");
            o->top = static_cast<size_t>(n);
            ++i;
        } else if (arg == "--no-default-suppressions") {
            o->default_suppressions = false;
        } else if (arg == "--suppressions") {
            std::string error;
            if (!v)
                return usage_error("summary", "--suppressions needs a file");
            // Patterns are appended, so the option may be repeated and the files add up.
            if (!calls::read_suppressions(argv[++i], &o->leaks, &error)) {
                std::cerr << "map-view: " << error << "\n";
                return 2;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("summary", "unexpected argument '" + arg + "'");
        } else {
            o->paths.push_back(arg);
        }
    }
    if (o->paths.empty())
        return usage_error("summary", "no history given");
    // A run's folder or files: each of its histories, in name order.
    std::vector<std::string> named;
    // Empties o->paths so that it can receive the histories found, while the arguments as typed
    // stay in named.
    named.swap(o->paths);
    if (int status = histories_named("summary", named, &o->paths))
        return status;
    // Runs after all arguments are read, so --no-default-suppressions works in any position. The
    // loop's range refers to a member of the returned temporary, which keeps the whole temporary
    // alive and lets its strings be moved out.
    if (o->default_suppressions)
        for (std::string &p : calls::default_suppressions().patterns)
            o->leaks.patterns.push_back(std::move(p));
    return -1;
}

} // namespace

int run_summary(int argc, char **argv) {
    options o;
    // Any status from 0 up ends the command, including that of --help; -1 means the options are
    // ready.
    if (int status = parse(argc, argv, &o); status >= 0)
        return status;
    std::vector<summary> each(o.paths.size());
    summary run;
    // Clears the default of 1, or the run would count one history too many: two histories would be
    // reported as three.
    run.histories = 0;
    for (size_t i = 0; i < o.paths.size(); ++i) {
        // The first history that fails ends the command. Nothing has been printed by then, since
        // output starts only after all of them are summarised.
        if (int status = summarise(o.paths[i], o, &each[i]))
            return status;
        add_to(&run, each[i]);
    }
    if (o.json) {
        json out = {{"histories", json::array()}};
        for (const summary &s : each)
            out["histories"].push_back(summary_json(s, false, o.top, o.sizes));
        // With a single history the totals would only repeat it, so they are written for two or
        // more; the text output follows the same rule.
        if (each.size() > 1)
            out["run"] = summary_json(run, true, o.top, o.sizes);
        if (!o.sizes_of.empty())
            out["sizes_of"] = o.sizes_of;
        // Names and paths taken from a process need not be valid UTF-8. The replace handler
        // substitutes the bad bytes, where the default one would throw.
        std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        for (size_t i = 0; i < each.size(); ++i) {
            print_summary(each[i], false, o.top);
            if (o.sizes)
                calls::print_sizes(each[i].facts.sizes, o.sizes_of);
            printf("\n");
        }
        if (each.size() > 1) {
            print_summary(run, true, o.top);
            if (o.sizes)
                calls::print_sizes(run.facts.sizes, o.sizes_of);
        }
    }
    // Output is buffered, so a failed write, as on a full disk, may show only once it is flushed.
    // Testing the stream before the flush could miss it and end with status 0.
    fflush(stdout);
    if (ferror(stdout)) {
        std::cerr << "map-view: cannot write the output\n";
        return 2;
    }
    return 0;
}

} // namespace map_view
