// Requests by size, in powers of two, by count and by bytes asked for: for
// a whole history, or for the stacks through frames a pattern names.
#ifndef MAP_VIEW_SIZES_H
#define MAP_VIEW_SIZES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gather.h"

namespace map_view::calls {

struct size_histogram {
    std::vector<size_count> buckets; // by size_bucket

    void add(unsigned bucket, const size_count &c);
    size_histogram &operator+=(const size_histogram &o);
};

// The requests of every stack with a frame whose function (or text) the
// pattern matches (suppressions.h's patterns), or of every stack when the
// pattern is empty. Needs the sizes gathered.
size_histogram sizes_of_frames(const gathered &g, const std::string &pattern);

// A line per bucket from the smallest to the largest used, with a bar.
void print_sizes(const size_histogram &h, const std::string &pattern);
nlohmann::json sizes_json(const size_histogram &h);

} // namespace map_view::calls

#endif
