// map-view: pictures of the allocator's memory maps, and the tools that read
// its histories. The first argument names the command; without one, map-view
// draws a map.
#include <cstring>
#include <iostream>

#include "commands.h"

using namespace map_view;

namespace map_view {

const char manual[] =
    "usage: map-view [--json] [FILE]\n"
    "       map-view list [--json] FILE...\n"
    "       map-view replay HISTORY [--at N]\n"
    "       map-view check HISTORY\n"
    "       map-view callers HISTORY [--json]\n"
    "       map-view timeline HISTORY\n"
    "\n"
    "map-view [--json] [FILE]\n"
    "  Reads a memory map as print_memory writes it from FILE, or from standard\n"
    "  input when FILE is absent or \"-\", and writes an SVG picture of it (with\n"
    "  --json, the parsed map and its summary as JSON) on standard output.\n"
    "  Lines that are not map lines are skipped; when the input holds several\n"
    "  maps, all are checked and the last is drawn.\n"
    "\n"
    "map-view list [--json] FILE...\n"
    "  Writes a line for every map in each FILE (\"-\": standard input), its\n"
    "  fields parted by tabs: the file; the pid, parent's pid, program (quoted,\n"
    "  with \\xNN escapes) and end time of the process that left the map at\n"
    "  exit, or \"-\" for each when the map does not say; its regions, blocks,\n"
    "  bytes in use and bytes mapped. With --json, an array of one object per\n"
    "  map. A file that cannot be read as maps is reported and the others are\n"
    "  listed; the status is the worst file's.\n"
    "\n"
    "Exit status: 0 done, 1 the input is not valid (for check: a record breaks\n"
    "a rule), 2 usage or I/O error.\n";

} // namespace map_view

namespace {

struct command {
    const char *name;
    int (*run)(int argc, char **argv);
};

const command commands[] = {
    {"list", run_list},
    {"replay", run_replay},
    {"check", run_check},
    {"callers", run_callers},
    {"timeline", run_timeline},
};

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        for (const command &c : commands)
            if (strcmp(argv[1], c.name) == 0)
                return c.run(argc - 2, argv + 2);
    return run_draw(argc - 1, argv + 1);
}
