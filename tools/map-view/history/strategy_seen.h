// The strategies a history's records read from ALLOCATOR_ALGORITHM, told as
// the tools show them: a value that names no strategy reuses nothing, and
// the value asked for is shown beside that.
#ifndef MAP_VIEW_STRATEGY_SEEN_H
#define MAP_VIEW_STRATEGY_SEEN_H

#include <string>
#include <vector>

#include "history.h"

namespace map_view::history {

struct strategy_seen {
    // Each distinct strategy in the order first read, with the value asked
    // for, quoted, when the record gives it (with none only).
    std::vector<std::pair<strategy, std::string>> read;
};

// Notes the strategy of a record that reads one (how=); others change nothing.
void note_strategy(const record &r, strategy_seen *seen);

// "first_fit"; "none (asked \"bestfit\": no such strategy, so no reuse)";
// several parted by ", "; "-" when no record read one.
std::string strategy_text(const strategy_seen &seen);

} // namespace map_view::history

#endif
