// The page's data for a served history: the records around a step, encoded
// as map-view timeline encodes a whole history (page_data.h), from the list
// as it stood before the first of them. A small history is sent whole, so
// the served page holds what the timeline's does; a larger one in stretches,
// each asked for when the page steps out of the one it holds.
#ifndef MAP_VIEW_SERVE_WINDOW_H
#define MAP_VIEW_SERVE_WINDOW_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "serve_index.h"
#include "serve_newest.h"
#include "symbolise.h"

namespace map_view::serve {

struct window_limits {
    uint64_t whole = 500000;  // records up to which the history is sent whole
    uint64_t stretch = 4096;  // records of a stretch of a larger one
};

// The records a stretch around record `at` holds: after `first`, `count` of
// them, of a history of `total` read so far.
struct window_span {
    uint64_t first = 0, count = 0;
};
window_span window_around(uint64_t at, uint64_t total, const window_limits &limits);

// Names of return addresses, kept from one request to the next: the
// symboliser runs for the addresses not named before.
struct name_cache {
    std::mutex lock;
    std::unordered_map<uint64_t, frame_name> names;
};

// The page's data for the stretch around `at`, as page_body writes it; false
// with the message when the history does not read or replay there.
bool window_body(const history_index &index, uint64_t at, const window_limits &limits,
                 name_cache *names, std::string *out, std::string *error);

// The body a page holds, of which it asks for what is new.
struct held_body {
    bool held = false;
    uint64_t records = 0;
    uint32_t check = 0;
};

// As window_body; a history sent whole is kept in `sent`, and sent as what
// it adds to the body the page holds when that one is kept there. What the
// body was made from goes into *leftovers when given, to be let go of once
// the body is sent: the list and the stretch take milliseconds to free.
bool window_body(const history_index &index, uint64_t at, const window_limits &limits,
                 name_cache *names, const held_body &held, sent_bodies *sent, std::string *out,
                 std::string *error, std::shared_ptr<const void> *leftovers = nullptr);

} // namespace map_view::serve

#endif
