// map-view callers --sites: what each call site allocated. A call
// site is the return address into the code that asked: the first caller
// frame outside the C and C++ runtimes (so operator new, strdup or fopen
// count for whoever called them) and, where the frame's code is a library
// template inlined into the program, the first inlined call in the
// program's own source.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "follow_list.h"
#include "history.h"
#include "progress.h"
#include "symbolise.h"
#include "terminal.h"

namespace map_view {

namespace {

using history::call_kind;
using history::effect_kind;
using history::record;
using history::result_kind;

constexpr size_t no_frame = SIZE_MAX;

struct site {
    size_t name = no_frame;     // index into the frame names: the site's frame
    size_t location = 0;        // which of its inlined locations is the site's
    size_t first_name = no_frame; // the innermost frame of its first record
    uint64_t allocations = 0, bytes = 0;
    uint64_t live = 0, peak = 0, peak_seq = 0, peak_ns = 0;
};

struct live_block {
    uint64_t size;
    size_t site;
};

// The addresses of every record's frames, each once, and their names.
struct named_frames {
    std::vector<uint64_t> addresses; // sorted
    std::vector<frame_name> names;   // names[i] is the name of addresses[i]

    size_t index(uint64_t address) const {
        return static_cast<size_t>(
            std::lower_bound(addresses.begin(), addresses.end(), address) -
            addresses.begin());
    }
};

// The first pass: every frame address, from the stack table and from the
// records that carry their frames inline, and the modules they fall in.
int name_frames(history_input *input, named_frames *out,
                std::string *warning) {
    history::history_reader reader;
    reader.expand_frames(false);
    history::replay_state list;
    if (int status = open_following(input->path, &reader, &list, input))
        return status;
    std::unordered_set<uint64_t> seen; // of records with their frames inline
    {
        progress shown("callers " + reader.name() + ": frames");
        while (const record *r = reader.next()) {
            seen.insert(r->frames.begin(), r->frames.end());
            shown.step(reader);
        }
    }
    if (int status = finish_reading(reader, false))
        return status;
    out->addresses.assign(seen.begin(), seen.end());
    const history::stack_table &stacks = reader.stacks();
    for (uint32_t id = 1; id <= stacks.size(); ++id)
        out->addresses.push_back(stacks.address(id));
    std::sort(out->addresses.begin(), out->addresses.end());
    out->addresses.erase(std::unique(out->addresses.begin(), out->addresses.end()),
                         out->addresses.end());
    out->names = symbolise(out->addresses, reader.modules(), warning);
    warn_of_changed_files(out->names);
    return 0;
}

// The site's frame and location in a record's frames: the first frame
// outside the runtime, and in it the first location outside the system
// headers. A frame all of whose code comes from system headers passes the
// call on to the next frame out; if they all do, the first of them is the
// site; with every frame in the runtime, the first frame.
std::pair<size_t, size_t> site_of(const record &r, const named_frames &frames) {
    size_t fallback = no_frame;
    for (uint64_t address : r.frames) {
        size_t i = frames.index(address);
        const frame_name &name = frames.names[i];
        if (name.module >= 0 && is_runtime_module(name.module_path))
            continue;
        if (name.locations.empty())
            return {i, 0};
        if (fallback == no_frame)
            fallback = i;
        for (size_t l = 0; l < name.locations.size(); ++l)
            if (!is_system_header(name.locations[l].file))
                return {i, l};
    }
    if (fallback != no_frame)
        return {fallback, 0};
    if (!r.frames.empty())
        return {frames.index(r.frames.front()), 0};
    return {no_frame, 0};
}

struct report {
    std::vector<site> sites;
    uint64_t allocations = 0;
};

struct what_was_read {
    std::string name;
    history::header head;
    uint64_t records = 0;
    bool cut = false;
};

// The second pass's state: the sites so far, each found once per stack id
// and kept once per frame name, and the blocks live now with their sites.
struct accounts {
    const named_frames &frames;
    const history::stack_table &stacks; // the reader's, growing as it reads
    report &out;
    std::vector<std::pair<size_t, size_t>> site_by_stack; // stack id -> site_of
    std::unordered_map<size_t, size_t> site_by_name;       // frame name index -> site
    std::unordered_map<uint64_t, live_block> live;         // by user pointer
};

const std::pair<size_t, size_t> unknown_site{SIZE_MAX, SIZE_MAX};

void grow(accounts *a, size_t s, uint64_t by, const record &r) {
    site &x = a->out.sites[s];
    x.live += by;
    if (x.live > x.peak) {
        x.peak = x.live;
        x.peak_seq = r.seq;
        x.peak_ns = r.ns;
    }
}

void release(accounts *a, uint64_t ptr) {
    auto it = a->live.find(ptr);
    // A block inherited from the parent of a fork belongs to no site.
    if (it == a->live.end())
        return;
    a->out.sites[it->second.site].live -= it->second.size;
    a->live.erase(it);
}

// The index of the record's site in the report, added on its first record.
size_t site_index(accounts *a, const record &r) {
    std::pair<size_t, size_t> found_site;
    if (r.stack) {
        if (r.stack >= a->site_by_stack.size())
            a->site_by_stack.resize(a->stacks.size() + 1, unknown_site);
        if (a->site_by_stack[r.stack] == unknown_site)
            a->site_by_stack[r.stack] = site_of(r, a->frames);
        found_site = a->site_by_stack[r.stack];
    } else {
        found_site = site_of(r, a->frames);
    }
    auto [name, location] = found_site;
    auto found = a->site_by_name.find(name);
    if (found != a->site_by_name.end())
        return found->second;
    size_t s = a->out.sites.size();
    a->site_by_name.emplace(name, s);
    site fresh;
    fresh.name = name;
    fresh.location = location;
    fresh.first_name = r.frames.empty() ? no_frame : a->frames.index(r.frames.front());
    a->out.sites.push_back(fresh);
    return s;
}

// A placement's bytes to its site; a block resized in place stays with the
// site that placed it.
void account_placement(accounts *a, const record &r) {
    size_t s = site_index(a, r);
    uint64_t size = history::requested(r);
    a->out.sites[s].allocations++;
    a->out.sites[s].bytes += size;
    a->out.allocations++;
    if (r.find(effect_kind::resize)) {
        auto it = a->live.find(r.value);
        if (it == a->live.end())
            return;
        size_t owner = it->second.site;
        a->out.sites[owner].live -= it->second.size;
        it->second.size = size;
        grow(a, owner, size, r);
        return;
    }
    a->live[r.value] = {size, s};
    grow(a, s, size, r);
}

void account_record(accounts *a, const record &r) {
    if (r.result == result_kind::abort)
        return;
    if (r.call == call_kind::free) {
        release(a, r.ptr);
        return;
    }
    if (!history::allocates(r.call))
        return;
    if (r.result != result_kind::pointer) {
        // realloc to 0 bytes releases its block and returns null.
        if (r.find(effect_kind::free))
            release(a, r.ptr);
        return;
    }
    account_placement(a, r);
}

// The most bytes asked for first, then the highest peak, then by name.
void sort_sites(std::vector<site> *sites) {
    std::sort(sites->begin(), sites->end(), [&](const site &a, const site &b) {
        if (a.bytes != b.bytes)
            return a.bytes > b.bytes;
        if (a.peak != b.peak)
            return a.peak > b.peak;
        return a.name < b.name;
    });
}

// The second pass, the sites known: each record's bytes to its site.
int account(history_input *input, const named_frames &frames,
            report *result, what_was_read *read) {
    history::history_reader reader;
    if (int status = open_history(input->path, &reader, input))
        return status;
    read->name = reader.name();
    read->head = reader.head();
    accounts a{frames, reader.stacks(), *result, {}, {}, {}};
    progress shown("callers " + reader.name());
    while (const record *r = reader.next()) {
        shown.step(reader);
        account_record(&a, *r);
    }
    shown.done();
    if (int status = finish_reading(reader, false))
        return status;
    read->records = reader.records();
    read->cut = reader.cut();
    warn_if_cut(reader);
    sort_sites(&result->sites);
    return 0;
}

std::string seconds(uint64_t ns) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " s", ns / 1000000000,
             ns % 1000000000 / 1000);
    return text;
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// What the site is called, and how the first record reached it when that
// was through the runtime or a library template.
std::string site_text(const site &s, const named_frames &frames) {
    if (s.name == no_frame)
        return "(no caller frames)";
    return frames.names[s.name].text(s.location);
}

std::string via_text(const site &s, const named_frames &frames) {
    if (s.first_name == no_frame || (s.first_name == s.name && s.location == 0))
        return "";
    return frames.names[s.first_name].text();
}

// The rows' figures, in this order, and the width they take before the site.
const int bytes_width = 10, count_width = 11, record_width = 10, time_width = 14;
const int figures_width = 3 * bytes_width + count_width + record_width + time_width + 5 + 2;

void write_text(const what_was_read &h, const report &rep, const named_frames &frames,
                size_t line_width) {
    printf("%s: %s, pid %" PRIu64 ": %zu records, %" PRIu64
           " allocations from %zu call sites, by bytes asked for\n",
           h.name.c_str(), h.head.program.c_str(), h.head.pid, static_cast<size_t>(h.records),
           rep.allocations, rep.sites.size());
    printf("%*s %*s %*s %*s %*s %*s  %s\n", bytes_width, "asked for", count_width, "allocations",
           bytes_width, "peak live", record_width, "at record", time_width, "at time",
           bytes_width, "at end", "call site");
    size_t room = line_width > figures_width ? line_width - figures_width : 0;
    for (const site &s : rep.sites) {
        std::string record = s.peak ? "#" + std::to_string(s.peak_seq) : "-";
        std::string time = s.peak ? seconds(s.peak_ns) : "-";
        printf("%*s %*" PRIu64 " %*s %*s %*s %*s  %s\n", bytes_width, bytes_text(s.bytes).c_str(),
               count_width, s.allocations, bytes_width, bytes_text(s.peak).c_str(), record_width,
               record.c_str(), time_width, time.c_str(), bytes_width, bytes_text(s.live).c_str(),
               line_width ? cut_middle(site_text(s, frames), room).c_str()
                          : site_text(s, frames).c_str());
        // Under the site, past the six columns of figures.
        std::string via = via_text(s, frames);
        if (!via.empty())
            printf("%*s%s\n", figures_width, "via ",
                   line_width ? cut_middle(via, room > 4 ? room - 4 : 0).c_str() : via.c_str());
    }
}

nlohmann::json location_json(const source_location &l) {
    nlohmann::json out = {{"function", l.function}};
    if (!l.file.empty()) {
        out["file"] = l.file;
        out["line"] = l.line;
        out["column"] = l.column;
    }
    return out;
}

nlohmann::json frame_json(const frame_name &name) {
    nlohmann::json out = {{"address", hex(name.address)}, {"text", name.text()}};
    if (name.module >= 0) {
        out["module"] = name.module_path;
        out["offset"] = name.offset;
    } else {
        out["module"] = nullptr;
    }
    nlohmann::json locations = nlohmann::json::array();
    for (const source_location &l : name.locations)
        locations.push_back(location_json(l));
    out["locations"] = locations;
    if (name.has_function_offset)
        out["function_offset"] = name.function_offset;
    if (!name.problem.empty())
        out["problem"] = name.problem;
    return out;
}

void write_json(const what_was_read &h, const report &rep, const named_frames &frames,
                const std::string &warning) {
    nlohmann::json sites = nlohmann::json::array();
    for (const site &s : rep.sites) {
        nlohmann::json out = {{"text", site_text(s, frames)},
                              {"allocations", s.allocations},
                              {"bytes", s.bytes},
                              {"peak", s.peak},
                              {"live_at_end", s.live}};
        if (s.peak) {
            out["peak_record"] = s.peak_seq;
            out["peak_ns"] = s.peak_ns;
        }
        if (s.name != no_frame) {
            out["frame"] = frame_json(frames.names[s.name]);
            out["location"] = s.location;
        }
        if (s.first_name != no_frame && s.first_name != s.name)
            out["via"] = frame_json(frames.names[s.first_name]);
        sites.push_back(std::move(out));
    }
    nlohmann::json out = {{"history", h.name},
                          {"program", h.head.program},
                          {"pid", h.head.pid},
                          {"records", h.records},
                          {"allocations", rep.allocations},
                          {"sorted_by", "bytes"},
                          {"sites", sites}};
    if (!warning.empty())
        out["warning"] = warning;
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

} // namespace

int write_sites(const std::string &path, bool json, size_t line_width) {
    // Read twice: the frames named first, then the bytes counted.
    history_input input(path);
    std::string warning;
    named_frames frames;
    if (int status = name_frames(&input, &frames, &warning))
        return status;
    if (!warning.empty())
        std::cerr << "map-view: " << warning << "\n";
    report rep;
    what_was_read read;
    if (int status = account(&input, frames, &rep, &read))
        return status;
    if (json)
        write_json(read, rep, frames, warning);
    else
        write_text(read, rep, frames, line_width);
    return 0;
}

} // namespace map_view
