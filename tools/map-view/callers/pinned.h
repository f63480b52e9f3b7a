// Pinned memory: the bytes of a mapped region that no block uses (free
// blocks, free tails, the page-rounded end) stay mapped as long as one block
// of the region is in use, since a region goes back to the kernel only when
// all its blocks are free. Each region's unused bytes are charged to its
// blocks in use, evenly: each of them alone would keep the whole region
// mapped, so none is more to blame than another; the bytes that do not
// divide go one each to the first blocks in address order, so that the
// charges add up to the bytes mapped less the bytes in use.
#ifndef MAP_VIEW_PINNED_H
#define MAP_VIEW_PINNED_H

#include <cstdint>
#include <functional>
#include <string>

#include "call_tree.h"
#include "progress.h"
#include "replay.h"

namespace map_view::calls {

// What the list did over a whole history, as the replayed list counts it
// (headers included, as `map-view list` does).
struct mapping_facts {
    uint64_t peak_mapped = 0, peak_mapped_record = 0, peak_mapped_ns = 0;
    uint64_t peak_in_use = 0, peak_in_use_record = 0, peak_in_use_ns = 0;
    uint64_t regions_mapped = 0, regions_unmapped = 0;
    uint64_t mapped_at_end = 0, in_use_at_end = 0;
    uint64_t records = 0;
};

// Replays the history at `path` (or `text`, standard input read already);
// the exit status on failure, with its line written.
int read_mapping(const std::string &path, history_input *input, mapping_facts *out);

// Charges the unused bytes of every region of `list` to its blocks in use:
// `charge` is called with each block's user pointer and its share, or with
// 0 for a region that no block in use holds (the kernel refused to unmap it).
void charge_pinned(const history::replay_state &list,
                   const std::function<void(uint64_t ptr, uint64_t bytes)> &charge);
// The same, charged to the stacks of the table's live blocks.
void charge_pinned(const history::replay_state &list, stack_table *table);

// The first record after which the bytes mapped were highest, from the
// records' map= and unmap= effects and the regions the history starts with.
uint64_t peak_mapped_record(const history::snapshot &start,
                            const std::vector<history::record> &records);

} // namespace map_view::calls

#endif
