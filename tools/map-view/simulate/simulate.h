// What if: the requests of a recorded history served again under another
// strategy, read as a stream: memory in proportion to the blocks live. The requests are taken in record order (allocations with their
// sizes and alignments, releases and resizes matched to the blocks they
// name, labels, reuse searches) and served by the allocator's rules, the
// ones map-view check holds a history to, from the list the history starts
// with. The run is measured (bytes mapped and in use, regions mapped and
// unmapped, blocks the list walks visit) and can be written out as a
// history of its own.
//
// Requests are served one after the other, as if by one thread. A block is
// named by the user pointer its record gives; the simulation keeps which
// simulated block each recorded block in use stands for. Regions are mapped
// where the record being served mapped one of the same length, when that
// range is free in the simulated address space, and otherwise in an area
// above every address of the history, growing and never reused. So, served
// under the strategy each record read, a history whose mappings had no other
// threads' records between search and mapping comes out record for record
// as it was recorded. A mapping that had some is served by the rule on the
// list as it stands at its record, which may take a block another thread
// freed meanwhile; from there on the two runs differ.
//
// A realloc that moves writes its release as a separate `free ... via=realloc`
// record, as the allocator does. When the recorded run moved too, that
// release stands where the history has it; when only the simulation moves,
// it follows the realloc at once; when only the recorded run moved, the
// recorded release has nothing to release and is left out.
#ifndef MAP_VIEW_SIMULATE_H
#define MAP_VIEW_SIMULATE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "history.h"
#include "strategy_seen.h"

namespace map_view::history {

// The strategy a simulation serves the requests under: one of the four, or
// the one each record read (`recorded`).
struct simulated_strategy {
    bool recorded = false;
    strategy how = strategy::first_fit;
    std::string name; // first_fit, best_fit, worst_fit, none or recorded
};

// Reads a strategy's name; false for one that is not known.
bool strategy_named(const std::string &name, simulated_strategy *out);

// What a first pass over the history learns for the simulations and their
// report, one record at a time.
struct history_facts {
    std::string name; // the file name used in messages
    header head;
    uint64_t records = 0;
    strategy_seen strategies;     // what the records with how= read
    uint64_t top = 0;             // the highest address a region mapped reaches
    bool named = false;
    std::string region_name;      // the name the first fresh region's block got

    void add(const record &r);
};

// What every simulation of one history shares.
struct simulation_setting {
    uint64_t fresh_area = 0;  // where regions with no recorded address go
    std::string region_name;  // the name a fresh region's block is given
    size_t chart_points = 0;  // stretches of records the chart is drawn from
    uint64_t records = 0;     // the history's records
};

simulation_setting setting_for(const history_facts &facts, const snapshot &start,
                               size_t chart_points);

// The figures of one simulated run. Records are numbered as in the history
// simulated (0: its start), times are its record times in nanoseconds.
struct simulation_outcome {
    simulated_strategy strategy;
    uint64_t peak_mapped = 0, peak_mapped_record = 0, peak_mapped_ns = 0;
    uint64_t peak_in_use = 0, peak_in_use_record = 0, peak_in_use_ns = 0;
    uint64_t mapped_at_end = 0, in_use_at_end = 0;
    uint64_t regions_mapped = 0, regions_unmapped = 0;
    uint64_t searches = 0, visited = 0, most_visited = 0;
    uint64_t refused = 0;         // allocations that returned null
    uint64_t records_written = 0; // records of the simulated history
    double seconds = 0;           // the simulation's own time
    // The largest bytes mapped, and in use, in each of chart_points
    // stretches of the history's records, in order.
    std::vector<uint64_t> mapped_chart, in_use_chart;

    double mean_visited() const { return searches ? double(visited) / double(searches) : 0; }
    // Peak bytes mapped over peak bytes in use.
    double fragmentation() const {
        return peak_in_use ? double(peak_mapped) / double(peak_in_use) : 0;
    }
};

class history_writer;

// Serves the requests of the history `reader` has opened (and not yet read
// a record of) under `how`, and writes the simulated history to `out` when
// given. False with the whole message ("h.txt: record 17 (line 25): free of
// 0x..., ...") when the history's requests cannot be matched to the blocks
// they name, or it cannot be read.
bool simulate(history_reader &reader, const simulated_strategy &how,
              const simulation_setting &setting, history_writer *out,
              simulation_outcome *outcome, std::string *error);

} // namespace map_view::history

#endif
