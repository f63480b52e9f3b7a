// How long a line of a map or a history may be. The longest the allocator
// writes are some KiB (a program's path in a header, a record carrying 256
// frames inline): input with no newline within line_limit bytes is
// something else, and its reading stops there at once, holding no more.
#ifndef MAP_VIEW_LINE_LIMIT_H
#define MAP_VIEW_LINE_LIMIT_H

#include <cstddef>
#include <string>

namespace map_view {

// The most bytes of a line, its newline left out.
constexpr size_t line_limit = size_t(1) << 20;

// What is said of such input: "not a <what>: a line runs past 1048576
// bytes with no newline".
std::string line_too_long(const char *what);

} // namespace map_view

#endif
