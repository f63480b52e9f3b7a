// A history read with its list followed: every command that replays a
// history opens it here, so that a record the list does not allow (a free
// naming a block never handed out, a take of a block in use, ...) ends the
// reading with the same one line whichever command reads it:
//
//     map-view: h.txt: record 2 (line 9): free=0x300000: there is no block with this header
//
// and status 1, given by finish_reading as for any line that is not a
// history.
#ifndef MAP_VIEW_FOLLOW_LIST_H
#define MAP_VIEW_FOLLOW_LIST_H

#include <string>

#include "history.h"
#include "progress.h"
#include "replay.h"

namespace map_view {

// Opens the history at `path` (the next reading of `input` when given) and
// starts *list from its snapshot; from then on the reader
// applies each record to *list before handing it out, so that *list is the
// list after the record last handed out. The exit status on failure, with
// its one line on standard error (1 not a history or a snapshot that is not
// a list, 2 I/O), else 0.
int open_following(const std::string &path, history::history_reader *reader,
                   history::replay_state *list, history_input *input = nullptr);
// The same for a reader open already.
int follow_list(history::history_reader *reader, history::replay_state *list);

} // namespace map_view

#endif
