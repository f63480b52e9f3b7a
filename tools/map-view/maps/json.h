// The parsed map and its summary as JSON, for other tools. Addresses are
// strings ("0x..."), since they do not all fit in a double; a label that is
// not valid UTF-8 has its bytes U+FFFD-replaced in "label" and given exactly
// in "label_bytes" (hexadecimal).
#ifndef MAP_VIEW_JSON_H
#define MAP_VIEW_JSON_H

#include "map.h"
#include "output.h"

namespace map_view {

void render_json(const memory_map &map, const map_summary &summary, output &out);

// The process that left a map, as one object: pid, ppid, program and ended,
// and, for a path that is not UTF-8, its bytes in "program_bytes".
void render_process_json(const process_info &p, output &out);

} // namespace map_view

#endif
