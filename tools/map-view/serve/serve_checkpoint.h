// A checkpoint of the replayed list, packed: what serve keeps every so many
// records. A block is its size, usage, id (from the one before it) and name,
// as variable-length numbers; where it starts follows from the blocks in
// front of it, since a region's blocks tile it. Some 8 bytes a block,
// against some 200 for a copy of the list's trees.
//
// Then compressed (zstd at its fastest), alone or against the packed list
// of the checkpoint before it: a few thousand records change a few thousand
// blocks of a list of tens of thousands, so most of the bytes are as they
// were there, and a checkpoint made against the one before holds little
// more than what changed between them.
#ifndef MAP_VIEW_SERVE_CHECKPOINT_H
#define MAP_VIEW_SERVE_CHECKPOINT_H

#include <string>

#include "replay.h"

namespace map_view::serve {

std::string pack_list(const history::replay_state &state);

// The list packed into `list`, into *state (a list of the same page size);
// false with the message when it does not unpack.
bool unpack_list(const std::string &list, history::replay_state *state, std::string *error);

// A packed list compressed alone (`before` null), or against `before`, the
// packed list of the checkpoint before it, which it then needs to expand.
std::string compress_list(const std::string &list, const std::string *before);

// The packed list a checkpoint compressed, with the `before` it was
// compressed against; false with the message when it does not expand.
bool expand_list(const std::string &compressed, const std::string *before, std::string *list,
                 std::string *error);

} // namespace map_view::serve

#endif
