// The figures of map-view simulate, as a table in text, as JSON, and as an
// SVG chart of the bytes mapped over the run under every strategy.
#ifndef MAP_VIEW_SIMULATE_REPORT_H
#define MAP_VIEW_SIMULATE_REPORT_H

#include <string>
#include <vector>

#include "history.h"
#include "simulate.h"

namespace map_view::history {

// "first_fit", or "mixed" when the history's records read several.
std::string recorded_strategies(const history_facts &h);

std::string simulation_table(const history_facts &h, const std::vector<simulation_outcome> &runs);
std::string simulation_json(const history_facts &h, const std::vector<simulation_outcome> &runs);
std::string simulation_chart(const history_facts &h, const std::vector<simulation_outcome> &runs);

} // namespace map_view::history

#endif
