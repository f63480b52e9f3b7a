#include "gather.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <tuple>

#include "commands.h"
#include "follow_list.h"
#include "progress.h"

namespace map_view::calls {

namespace {

size_t address_index(const gathered &g, uint64_t address) {
    return static_cast<size_t>(std::lower_bound(g.addresses.begin(), g.addresses.end(), address) -
                               g.addresses.begin());
}

// Leaves out of the leaks every stack with a frame the patterns match.
void apply_suppressions(const suppressions &s, gathered *g) {
    // Per address: 0 not looked at, 1 matches, 2 does not.
    std::vector<uint8_t> verdict(g->addresses.size(), 0);
    auto matches = [&](uint64_t address) {
        size_t i = address_index(*g, address);
        if (!verdict[i]) {
            verdict[i] = 2;
            for (const auto &[f, line] : frames_of(g->names[i]))
                if (suppressed(s, f.function, f.text))
                    verdict[i] = 1;
        }
        return verdict[i] == 1;
    };
    const auto &stacks = g->table->stacks();
    for (uint32_t s0 = 1; s0 < stacks.size(); ++s0) {
        if (g->table->self(s0).end == 0)
            continue;
        for (uint32_t at = s0; at != stack_table::root; at = stacks[at].parent)
            if (matches(stacks[at].address)) {
                g->table->leave_out_of_end(s0);
                break;
            }
    }
}

// The one pass over the records: a record's stack is found by its stack id
// where it has one, so frames are expanded only for a stack met first; the
// list is followed as the records are read, and pinned memory charged from it
// at its step.
int read_records(const gather_request &q, uint64_t pinned_at, gathered *g,
                 std::vector<history::module> *modules) {
    history::history_reader reader;
    reader.expand_frames(false);
    history::replay_state followed;
    if (int status = open_following(q.path, &reader, &followed, q.input))
        return status;
    g->name = reader.name();
    g->head = reader.head();
    gather_options options;
    if (q.has_at)
        options.at = q.at;
    options.since = q.since;
    options.credit_resizer = q.credit_resizer;
    options.sizes = q.sizes;
    g->table = std::make_unique<stack_table>(options);
    // The reader hands out each record applied to the list already.
    if (q.pinned && pinned_at == 0)
        charge_pinned(followed, g->table.get());
    {
        progress shown("callers " + reader.name());
        while (const history::record *r = reader.next()) {
            g->table->add(*r, &reader.stacks());
            if (q.pinned && r->seq == pinned_at)
                charge_pinned(followed, g->table.get());
            note_strategy(*r, &g->strategies);
            if (q.each)
                q.each(*r);
            shown.step(reader);
        }
    }
    if (int status = finish_reading(reader))
        return status;
    uint64_t last = reader.records();
    for (auto [given, step, name] : {std::tuple{q.has_at, q.at, "--at"},
                                     std::tuple{q.has_since, q.since, "--since"},
                                     std::tuple{q.has_pinned_at, q.pinned_at, "--pinned-at"}})
        if (given && step > last) {
            std::cerr << "map-view: " << g->name << ": " << name << " " << step
                      << " is past its last record, " << last << "\n";
            return 1;
        }
    g->at = q.has_at ? q.at : last;
    g->pinned_at = pinned_at;
    *modules = reader.modules();
    return 0;
}

// Names the frames, once the reader and its buffers are gone: what they
// held goes back to the system before the symboliser reads the files.
void name_frames(const std::vector<history::module> &modules, gathered *g) {
    malloc_trim(0);
    g->addresses = g->table->addresses();
    g->names = symbolise(g->addresses, modules, &g->warning);
    if (!g->warning.empty())
        std::cerr << "map-view: " << g->warning << "\n";
    warn_of_changed_files(g->names);
}

} // namespace

int gather(const gather_request &request, gathered *g) {
    gather_request q = request;
    uint64_t pinned_at = q.pinned_at;
    history_input input(q.path);
    if (q.pinned && !q.has_pinned_at) {
        // Input that cannot be read twice is kept by the first pass for the second.
        if (!q.input)
            q.input = &input;
        if (int status = read_mapping(q.path, q.input, &g->mapping))
            return status;
        pinned_at = g->mapping.peak_mapped_record;
    }
    std::vector<history::module> modules;
    if (int status = read_records(q, pinned_at, g, &modules))
        return status;
    name_frames(modules, g);
    if (q.leaks)
        apply_suppressions(*q.leaks, g);
    g->table->finish();
    return 0;
}

call_tree tree_of(const gathered &g, direction dir) {
    return build_tree(*g.table, g.addresses, g.names, dir);
}

call_tree shown_tree_of(const gathered &g, direction dir, const tree_view &view) {
    return build_shown_tree(*g.table, g.addresses, g.names, dir, view);
}

void named_stack(const gathered &g, uint32_t s, std::vector<frame> *out) {
    out->clear();
    const auto &stacks = g.table->stacks();
    for (uint32_t at = s; at != stack_table::root; at = stacks[at].parent)
        for (auto &[f, line] : frames_of(g.names[address_index(g, stacks[at].address)]))
            out->push_back(std::move(f));
}

} // namespace map_view::calls
