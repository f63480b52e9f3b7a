// Text for a person at a terminal: byte figures in one unit style, and long
// names cut to fit the width of a line.
#ifndef MAP_VIEW_TERMINAL_H
#define MAP_VIEW_TERMINAL_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace map_view {

// Bytes as the views that people read write them: "512 B", "7.7 KiB",
// "64.4 MiB", "1.2 GiB" (powers of 1024, one decimal beyond bytes).
std::string bytes_text(uint64_t bytes);

// A signed change of bytes in the same style, with its sign: "+5.9 MiB",
// "-80 B", "0 B".
std::string bytes_change_text(int64_t change);

// True when `stream` writes to a terminal.
bool on_terminal(FILE *stream);

// The columns a line written to `stream` may take: the terminal's width when
// it is one, else the COLUMNS variable when it holds a number; 0 for no limit.
size_t line_width(FILE *stream);

// `text` cut to `width` characters by taking out its middle, where a long C++
// name holds its template arguments, and putting "..." there; `text` itself
// when it fits or `width` is 0. The result is never narrower than 16.
std::string cut_middle(const std::string &text, size_t width);

} // namespace map_view

#endif
