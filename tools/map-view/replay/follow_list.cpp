/*
 * Opens a history, sets a replayed list to its starting snapshot and gives the reader a function
 * that applies records to that list; a nonzero return means failure.
 */
#include "follow_list.h"

#include <cstdio>

#include "progress.h"

namespace map_view {

int open_following(const std::string &path, history::history_reader *reader,
                   history::replay_state *list, history_input *input) {
    if (int status = open_history(path, reader, input))
        return status;
    return follow_list(reader, list);
}

int follow_list(history::history_reader *reader, history::replay_state *list) {
    *list = history::replay_state(reader->head().page_size);
    std::string why;
    if (!list->reset(reader->start(), &why)) {
        fprintf(stderr, "map-view: %s: snapshot: %s\n", reader->name().c_str(), why.c_str());
        return 1;
    }
    // The function keeps the bare pointer, so the list must stay in place while the reader may
    // call it.
    reader->hold_records([list](const history::record &r, std::string *why) {
        return list->apply(r, nullptr, why);
    });
    return 0;
}

} // namespace map_view
