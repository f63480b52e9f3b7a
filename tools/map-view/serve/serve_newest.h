// A history sent whole, sent again as it grows: a page that follows the
// newest record holds the body it was sent last, and asks for what that
// body lacks. Each section of the page's data only grows at its end as
// records are added (regions, blocks, records, stacks in the order they are
// first met), so the new body is sent as, per section, the bytes past the
// ones it shares with the body the page holds, and the strings past the
// ones it holds. The page puts the two together and checks the whole as
// it checks any body.
#ifndef MAP_VIEW_SERVE_NEWEST_H
#define MAP_VIEW_SERVE_NEWEST_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "page_data.h"

namespace map_view::serve {

// A body as sent: the records it holds, its check, its sections (in the
// order of page_sections) and its strings.
struct sent_body {
    uint64_t records = 0;
    uint32_t check = 0;
    std::vector<std::string> sections;
    std::vector<std::string> strings;
};

// The last few bodies sent of a history sent whole, one of which a page
// that asks for what is new holds.
struct sent_bodies {
    std::mutex lock;
    std::deque<std::shared_ptr<const sent_body>> kept;
};

// The body sent of `records` records with `check`, or null when it is not
// kept (never sent, or of a file since written anew).
std::shared_ptr<const sent_body> find_sent(sent_bodies *sent, uint64_t records, uint32_t check);

// Keeps `data`'s body, of `records` records, as sent; the oldest kept goes.
void keep_sent(sent_bodies *sent, const page_data &data, uint64_t records);

// `data`'s body as what it adds to `base`: the description with the strings
// as runs of `base`'s ([first, count]) among new texts and, in "delta",
// `base`'s check and the bytes of each section it shares ("keep"); a
// newline; and each section's bytes past those, in order.
std::string body_after(const page_data &data, const sent_body &base);

} // namespace map_view::serve

#endif
