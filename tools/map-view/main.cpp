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
    "       map-view serve HISTORY [--port P] [--follow]\n"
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
    "map-view replay HISTORY [--at N]\n"
    "  Rebuilds the list from a history ALLOCATOR_HISTORY wrote and prints it as\n"
    "  print_memory would after record N (default: the last; 0: the list the\n"
    "  history starts from).\n"
    "\n"
    "map-view check HISTORY\n"
    "  Replays every record and checks it against the allocator's rules: the\n"
    "  block the recorded strategy must choose, splits, regions mapped and\n"
    "  unmapped, real sizes, ids. Prints the first record that breaks one, with\n"
    "  the blocks around it, or a one-line summary when all hold.\n"
    "\n"
    "map-view callers HISTORY [--json]\n"
    "  For every call site of a history: its allocations, the bytes they asked\n"
    "  for, the peak of its live bytes with the record and time it was first\n"
    "  reached, and its bytes still live at the end; the most bytes asked for\n"
    "  first. A call site is the first caller frame outside the C and C++\n"
    "  runtimes and the loader (operator new or strdup count for their caller)\n"
    "  and there the first inlined call outside the system headers. A block\n"
    "  belongs to the site that placed it, through reallocs in place; blocks a\n"
    "  child of fork inherited belong to none. Sites are named by running\n"
    "  llvm-symbolizer on the files the history's module lines name: function\n"
    "  and file:line, or function+offset without debug information, or\n"
    "  module+offset without symbols or when the file's build id is not the\n"
    "  history's. MAP_VIEW_SYMBOLIZER names another llvm-symbolizer, or\n"
    "  \"none\" for offsets only. With --json, the sites and their frames as JSON.\n"
    "\n"
    "map-view timeline HISTORY\n"
    "  Replays the history and writes one self-contained HTML page on standard\n"
    "  output that steps through it: the map after each record, drawn as the\n"
    "  SVG picture draws a map, with the blocks the record touched and a region\n"
    "  it mapped or unmapped marked; the record in words (the strategy's search,\n"
    "  the block chosen and its free tail, a split, whether a release gave a\n"
    "  region back to the kernel); a slider, buttons and keys (arrows, Shift\n"
    "  and arrows for 100, Home, End, a record number typed and Enter) over\n"
    "  the whole history, and a chart of the bytes in use and mapped over the\n"
    "  run that jumps where it is clicked. A click on a block shows its life:\n"
    "  the records that allocated, resized and released it, with the callers'\n"
    "  frames named as callers names them. A child of fork starts from its\n"
    "  snapshot. A history that does not replay gives no page.\n"
    "\n"
    "map-view serve HISTORY [--port P] [--follow]\n"
    "  Serves a timeline of a history of any size to a browser, on 127.0.0.1\n"
    "  at port P (default: a free port; the address is printed on standard\n"
    "  error). The history is read once, keeping the list every so many\n"
    "  records and the bytes in use and mapped over the run; the page opens at\n"
    "  once and shows how far the reading is. It draws the chart at the width\n"
    "  it shows, the map after the record chosen (rebuilt from the nearest\n"
    "  list kept, re-reading the records after it from the file) and the\n"
    "  records around it; a slider, keys and a click on the chart step\n"
    "  through it. With --follow, the file is read on as it grows (the history\n"
    "  of a program still running), and the page's follow switch keeps it on\n"
    "  the newest record. Requests whose Host is not 127.0.0.1:P, localhost:P\n"
    "  or [::1]:P are refused. Runs until interrupted.\n"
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
    {"serve", run_serve},
};

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        for (const command &c : commands)
            if (strcmp(argv[1], c.name) == 0)
                return c.run(argc - 2, argv + 2);
    return run_draw(argc - 1, argv + 1);
}
