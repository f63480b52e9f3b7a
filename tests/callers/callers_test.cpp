// map-view callers --sites: what each call site allocated, asked for and
// kept live, from hand-built histories, and names for the sites from the
// files on this machine: a program recorded for real under the launcher,
// and histories whose frames point at symbols nm finds in test libraries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"

namespace {

using nlohmann::json;

// Addresses are compared as text with those in the report, so the form matters: lower case, no
// leading zeros, as in hex(0x10050) giving "0x10050". The longest result is "0x", 16 digits and
// the terminator, 19 bytes, which fits the buffer. The cast matches %llx whatever type uint64_t is
// on the platform.
std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Version 1 of the format counts time in nanoseconds. The accounting test relies on that when it
// expects peak_ns to be the record number times 1000.
const char header[] = "allocator-history 1\n"
                      "pid 4242\n"
                      "ppid 1\n"
                      "program \"/fixture\"\n"
                      "page-size 4096\n"
                      "start 2026-12-22T09:10:11.123456Z\n"
                      "frames 4\n";

// A history of `records` (each without its sequence number, time and thread,
// which are filled in: record N at N microseconds), after `before` (module
// lines, a snapshot).
std::string history_text(const std::string &before, const std::vector<std::string> &records) {
    // The header comes first, then module or snapshot lines, then the records. `before` must end
    // its own last line, since nothing is added between the parts.
    std::string text = header + before;
    // Sequence numbers start at 1 while the index starts at 0: the second record becomes "2 2000 7
    // ...". Expected values such as peak_record in the tables below therefore count the records
    // from 1.
    for (size_t i = 0; i < records.size(); ++i)
        text += std::to_string(i + 1) + " " + std::to_string((i + 1) * 1000) + " 7 " +
                records[i] + "\n";
    return text;
}

// One run of the command. The report is a discarded JSON value when the output was not JSON, as
// with the plain table or a refusal, so check is_object() or the exit code before reading from it.
struct callers_run {
    child_result result;
    json report;
};

callers_run run_callers(const std::vector<std::string> &arguments,
                        const child_options &options = {}) {
    std::vector<std::string> argv = {MAP_VIEW, "callers"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    callers_run run;
    run.result = run_child(argv, options);
    // The final false turns parse exceptions off. Tests that expect an error or a table can then
    // use this helper too and look at the exit code and stderr.
    run.report = json::parse(run.result.out, nullptr, false);
    return run;
}

// callers --json on the history; fails the test unless it gives a report.
json report_of(const std::string &path, const child_options &options = {}) {
    // Tests that need another exit code, or stderr, call run_callers directly.
    callers_run run = run_callers({"--sites", "--json", path}, options);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_TRUE(run.report.is_object()) << run.result.out;
    // EXPECT is used above because ASSERT cannot return from a function with a value. A failed run
    // therefore still reaches this line, and an empty object lets the caller's lookups find no
    // sites instead of indexing into something that is no object.
    return run.report.is_object() ? run.report : json::object();
}

// Gives a reference into the report, or to a static empty array, so the report has to outlive the
// result. The contains() check comes first because operator[] on a const object must not be given
// a missing key.
const json &sites_of(const json &report) {
    static const json none = json::array();
    return report.contains("sites") ? report["sites"] : none;
}

// Finds a site by the text of its frame's address; an empty address finds the site whose records
// had no frames. The pointer leads into the report and is null when nothing matches, so callers
// assert on it before they dereference it.
const json *site_at(const json &report, const std::string &address) {
    for (const json &site : sites_of(report))
        if (site.contains("frame") ? site["frame"]["address"] == address
                                   : address.empty())
            return &site;
    return nullptr;
}

// --- What the sites allocated ------------------------------------------

struct expected_site {
    std::string address; // the site's frame, or "" for a record without frames
    // Byte counts are sizes asked for, not the `real` sizes. The peak is the most the site kept
    // live at one time, and peak_record the record that first reached it. A peak of 0 means the
    // site never owned a live block; peak_record is then not compared.
    uint64_t allocations, bytes, peak, peak_record, live_at_end;
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters and digits.
struct accounting_case {
    const char *name;
    std::string before; // snapshot lines
    std::vector<std::string> records;
    std::vector<expected_site> sites; // every site, in any order
};

// In ReallocInPlace, 0xa1 places 1000 bytes, and two reallocs at 0xa2 resize that block to 2000
// and then 10. The calls count for 0xa2: 2 allocations, 2000 + 10 = 2010 bytes. The block stays
// with 0xa1, whose peak is 2000 at record 2 and whose live bytes end at 10, so 0xa2 has peak 0. In
// ThePeakIsTheFirstRecordToReachIt the live bytes go 100, 200, 100, 200, and the peak stays at
// record 2, not 4.
const accounting_case accounting_cases[] = {
    {"CallocAsksForCountTimesSize",
     "",
     {"calloc count=3 size=40 how=first_fit -> 0x10050 real=200 map=0x10000:4096 id=0 "
      "usage=200 at=0xa1"},
     {{"0xa1", 1, 120, 120, 1, 120}}},
    {"AMovingReallocPlacesAtItsOwnSiteAndItsReleaseEndsTheOldBlock",
     "",
     {"malloc size=100 how=first_fit -> 0x10050 real=184 map=0x10000:4096 id=0 usage=184 "
      "at=0xa1",
      "realloc ptr=0x10050 size=5000 how=first_fit -> 0x20050 move=0x10000 real=5080 "
      "map=0x20000:8192 id=1 usage=5080 at=0xa2",
      "free ptr=0x10050 via=realloc -> ok free=0x10000 unmap=0x10000:4096 at=0xa2"},
     {{"0xa1", 1, 100, 100, 1, 0}, {"0xa2", 1, 5000, 5000, 2, 5000}}},
    {"ReallocInPlaceResizesTheBlockOfTheSiteThatPlacedIt",
     "",
     {"malloc size=1000 how=first_fit -> 0x10050 real=1080 map=0x10000:4096 id=0 usage=1080 "
      "at=0xa1",
      "realloc ptr=0x10050 size=2000 how=first_fit -> 0x10050 resize=0x10000 usage=2080 "
      "at=0xa2",
      "realloc ptr=0x10050 size=10 how=first_fit -> 0x10050 resize=0x10000 usage=96 at=0xa2"},
     {{"0xa1", 1, 1000, 2000, 2, 10}, {"0xa2", 2, 2010, 0, 0, 0}}},
    {"ReallocToZeroReleases",
     "",
     {"malloc size=64 how=first_fit -> 0x10050 real=144 map=0x10000:4096 id=0 usage=144 "
      "at=0xa1",
      "realloc ptr=0x10050 size=0 how=first_fit -> null free=0x10000 unmap=0x10000:4096 "
      "at=0xa2"},
     {{"0xa1", 1, 64, 64, 1, 0}}},
    {"RefusalsAndMisusesPlaceNothing",
     "",
     {"malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused at=0xa1",
      "malloc size=8 how=first_fit -> 0x10050 real=88 map=0x10000:4096 id=0 usage=88 at=0xa2",
      "free ptr=0x99 -> abort misuse=\"not a block of this allocator\" at=0xa3"},
     {{"0xa2", 1, 8, 8, 2, 8}}},
    {"ThePeakIsTheFirstRecordToReachIt",
     "",
     {"malloc size=100 how=first_fit -> 0x10050 real=184 map=0x10000:4096 id=0 usage=184 "
      "at=0xa1",
      "malloc size=100 how=first_fit -> 0x10108 real=184 split=0x10000 id=1 usage=184 "
      "at=0xa1",
      "free ptr=0x10050 -> ok free=0x10000 at=0xa3",
      "malloc size=100 how=first_fit -> 0x10050 real=184 take=0x10000 id=2 usage=184 "
      "at=0xa1"},
     {{"0xa1", 3, 300, 200, 2, 200}}},
    {"ABlockInheritedFromTheParentBelongsToNoSite",
     "snapshot next-id=1\n"
     "region base=0x30000 len=4096\n"
     "block at=0x30000 size=4096 usage=200 id=0 name=\"\"\n"
     "end-snapshot\n",
     {"free ptr=0x30050 -> ok free=0x30000 unmap=0x30000:4096 at=0xa3",
      "malloc size=8 how=first_fit -> 0x10050 real=88 map=0x10000:4096 id=1 usage=88 at=0xa1"},
     {{"0xa1", 1, 8, 8, 2, 8}}},
    {"RecordsWithoutFramesShareOneSite",
     "",
     {"malloc size=8 how=first_fit -> 0x10050 real=88 map=0x10000:4096 id=0 usage=88",
      "malloc size=16 how=first_fit -> 0x100a8 real=96 split=0x10000 id=1 usage=96"},
     {{"", 2, 24, 24, 2, 24}}},
};

// GoogleTest finds this through the argument's namespace and prints the case by name instead of
// dumping its bytes. It has to stay in the same namespace as accounting_case.
void PrintTo(const accounting_case &c, std::ostream *out) { *out << c.name; }

// The fixture holds no state; TEST_P needs a class that carries the parameter type.
class Accounting : public testing::TestWithParam<accounting_case> {};

TEST_P(Accounting, CountsEverySite) {
    const accounting_case &c = GetParam();
    scratch_dir dir;
    json report = report_of(dir.file("h", history_text(c.before, c.records)));
    // The loop below looks up just the expected sites, so this count is what catches an extra one,
    // such as a site made for a refused malloc or for a free.
    EXPECT_EQ(sites_of(report).size(), c.sites.size()) << report.dump(2);
    for (const expected_site &e : c.sites) {
        SCOPED_TRACE("site " + e.address);
        const json *site = site_at(report, e.address);
        // ASSERT rather than EXPECT, because the lines after it dereference the pointer.
        ASSERT_NE(site, nullptr) << report.dump(2);
        EXPECT_EQ((*site)["allocations"], e.allocations);
        EXPECT_EQ((*site)["bytes"], e.bytes);
        EXPECT_EQ((*site)["peak"], e.peak);
        EXPECT_EQ((*site)["live_at_end"], e.live_at_end);
        // A site that never had live bytes has no peak record, and the report must leave the key
        // out rather than give 0. This is the case of 0xa2 in ReallocInPlace.
        if (e.peak) {
            EXPECT_EQ((*site)["peak_record"], e.peak_record);
            // history_text puts record N at N * 1000 nanoseconds, so a peak at record 2 is
            // expected at 2000.
            EXPECT_EQ((*site)["peak_ns"], e.peak_record * 1000);
        } else {
            EXPECT_FALSE(site->contains("peak_record"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, Accounting, testing::ValuesIn(accounting_cases),
                         [](const testing::TestParamInfo<accounting_case> &info) {
                             // Without this the cases would be listed by index; with it a failure
                             // reads as Callers/Accounting.CountsEverySite/ReallocToZeroReleases.
                             return std::string(info.param.name);
                         });

// The order goes by a site's total, not by its largest single request, and calls from one address
// must be merged before sorting.
TEST(Callers, SitesComeByBytesAskedForTheMostFirst) {
    scratch_dir dir;
    std::vector<std::string> records;
    // 0xb2 appears twice, so its total is 300 + 300 = 600. The totals then run 5000 (0xb4), 600
    // (0xb2), 20 (0xb3) and 10 (0xb1): four sites from five records.
    const unsigned sizes[] = {10, 300, 20, 300, 5000};
    const char *sites[] = {"0xb1", "0xb2", "0xb3", "0xb2", "0xb4"};
    // Mappings start 0x10000 apart and are 8192 bytes long, so they never overlap. Each block
    // pointer lies 0x50, or 80, bytes into its mapping, and `real` is the size plus the same 80;
    // the largest, 5080, still fits.
    for (size_t i = 0; i < 5; ++i)
        records.push_back("malloc size=" + std::to_string(sizes[i]) + " how=none -> " +
                          hex(0x100050 + 0x10000 * i) + " real=" +
                          std::to_string(sizes[i] + 80) + " map=" +
                          hex(0x100000 + 0x10000 * i) + ":8192 id=" + std::to_string(i) +
                          " usage=" + std::to_string(sizes[i] + 80) + " at=" + sites[i]);
    json report = report_of(dir.file("h", history_text("", records)));
    std::vector<std::string> order;
    for (const json &site : report["sites"])
        order.push_back(site["frame"]["address"]);
    EXPECT_EQ(order, (std::vector<std::string>{"0xb4", "0xb2", "0xb3", "0xb1"}));
}

TEST(Callers, RefusesWhatIsNotAHistoryAndWrongArguments) {
    scratch_dir dir;
    // The pid is not a number, so the file opens but does not parse: exit code 1, with the path in
    // the message. A file that is missing and wrong arguments give 2 instead.
    callers_run broken = run_callers({dir.file("h", "allocator-history 1\npid x\n")});
    EXPECT_EQ(broken.result.exit_code, 1);
    EXPECT_NE(broken.result.err.find(dir.path() + "/h"), std::string::npos) << broken.result.err;
    EXPECT_EQ(run_callers({dir.path() + "/missing"}).result.exit_code, 2);
    EXPECT_EQ(run_callers({}).result.exit_code, 2);
    // The history here is well formed, with no records, so the unknown option is the one thing
    // left to refuse.
    EXPECT_EQ(run_callers({"--sideways", dir.file("g", history_text("", {}))}).result.exit_code,
              2);
}

// --- Names from files with a symbol table only, or none ----------------

// Where nm says the symbol is in the file.
uint64_t symbol_offset(const std::string &file, const std::string &symbol) {
    // With --defined-only, nm's lines have three fields: address, kind and name. Undefined symbols
    // have no address and would throw the reading by fields out of step.
    child_result r = run_child({NM, "--defined-only", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name)
        if (name == symbol)
            return std::stoull(address, nullptr, 16);
    // The failure is recorded but the function still returns, as it has a value to give.
    // Expectations built on the 0 may then fail too; this message is the one to read first.
    ADD_FAILURE() << symbol << " not in " << file;
    return 0;
}

// Gives "-" when readelf shows no build id, the same mark the tests put in a module line without
// one. The match refers into r.out, so the text is copied out before r goes away.
std::string build_id(const std::string &file) {
    child_result r = run_child({READELF, "-n", file});
    std::smatch m;
    static const std::regex pattern("Build ID: ([0-9a-f]+)");
    return std::regex_search(r.out, m, pattern) ? m[1].str() : "-";
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The line of the source that holds `text`.
unsigned line_of(const std::string &source, const std::string &text) {
    // Expected line numbers are looked up in the source at run time, so editing the probe does not
    // break them. The first line that holds the text wins, so the text has to be specific enough.
    std::ifstream in(source);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos)
            return n;
    ADD_FAILURE() << text << " not in " << source;
    return 0;
}

// The path is put between the quotes as it is, without escaping, so it must not hold a quote.
std::string module_line(uint64_t base, const std::string &build_id, const std::string &path) {
    return "module base=" + hex(base) + " build-id=" + build_id + " path=\"" + path + "\"\n";
}

TEST(Callers, NamesEachFrameAsFarAsItsFileAllows) {
    // The bases lie 0x100000000 apart, far more than the offsets used, so each address can belong
    // to one module at most. They are invented: frames are built as base plus the offset nm gave.
    const uint64_t probe_base = 0x100000000, symbols_base = 0x200000000,
                   stripped_base = 0x300000000, stale_base = 0x400000000,
                   gone_base = 0x500000000;
    const uint64_t zeroed = symbol_offset(PROBE, "_Z6zeroedv");
    // The offsets are read from the library that has its symbols and used for the stripped one as
    // well, where nm could not find callers_hidden. This holds as long as stripping leaves the
    // code at the same addresses.
    const uint64_t hidden = symbol_offset(SYMBOLS_LIBRARY, "callers_hidden");
    const uint64_t exported = symbol_offset(SYMBOLS_LIBRARY, "callers_exported");
    const std::string symbols = base_name(SYMBOLS_LIBRARY);
    const std::string stripped = base_name(STRIPPED_LIBRARY);

    // `text` is the exact name the report must give. `has_problem` tells whether the frame must
    // carry a "problem" key, which sets a file that could not be used apart from one that merely
    // has no name for the address.
    struct frame_case {
        const char *what;
        uint64_t address;
        std::string text;
        bool has_problem;
    };
    // A return address one past a function's first byte is a call at its
    // start: the line of its opening brace.
    const frame_case cases[] = {
        {"debug information", probe_base + zeroed + 1,
         "zeroed() at " + std::string(PROBE_SOURCE) + ":" +
             std::to_string(line_of(PROBE_SOURCE, "void *zeroed() {")),
         false},
        {"a local symbol", symbols_base + hidden + 5, "callers_hidden+0x5 in " + symbols, false},
        {"an exported symbol", symbols_base + exported + 3,
         "callers_exported+0x3 in " + symbols, false},
        {"an exported symbol, stripped", stripped_base + exported + 3,
         "callers_exported+0x3 in " + stripped, false},
        {"a local symbol, stripped", stripped_base + hidden + 5,
         stripped + "+" + hex(hidden + 5), false},
        {"a file with another build id", stale_base + zeroed + 1,
         base_name(PROBE) + "+" + hex(zeroed + 1), true},
        {"a file that is gone", gone_base + 0x1234, "libgone.so+0x1234", true},
        {"below every module", 0x10, "0x10", false},
        {"past the end of a file's segments", symbols_base + 0x10000000,
         hex(symbols_base + 0x10000000), false},
    };

    // PROBE is listed twice, once with its own build id and once with another, so the same file
    // must give names at one base and offsets at the other. SYMBOLS_LIBRARY has "-" for its id and
    // still must be named: an unknown id does not count as a mismatch.
    std::string modules = module_line(probe_base, build_id(PROBE), PROBE) +
                          module_line(symbols_base, "-", SYMBOLS_LIBRARY) +
                          module_line(stripped_base, build_id(STRIPPED_LIBRARY), STRIPPED_LIBRARY) +
                          module_line(stale_base, "0123456789abcdef", PROBE) +
                          module_line(gone_base, "-", "/nonexistent/libgone.so");
    std::vector<std::string> records;
    // Each case gets one record with a single frame. The addresses all differ, so each case
    // becomes a site of its own and can be looked up by address.
    for (size_t i = 0; i < std::size(cases); ++i)
        records.push_back("malloc size=" + std::to_string(i + 1) + " how=none -> " +
                          hex(0x1000050 + 0x10000 * i) + " real=" + std::to_string(88) +
                          " map=" + hex(0x1000000 + 0x10000 * i) + ":4096 id=" +
                          std::to_string(i) + " usage=88 at=" + hex(cases[i].address));
    scratch_dir dir;
    const std::string h = dir.file("h", history_text(modules, records));
    json report = report_of(h);
    // The rebuilt file is named once, in the tree as in the sites; the file
    // that is gone has a problem of another kind and no such warning.
    const std::string warning = "map-view: warning: " + std::string(PROBE) +
                                " is not the file the history ran (its build id is " +
                                build_id(PROBE) + ", not 0123456789abcdef): its frames are "
                                "named by offset\n";
    // With the symboliser set to "none", the mismatch warning must still appear: it does not
    // depend on names being looked up.
    child_options offsets_only;
    offsets_only.set_env = {{"MAP_VIEW_SYMBOLIZER", "none"}};
    // The first run prints the table of sites, the second the tree as JSON. Both must warn about
    // the rebuilt file.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--sites", h}, {"--json", h}}) {
        callers_run run = run_callers(arguments, offsets_only);
        EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
        EXPECT_NE(run.result.err.find(warning), std::string::npos) << run.result.err;
        // First and last position being equal means the warning occurs once. Both would also be
        // equal if it were absent, which the line before rules out.
        EXPECT_EQ(run.result.err.find(warning), run.result.err.rfind(warning));
        EXPECT_EQ(run.result.err.find("libgone"), std::string::npos) << run.result.err;
    }
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.what);
        const json *site = site_at(report, hex(c.address));
        ASSERT_NE(site, nullptr) << report.dump(2);
        EXPECT_EQ((*site)["text"], c.text);
        EXPECT_EQ((*site)["frame"].contains("problem"), c.has_problem) << site->dump(2);
    }
}

TEST(Callers, TheSiteIsTheFirstFrameOutsideTheRuntime) {
    const uint64_t probe = 0x100000000, stripped = 0x300000000, cxx = 0x600000000,
                   libc = 0x700000000;
    const uint64_t zeroed = probe + symbol_offset(PROBE, "_Z6zeroedv") + 1;
    // The address lies in the stripped library at a local function's offset, so it gets no
    // function name. The offset again comes from the library with symbols.
    const uint64_t unnamed = stripped + symbol_offset(SYMBOLS_LIBRARY, "callers_hidden") + 5;
    struct site_case {
        const char *what;
        // The innermost frame comes first: the direct caller of malloc, then its caller, and so
        // on.
        std::vector<uint64_t> frames;
        uint64_t site;
        uint64_t via; // 0: none
    };
    // In the first case the C++ runtime's frame is passed over, zeroed becomes the site and the
    // passed frame is reported as `via`. When every frame is in the runtime, the innermost is the
    // site and there is no `via`. In the third, a frame outside the runtime is the site even
    // without a name; the search must not go on to the named one behind it.
    const site_case cases[] = {
        {"operator new's caller", {cxx + 0x100, zeroed, libc + 0x30}, zeroed, cxx + 0x100},
        {"the runtime all the way", {libc + 0x10, cxx + 0x20, libc + 0x40}, libc + 0x10, 0},
        {"a frame without names", {cxx + 0x200, unnamed, zeroed}, unnamed, cxx + 0x200},
    };
    // The runtime is known by its file names; these files need not exist.
    std::string modules = module_line(probe, "-", PROBE) +
                          module_line(stripped, "-", STRIPPED_LIBRARY) +
                          module_line(cxx, "-", "/nonexistent/libstdc++.so.6") +
                          module_line(libc, "-", "/nonexistent/libc.so.6");
    std::vector<std::string> records;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string at;
        // Frames are joined by commas with none in front, giving
        // at=0x700000010,0x600000020,0x700000040 for the second case.
        for (uint64_t frame : cases[i].frames)
            at += (at.empty() ? "" : ",") + hex(frame);
        records.push_back("malloc size=8 how=none -> " + hex(0x1000050 + 0x10000 * i) +
                          " real=88 map=" + hex(0x1000000 + 0x10000 * i) + ":4096 id=" +
                          std::to_string(i) + " usage=88 at=" + at);
    }
    scratch_dir dir;
    json report = report_of(dir.file("h", history_text(modules, records)));
    // The three expected sites differ, so none may be merged or missing.
    EXPECT_EQ(sites_of(report).size(), std::size(cases));
    for (const site_case &c : cases) {
        SCOPED_TRACE(c.what);
        const json *site = site_at(report, hex(c.site));
        ASSERT_NE(site, nullptr) << report.dump(2);
        if (c.via)
            EXPECT_EQ((*site)["via"]["address"], hex(c.via));
        else
            EXPECT_FALSE(site->contains("via"));
    }
}

// --- A program recorded for real ----------------------------------------

// What the probe printed: each site's line in its source.
std::map<std::string, unsigned> probe_lines(const std::string &out) {
    std::map<std::string, unsigned> lines;
    std::istringstream in(out);
    std::string what;
    unsigned line;
    // Reads pairs of a word and a number and stops at the first thing that is not one, so the
    // caller cuts off other output beforehand.
    while (in >> what >> line)
        lines[what] = line;
    return lines;
}

struct recorded_probe {
    std::map<std::string, unsigned> lines;
    std::string history; // the probe's history file
};

recorded_probe record_probe(const scratch_dir &dir) {
    child_options options;
    // The files are found again by their "h." prefix, and the probe's is picked by its program
    // line, so histories of other processes in the directory do no harm.
    options.set_env = {{"ALLOCATOR_HISTORY", dir.path() + "/h.%p"}};
    child_result run = run_child({LAUNCHER, PROBE}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    recorded_probe out;
    // Output from "map-entries" on is not a site's line and is left out. If the word is absent,
    // find gives npos and the whole output is kept.
    out.lines = probe_lines(run.out.substr(0, run.out.find("map-entries")));
    for (const std::string &path : files_starting_with(dir.path(), "h."))
        if (read_file(path).find("program \"" + std::string(PROBE) + "\"\n") !=
            std::string::npos)
            out.history = path;
    // This does not end the calling test, so each caller asserts that `history` is not empty
    // before using it.
    EXPECT_FALSE(out.history.empty()) << "no history of " << PROBE;
    return out;
}

// The site at `line` of the probe's source.
const json *probe_site(const json &report, unsigned line) {
    for (const json &site : sites_of(report)) {
        if (!site.contains("frame"))
            continue;
        // One frame can have several locations when calls were inlined at its address. The site's
        // `location` is the index of the one it is named by, and that one alone is compared, after
        // a range check.
        const json &locations = site["frame"]["locations"];
        size_t at = site["location"];
        if (at < locations.size() && locations[at].value("file", "") == PROBE_SOURCE &&
            locations[at].value("line", 0u) == line)
            return &site;
    }
    return nullptr;
}

// The sequence number and time in nanoseconds of the nth record (from 1)
// that starts with `call`. Version 2 writes the time in microseconds.
std::pair<uint64_t, uint64_t> nth_record(const std::string &history, const std::string &call,
                                         unsigned n) {
    std::istringstream lines(read_file(history));
    std::string line;
    uint64_t ns_per_unit = 1;
    // The first line gives the version, and with it the unit of the times; the result is always in
    // nanoseconds, as peak_ns is.
    if (std::getline(lines, line) && line != "allocator-history 1")
        ns_per_unit = 1000;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        uint64_t seq, ns, tid;
        std::string rest;
        // Header lines such as "pid 4242" do not start with three numbers and are skipped here.
        // std::ws drops the blank before the call, so `rest` starts with the call's name.
        if (!(fields >> seq >> ns >> tid) || !std::getline(fields >> std::ws, rest))
            continue;
        // The count goes down only on a match, because && stops before --n otherwise. With n = 100
        // the hundredth matching record brings it to 0.
        if (rest.compare(0, call.size(), call) == 0 && --n == 0)
            return {seq, ns * ns_per_unit};
    }
    ADD_FAILURE() << "no such record: " << call;
    return {0, 0};
}

TEST(Callers, NamesTheProgramsOwnSourceForARecordedProgram) {
    scratch_dir dir;
    recorded_probe probe = record_probe(dir);
    ASSERT_FALSE(probe.history.empty());
    callers_run run = run_callers({"--sites", "--json", probe.history});
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    // A program just recorded on this machine must be named without any warning.
    EXPECT_EQ(run.result.err, "");
    const json &report = run.report;

    // The map's nodes come through operator new, inlined library templates
    // and all: the site is the line in the probe that inserts.
    const uint64_t node = 40; // std::map<int, int>'s node on x86-64
    // 500 insertions of one node each make 500 allocations and 500 * 40 = 20000 bytes. Peak and
    // live bytes at the end equal the total, so no node may have been released.
    const json *fill = probe_site(report, probe.lines["map-fill"]);
    ASSERT_NE(fill, nullptr) << report.dump(2);
    EXPECT_EQ((*fill)["allocations"], 500u);
    EXPECT_EQ((*fill)["bytes"], 500 * node);
    EXPECT_EQ((*fill)["peak"], 500 * node);
    EXPECT_EQ((*fill)["live_at_end"], 500 * node);
    EXPECT_EQ((*fill)["frame"]["module"], PROBE);
    // The node is allocated by operator new in libstdc++, the runtime frame passed over on the way
    // to the probe's line.
    EXPECT_NE((*fill)["via"]["module"].get<std::string>().find("libstdc++"), std::string::npos);
    EXPECT_NE((*fill)["text"].get<std::string>().find("fill_map(int) at "), std::string::npos)
        << (*fill)["text"];
    for (size_t i = 1; i < report["sites"].size(); ++i)
        EXPECT_GE(report["sites"][i - 1]["bytes"], report["sites"][i]["bytes"]);

    // 100 blocks of 1000 bytes with a peak of 100000 must all have been live together. The peak
    // therefore falls on the hundredth malloc, and at the end nothing is left.
    const json *churn = probe_site(report, probe.lines["churn"]);
    ASSERT_NE(churn, nullptr);
    EXPECT_EQ((*churn)["allocations"], 100u);
    EXPECT_EQ((*churn)["bytes"], 100000u);
    EXPECT_EQ((*churn)["peak"], 100000u);
    // The blank after 1000 matters: without it the prefix would also match sizes such as 10000.
    auto [seq, ns] = nth_record(probe.history, "malloc size=1000 ", 100);
    EXPECT_EQ((*churn)["peak_record"], seq);
    EXPECT_EQ((*churn)["peak_ns"], ns);
    EXPECT_EQ((*churn)["live_at_end"], 0u);
    // This line calls malloc directly, so no runtime frame comes before it.
    EXPECT_FALSE(churn->contains("via"));

    // calloc's 300 bytes, shrunk in place to 100 and then moved by a realloc
    // that grows them.
    const json *zeroed = probe_site(report, probe.lines["calloc"]);
    const json *shrink = probe_site(report, probe.lines["shrink"]);
    const json *grow = probe_site(report, probe.lines["grow"]);
    ASSERT_TRUE(zeroed && shrink && grow);
    // The calloc site keeps ownership while its block shrinks, so its peak stays 300. It ends at 0
    // because the growing realloc moved the block and released the old place.
    EXPECT_EQ((*zeroed)["bytes"], 300u);
    EXPECT_EQ((*zeroed)["peak"], 300u);
    EXPECT_EQ((*zeroed)["live_at_end"], 0u);
    EXPECT_EQ((*shrink)["bytes"], 100u);
    // Shrinking in place counts as a request of 100 bytes for this line but gives it no block,
    // hence a peak of 0.
    EXPECT_EQ((*shrink)["peak"], 0u);
    EXPECT_EQ((*grow)["bytes"], 100000u);
    EXPECT_EQ((*grow)["live_at_end"], 100000u);
}

TEST(Callers, TheTableShowsTheSameSites) {
    scratch_dir dir;
    recorded_probe probe = record_probe(dir);
    ASSERT_FALSE(probe.history.empty());
    callers_run run = run_callers({"--sites", probe.history});
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    std::istringstream lines(run.result.out);
    std::string line, fill;
    std::string site = "fill_map(int) at " + std::string(PROBE_SOURCE) + ":" +
                       std::to_string(probe.lines["map-fill"]);
    // The site's text ends its row, so the end of the line is compared; a search anywhere would
    // let ":12" match ":120". The length test comes first because the unsigned subtraction would
    // wrap on a shorter line.
    while (std::getline(lines, line))
        if (line.size() >= site.size() && line.compare(line.size() - site.size(), site.size(), site) == 0)
            fill = line;
    ASSERT_FALSE(fill.empty()) << run.result.out;
    // 500 nodes of 40 bytes: 20000 bytes, shown in KiB.
    std::istringstream fields(fill);
    uint64_t allocations;
    std::string bytes, bytes_unit, peak, peak_unit, record;
    // Sizes are printed as number and unit with a blank between, so each takes two reads. The
    // columns are bytes, allocations, peak and the peak's record.
    fields >> bytes >> bytes_unit >> allocations >> peak >> peak_unit >> record;
    // 20000 / 1024 is 19.53, shown with one decimal.
    EXPECT_EQ(bytes + " " + bytes_unit, "19.5 KiB");
    EXPECT_EQ(allocations, 500u);
    EXPECT_EQ(peak + " " + peak_unit, "19.5 KiB");
    EXPECT_EQ(record[0], '#');
}

// The symboliser linked in is asked as the llvm-symbolizer program is:
// every name, file, line, inlined call and offset in a function the same,
// in the tree and the sites, for the probe and the C and C++ runtimes.
TEST(Callers, TheLinkedSymboliserNamesAsTheProgramDoes) {
    scratch_dir dir;
    recorded_probe probe = record_probe(dir);
    ASSERT_FALSE(probe.history.empty());
    child_options program;
    program.set_env = {{"MAP_VIEW_SYMBOLIZER", "llvm-symbolizer-14"}};
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--sites", "--json", probe.history},
          {"--json", "--min-percent", "0", probe.history}}) {
        // The arguments are the same in both runs and the environment alone differs: without the
        // variable the linked symboliser answers, with it the program.
        callers_run linked = run_callers(arguments), run = run_callers(arguments, program);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(linked.result.err, "");
        // Two outputs that both fell back to offsets would also be equal, so at least one file and
        // line must have been named.
        EXPECT_NE(linked.result.out.find(" at "), std::string::npos) << "no file:line named";
        EXPECT_EQ(linked.result.out, run.result.out);
    }
}

TEST(Callers, WithoutASymboliserGivesModulesAndOffsets) {
    scratch_dir dir;
    recorded_probe probe = record_probe(dir);
    ASSERT_FALSE(probe.history.empty());
    child_options options;
    // Unlike "none", this names a program that does not exist. The command must say on stderr that
    // it cannot symbolise, yet still succeed and name frames by offset.
    options.set_env = {{"MAP_VIEW_SYMBOLIZER", "/nonexistent/llvm-symbolizer"}};
    callers_run run = run_callers({"--sites", "--json", probe.history}, options);
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_NE(run.result.err.find("cannot symbolise"), std::string::npos) << run.result.err;
    // The whole text has to match, and the part before the plus sign allows no blanks. Neither
    // "fill_map(int) at file:12" nor "callers_hidden+0x5 in file" would pass.
    const std::regex offset_in_module("[^ ]+\\+0x[0-9a-f]+");
    // The loop would pass without checking anything if the list were empty.
    ASSERT_FALSE(run.report["sites"].empty());
    for (const json &site : run.report["sites"])
        EXPECT_TRUE(std::regex_match(site["text"].get<std::string>(), offset_in_module))
            << site["text"];
}

} // namespace
