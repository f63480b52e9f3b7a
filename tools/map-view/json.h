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

} // namespace map_view

#endif
