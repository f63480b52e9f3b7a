// map-view's manual, a page per command, and the messages that point to it.
#ifndef MAP_VIEW_MANUAL_H
#define MAP_VIEW_MANUAL_H

#include <string>

namespace map_view {

// Writes the manual of `command` on standard output ("" for drawing a map,
// whose page is the overview of every command); returns 0.
int print_help(const char *command);

// Writes "map-view: <command>: <message>" and, on a second line, where the
// command's manual is, to standard error; returns 2. `command` is "" for
// drawing a map.
int usage_error(const char *command, const std::string &message);

// The commands' names, parted by ", ", in the manual's order.
std::string command_names();

} // namespace map_view

#endif
