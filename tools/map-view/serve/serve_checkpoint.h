// A checkpoint of the replayed list, packed: what serve keeps every so many
// records. A block is its size, usage, id (from the one before it) and name,
// as variable-length numbers; where it starts follows from the blocks in
// front of it, since a region's blocks tile it. Some 8 bytes a block,
// against some 200 for a copy of the list's trees; then compressed (zstd at
// its fastest), since a long history keeps over a thousand of them, and
// their sizes and usages repeat.
#ifndef MAP_VIEW_SERVE_CHECKPOINT_H
#define MAP_VIEW_SERVE_CHECKPOINT_H

#include <string>

#include "replay.h"

namespace map_view::serve {

std::string pack_checkpoint(const history::replay_state &state);

// The list packed into `bytes`, into *state (a list of the same page size);
// false with the message when it does not unpack.
bool unpack_checkpoint(const std::string &bytes, history::replay_state *state,
                       std::string *error);

} // namespace map_view::serve

#endif
