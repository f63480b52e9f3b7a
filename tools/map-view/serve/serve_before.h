// What a stretch of a large history inherits from the records before it, for
// the page's flame graph and a block's life: who holds each block the stretch
// starts with, the bytes asked for per stack up to it, and the blocks still
// held at the last record read (counted from the records that placed them).
// Sent in the stretch's description as "before":
//
//   stacks  the page's node of each stack named below (k), in the stretch's
//           callers' tree
//   held    per block held: its slot among the stretch's, k, the bytes it
//           was asked for with, the record that placed it
//   resized per resize in place of a block held: its slot, its record, k
//   asked   per stack: k, bytes, blocks asked for up to the stretch
//   leaks   {at: the last record read, before: per stack k, bytes, blocks
//           still held at `at` and placed before the stretch, within: per
//           block placed in the stretch still held at `at`, its record in
//           the stretch (1-based) and bytes}
#ifndef MAP_VIEW_SERVE_BEFORE_H
#define MAP_VIEW_SERVE_BEFORE_H

#include <cstdint>
#include <string>

#include "page_data.h"
#include "serve_index.h"

namespace map_view::serve {

// The holdings after record `at`: the nearest kept before it, with the
// records between applied; false with the message.
bool holdings_at(const history_index &index, uint64_t at, holdings *out, std::string *error);

// The stacks the page needs added to `data` (built, its frames not yet
// named); after name_frames, before_fields writes the description's field.
struct stretch_before {
    holdings at_first;
    uint64_t first = 0, count = 0;
    // Held at the last record read (`read`), placed by the stretch's last
    // record at the latest.
    std::vector<hold> still_held;
    uint64_t read = 0;
    std::vector<uint32_t> ids; // the stacks named, k -> the store's id
};
void add_before_stacks(const history_index &index, stretch_before *before, page_data *data);
std::string before_fields(const stretch_before &before, const history::snapshot &start,
                          const page_data &data);

} // namespace map_view::serve

#endif
