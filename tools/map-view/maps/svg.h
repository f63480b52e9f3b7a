// The picture of a map: a summary, a legend, a table per label, and every
// region as a band of rows with its blocks drawn at their addresses.
#ifndef MAP_VIEW_SVG_H
#define MAP_VIEW_SVG_H

#include "map.h"
#include "output.h"

namespace map_view {

void render_svg(const memory_map &map, const map_summary &summary, output &out);

} // namespace map_view

#endif
