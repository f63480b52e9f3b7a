// A block's life before the stretch a page holds: the record that placed a
// block held when the stretch begins, and each resize in place of it since,
// re-read from the file. What the page needs to say them as it says the
// records it holds: each record's call and arguments and the block's usage
// after it; their stacks came with the stretch.
//
//   GET /block?at=F&addr=H   H: the block's header, as 0x... hex
//   {"placed": R, "resized": [R, ...]}, each R
//   {"record", "call", "size", "count", "align", "ptr", "label", "usage"}
#ifndef MAP_VIEW_SERVE_BLOCK_H
#define MAP_VIEW_SERVE_BLOCK_H

#include <cstdint>
#include <string>

#include "serve_index.h"

namespace map_view::serve {

// False with the message when the block is not held after record `at`, or
// its records do not read again.
bool block_before_json(const history_index &index, uint64_t at, uint64_t header,
                       std::string *out, std::string *error);

} // namespace map_view::serve

#endif
