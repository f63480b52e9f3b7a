/*
 * Works out how many bytes a history keeps mapped and who holds the unused ones. One pass replays
 * the records through a replay_state and notes when mapped and in-use bytes peaked; another
 * function finds the mapped peak from the records' effects alone. The charging functions take a
 * list already standing at the wanted step and split each region's unused bytes among its blocks
 * in use. They only read the list, so the caller must stop the replay at that step first.
 */
#include "pinned.h"

#include <cstdio>
#include <vector>

#include "progress.h"

namespace map_view::calls {

namespace {

// The allocator's block header: a block's user pointer is this far in.
constexpr uint64_t header_bytes = 80;

// Strict comparisons keep the earliest record when a peak is reached again. The two peaks are
// tracked apart, since they can fall on different records.
void note_peaks(const history::replay_state &list, uint64_t record, uint64_t ns,
                mapping_facts *out) {
    if (list.mapped() > out->peak_mapped) {
        out->peak_mapped = list.mapped();
        out->peak_mapped_record = record;
        out->peak_mapped_ns = ns;
    }
    if (list.in_use() > out->peak_in_use) {
        out->peak_in_use = list.in_use();
        out->peak_in_use_record = record;
        out->peak_in_use_ns = ns;
    }
}

} // namespace

int read_mapping(const std::string &path, history_input *input, mapping_facts *out) {
    history::history_reader reader;
    reader.expand_frames(false);
    if (int status = open_history(path, &reader, input))
        return status;
    // The list must start from the history's own page size and snapshot before a record is
    // applied.
    history::replay_state list(reader.head().page_size);
    std::string error;
    if (!list.reset(reader.start(), &error)) {
        fprintf(stderr, "map-view: %s: snapshot: %s\n", reader.name().c_str(), error.c_str());
        return 1;
    }
    *out = {};
    // The starting state counts as record 0, so a history that never grows past it reports its
    // peak there.
    note_peaks(list, 0, 0, out);
    history::step step;
    {
        progress shown("mapping " + reader.name());
        while (const history::record *r = reader.next()) {
            if (!list.apply(*r, &step, &error)) {
                // Ends the progress display before the error line is written.
                shown.done();
                fprintf(stderr, "map-view: %s: record %llu (line %zu): %s\n",
                        reader.name().c_str(), static_cast<unsigned long long>(r->seq), r->line,
                        error.c_str());
                return 1;
            }
            out->regions_mapped += step.mapped;
            out->regions_unmapped += step.unmapped;
            note_peaks(list, r->seq, r->ns, out);
            shown.step(reader);
        }
    }
    if (int status = finish_reading(reader, false))
        return status;
    out->mapped_at_end = list.mapped();
    out->in_use_at_end = list.in_use();
    out->records = reader.records();
    return 0;
}

void charge_pinned(const history::replay_state &list, stack_table *table) {
    charge_pinned(list, [table](uint64_t ptr, uint64_t bytes) { table->charge_pinned(ptr, bytes); });
}

// All effects of a record are summed before the comparison, so a map and unmap in one record count
// as their net. With 8192 bytes at the start, a record 1 mapping 4096 gives 12288 and returns 1; a
// later return to 12288 changes nothing. 0 means the start was never exceeded.
uint64_t peak_mapped_record(const history::snapshot &start,
                            const std::vector<history::record> &records) {
    uint64_t mapped = 0, peak = 0, at = 0;
    for (const history::snapshot_region &r : start.regions)
        mapped += r.length;
    peak = mapped;
    for (const history::record &r : records) {
        for (const history::effect &e : r.effects) {
            if (e.kind == history::effect_kind::map)
                mapped += e.length;
            else if (e.kind == history::effect_kind::unmap)
                mapped -= e.length;
        }
        if (mapped > peak) {
            peak = mapped;
            at = r.seq;
        }
    }
    return at;
}

void charge_pinned(const history::replay_state &list,
                   const std::function<void(uint64_t ptr, uint64_t bytes)> &charge) {
    std::vector<history::block_state> blocks = list.blocks();
    std::vector<history::region_state> regions = list.regions();
    // Blocks come in list order, region by region, as the regions do.
    size_t b = 0;
    std::vector<uint64_t> users;
    for (const history::region_state &region : regions) {
        uint64_t used = 0;
        users.clear();
        // The cursor b runs on across regions and also steps over free blocks, so the next region
        // begins at its own first block. This depends on both lists sharing one order.
        for (; b < blocks.size() && blocks[b].region_base == region.base; ++b)
            if (blocks[b].in_use()) {
                used += blocks[b].usage;
                users.push_back(blocks[b].header + header_bytes);
            }
        // Unsigned, so it relies on the usages in a region adding up to no more than its length.
        uint64_t unused = region.length - used;
        if (users.empty()) {
            // A region the kernel refused to unmap: nobody holds it.
            charge(0, unused);
            continue;
        }
        // With 1096 unused bytes and 3 users, share is 365 and rest is 1, so the charges are 366,
        // 365 and 365.
        uint64_t share = unused / users.size(), rest = unused % users.size();
        for (size_t i = 0; i < users.size(); ++i)
            charge(users[i], share + (i < rest));
    }
}

} // namespace map_view::calls
