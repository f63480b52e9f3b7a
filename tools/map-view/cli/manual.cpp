// The manual, a page per command. A page is its usage lines and what the
// command does; --help prints one, and a usage error names the one to read.
#include <cstring>
#include <iostream>

#include "manual.h"

namespace map_view {

namespace {

// A row of the table below. Its members point to string literals, so a row owns nothing and stays
// valid for the whole run. Rows are filled by position and all four members have one type: two
// strings swapped, or a member moved here but not in the rows, still compile and print in the
// wrong place. A comma lost between two strings joins them and leaves text null, which must not be
// streamed.
struct manual_page {
    // Matched whole and with case by page_of, where the first row with the name wins, so names
    // must differ. It must not be null: strcmp and the tests of its first character read it
    // unchecked. Up to 9 characters leave a space before the summary in the overview.
    const char *command; // "" for drawing a map
    // Holds no newline: print_overview ends the line itself. It starts in the thirteenth column
    // there, so 68 characters fit a terminal of 80 columns.
    const char *summary; // a line for the overview
    // Begins with "usage: " and ends with a newline; further forms and continued lines carry their
    // own indent. It is also data: reads_histories looks in it for the word HISTORY to choose
    // whether the page gets whole_runs, so rewording a usage line can add or drop that part of the
    // help.
    const char *usage;
    // Lines carry their own newlines and two-space indent, as nothing is wrapped or indented on
    // printing. The last line must end in a newline too: what is printed after a text begins with
    // one, and the two together make the blank line between them.
    const char *text;
};

// Row order is what the reader sees: print_overview and command_names both go through it from the
// top. The row for drawing must stay first, as print_overview takes pages[0] for it without
// looking at its name. A new row appears in the overview, as a help page and in command_names with
// no other change here, but it only describes a command: nothing in it points to the run_ function
// that does the work.
const manual_page pages[] = {
    {"", "draw a memory map as an SVG picture, or as JSON",
     "usage: map-view [--json] [FILE]\n",
     "  Reads a memory map as print_memory writes it from FILE, or from standard\n"
     "  input when FILE is absent or \"-\", and writes an SVG picture of it (with\n"
     "  --json, the parsed map and its summary as JSON) on standard output.\n"
     "  Lines that are not map lines are skipped; when the input holds several\n"
     "  maps, all are checked and the last is drawn. Of several FILEs or a run's\n"
     "  folder, the map with the most blocks is drawn and named on standard\n"
     "  error; --pid P draws process P's.\n"},
    {"list", "a line for each map and history; --tree: a run as its processes",
     "usage: map-view list [--json] [--tree] [--total] FILE...\n",
     "  Writes a line for every map in each FILE (\"-\": standard input), its\n"
     "  fields parted by tabs: the file; the pid, parent's pid, program (quoted,\n"
     "  with \\xNN escapes) and end time of the process that left the map at\n"
     "  exit, or \"-\" for each when the map does not say; its regions, blocks,\n"
     "  bytes in use and bytes mapped. With --json, an array of one object per\n"
     "  map. A file that cannot be read as maps is reported and the others are\n"
     "  listed; the status is the worst file's.\n"
     "  A FILE that is a history gets a line of its own: the file, pid, parent's\n"
     "  pid, program, how it ended (exit: its exit record; exec: a later image of\n"
     "  the process is listed; cut: the file ends inside a line; open: no exit\n"
     "  record), records, start time, seconds from the start to the last record,\n"
     "  and the peak of the bytes in use. A folder stands for its histories.\n"
     "  With --total, a last line sums the histories' records and peaks (each\n"
     "  process's own), and one the maps' regions, blocks and bytes.\n"
     "  With --tree, the histories of a run as a tree: each process's images\n"
     "  in the order exec replaced them, each followed, indented, by the\n"
     "  processes it forked, and the strategy its\n"
     "  records read (a value of ALLOCATOR_ALGORITHM that names none is shown\n"
     "  as asked: it reuses nothing).\n"
     "  On a terminal, a heading row stands over the first line of each kind\n"
     "  and bytes are shown in B, KiB, MiB and GiB; elsewhere the lines stay\n"
     "  as programs read them, in bytes.\n"},
    {"replay", "the list as it stood after a record",
     "usage: map-view replay HISTORY [--at N]\n",
     "  Rebuilds the list from a history ALLOCATOR_HISTORY wrote and prints it as\n"
     "  print_memory would after record N (default: the last; 0: the list the\n"
     "  history starts from).\n"
     "  Histories of versions 1 to 6 are read, plain or zstd-compressed. One\n"
     "  that ends inside a line (still being written, or cut by a crash) is read\n"
     "  up to its last whole line, with a warning. A reading that takes more\n"
     "  than a second shows its progress on standard error when that is a\n"
     "  terminal.\n"},
    {"check", "every record held to the allocator's rules",
     "usage: map-view check HISTORY\n",
     "  Replays every record and checks it against the allocator's rules: the\n"
     "  block the recorded strategy must choose, splits, regions mapped and\n"
     "  unmapped, real sizes, ids. Prints the first record that breaks one, with\n"
     "  the blocks around it, or a one-line summary when all hold. With four\n"
     "  or more cores, stretches of the history are checked side by side (up\n"
     "  to eight at once); the report is the same. A history that stops inside\n"
     "  a line, or between a moving realloc and the release of the block it\n"
     "  moved out of (the process killed, still running, or ended by another\n"
     "  thread or a signal handler meanwhile), is checked as far as it goes,\n"
     "  with a warning; a thread that goes on without that release breaks a\n"
     "  rule.\n"},
    {"callers", "who allocated: call trees, call sites, two runs compared",
     "usage: map-view callers HISTORY [--bottom-up | --top-down] [--at N] [--since A]\n"
     "                        [--weight W] [--min-percent P] [--depth N] [--wide]\n"
     "                        [--pinned-at S] [--realloc-credit placer|resizer]\n"
     "                        [--suppressions FILE] [--default-suppressions]\n"
     "                        [--json | --folded | --speedscope FILE | --pprof FILE]\n"
     "       map-view callers --diff OLD NEW [--bottom-up | --top-down] [--at N]\n"
     "                        [--weight W] [--min-percent P] [--depth N] [--wide]\n"
     "                        [--json]\n"
     "       map-view callers --sites HISTORY [--json] [--wide]\n"
     "       map-view callers --all HISTORY... [--bottom-up | --top-down] [--weight W]\n"
     "                        [--min-percent P] [--depth N] [--wide] [--folded]\n",
     "  The call tree of what a history allocated, from its records' caller\n"
     "  frames (ALLOCATOR_HISTORY_FRAMES deep). --bottom-up (the default) starts\n"
     "  from the frame that called the allocator, so that a wrapper such as\n"
     "  xmalloc or operator new has its callers as its children; --top-down\n"
     "  starts from the outermost frame. A node is a function (with the lines\n"
     "  its stacks passed through), or a module and offset where nothing names\n"
     "  it; a frame's inlined calls are nodes of their own; the C and C++\n"
     "  runtimes stay in the tree. For each node and everything under it: its\n"
     "  allocations, the bytes they asked for, the bytes live after record N\n"
     "  (--at, default the last), its part of the peak (the bytes it held live\n"
     "  at the record where the bytes live in all peaked) and the bytes live at\n"
     "  the end: what the process never released when the history ends with its\n"
     "  exit record, otherwise what was live when the history stopped. With\n"
     "  --since A, also the bytes placed after record A and still live after\n"
     "  record N: what grew; the tree is then sorted by it. A block belongs to\n"
     "  the stack that placed it, through reallocs in place; blocks a child of\n"
     "  fork inherited belong to none.\n"
     "  --realloc-credit resizer gives a block resized in place to the stack\n"
     "  of the realloc, as a moved block is (its whole size, as heaptrack\n"
     "  credits it). The weight temporary counts blocks freed before the\n"
     "  thread that placed them placed another. The weight pinned is the\n"
     "  mapped memory no block uses after record S (--pinned-at, default the\n"
     "  peak of bytes mapped): a region goes back only when all its blocks\n"
     "  are free, so each region's unused bytes are charged evenly to its\n"
     "  blocks in use. --suppressions FILE (lines leak:PATTERN, * and ? as\n"
     "  wildcards, matched against every frame's function) and\n"
     "  --default-suppressions (the C, C++ and Python runtimes' blocks kept\n"
     "  for the whole run) leave stacks out of the bytes live at the end.\n"
     "  The text is indented, the largest by the weight first (--weight:\n"
     "  allocations, asked, live, peak, end, grown, temporary or pinned;\n"
     "  default asked); nodes under P % of the whole (--min-percent, default\n"
     "  1; 0 shows all) are summed in an \"other\" line. Bytes are shown in B, KiB, MiB and GiB.\n"
     "  --depth N shows N levels under the whole, each row still counting all\n"
     "  below it. Names longer than the line leaves room for lose their middle\n"
     "  to \"...\": the line is the terminal's width, or COLUMNS when output goes\n"
     "  elsewhere and it is set; --wide shows every name whole. --json gives the\n"
     "  same tree as JSON, in bytes.\n"
     "  --folded writes one line per stack, outermost frame first, frames\n"
     "  joined by ';', a space and the weight (as flamegraph.pl, inferno and\n"
     "  speedscope read it). --speedscope FILE writes speedscope's file format\n"
     "  with three profiles: bytes asked for, allocations, bytes live at N.\n"
     "  --pprof FILE writes pprof's profile.proto, gzipped, with the sample\n"
     "  types of Go's heap profiles: alloc_objects, alloc_space, inuse_objects\n"
     "  and inuse_space (live after N), and file:line for every frame.\n"
     "  --diff compares two histories of one program stack by stack, matched by\n"
     "  the names of their frames (addresses move between runs): for each node,\n"
     "  the weight in OLD and NEW and the change, the largest change first; a\n"
     "  warning when the two histories are of different programs.\n"
     "  --all totals the trees of every history named (a run's folder: all its\n"
     "  processes), frames matched by name; the peak is each process's part of\n"
     "  its own peak, summed.\n"
     "  --sites gives the flat list of call sites instead: for each, the first\n"
     "  caller frame outside the C and C++ runtimes and the loader and there the\n"
     "  first inlined call outside the system headers, its allocations, bytes\n"
     "  asked for, the peak of its live bytes with the record and time it was\n"
     "  first reached, and its bytes live at the end.\n"
     "  Frames are named by LLVM's symboliser (llvm-symbolizer's library, in\n"
     "  this process) from the files the history's module lines name: function\n"
     "  and file:line, or function without debug information, or module+offset\n"
     "  without symbols or when the file's build id is not the history's (a\n"
     "  warning names each such file: it was rebuilt since).\n"
     "  MAP_VIEW_SYMBOLIZER names an llvm-symbolizer program to run instead, or\n"
     "  \"none\" for offsets only. The heading names the strategy the records read.\n"},
    {"timeline", "one HTML page that steps through a history",
     "usage: map-view timeline HISTORY\n",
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
     "  frames named as callers names them. A flame graph of the callers\n"
     "  follows the step: the bytes live now, asked for so far, still live\n"
     "  at exit, or pinned at the peak of bytes mapped, by stack; a click on a\n"
     "  frame marks its blocks in the map, and\n"
     "  a click on a block outlines its stack. A child of fork starts from its\n"
     "  snapshot. A history that does not replay gives no page; one cut inside\n"
     "  a line is drawn to its last whole line, with a warning, as check does.\n"},
    {"simulate", "the same requests under every strategy",
     "usage: map-view simulate HISTORY [--strategy S,...] [--json] [--svg FILE] [--history OUT]\n",
     "  Serves the history's requests again, in record order as if by one thread,\n"
     "  under each strategy S (first_fit, best_fit, worst_fit, none, or recorded:\n"
     "  the one each record read; default the first four), by the rules check\n"
     "  holds, from the list the history starts with. Blocks are matched by the\n"
     "  user pointers the records give. Writes a column per strategy: the peaks\n"
     "  of bytes mapped and in use, with their records and times, and the one\n"
     "  over the other; bytes mapped and in use at the end; regions mapped and\n"
     "  unmapped; blocks a search visits, mean and worst; requests refused; the\n"
     "  simulation's time (with --json, the same as JSON). --svg FILE draws the\n"
     "  bytes mapped over the run under every strategy on one chart. --history\n"
     "  OUT writes the simulated run as a history, to OUT for one strategy and\n"
     "  to OUT.<strategy> for each of several. Regions go where the record\n"
     "  mapped one when that range is free, else above the history's addresses;\n"
     "  so under the strategy each record read, a history whose mappings had no\n"
     "  other threads' records between search and mapping comes out as it was.\n"
     "  A request that names no block in use is reported, with status 1.\n"},
    {"serve", "a history of any size served to a browser, followed live",
     "usage: map-view serve HISTORY [--port P] [--follow] [--whole N]\n",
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
     "  the newest record. A history of up to N records (--whole N, default\n"
     "  500000) is sent to the page whole, a larger one in stretches. Requests\n"
     "  whose Host is not 127.0.0.1:P, localhost:P or [::1]:P are refused.\n"
     "  Plain and compact histories are served; text compressed with zstd is\n"
     "  refused. Runs until interrupted, or until the reading finds the file is\n"
     "  not a history (its one line, status 1).\n"},
    {"dump", "a history's text, whatever its form",
     "usage: map-view dump HISTORY\n",
     "  Writes the history's text on standard output: a compact history (what\n"
     "  the allocator writes for a name ending in .zst) decoded into the text of\n"
     "  version 2 it was made from, a compressed one decompressed, a plain one as\n"
     "  it is. An empty file is no history: an error, status 1, as for check.\n"},
    {"pack", "a text history in the compact form",
     "usage: map-view pack HISTORY OUT\n",
     "  Writes a version 2 text history (plain or compressed) to the new file OUT\n"
     "  in the compact form, as the allocator records a name ending in .zst;\n"
     "  dump gives the text back byte for byte.\n"},
    {"summary", "one screen per history: peaks, leaks, temporaries, top sites",
     "usage: map-view summary HISTORY... [--json] [--sizes | --sizes-of PATTERN] [--top N]\n"
     "                        [--suppressions FILE] [--no-default-suppressions]\n",
     "  One screen per history, and the totals when several are given (a\n"
     "  run's folder or files: each of its histories): the\n"
     "  calls by kind and the bytes asked for; temporary allocations; the peak\n"
     "  of bytes in use (asked for, as callers counts them, and with headers,\n"
     "  as list does) and of bytes mapped, each with its record and time; the\n"
     "  memory pinned at the peak mapped; what is leaked at exit (callers'\n"
     "  figure less the suppressions, the defaults of callers\n"
     "  --default-suppressions unless turned off); the top N call sites (3)\n"
     "  at the peak, pinned, leaked and temporary; regions mapped and\n"
     "  unmapped; the strategies asked for and used. --sizes adds the requests\n"
     "  by size in powers of two, by count and by bytes; --sizes-of PATTERN\n"
     "  those of the stacks through a frame the pattern matches.\n"},
    {"record", "run a command under the allocator and record every process",
     "usage: map-view record [-o DIR] [--strategy S] [--scribble] [--frames N]\n"
     "                       [--] COMMAND [ARG...]\n",
     "  Runs COMMAND with the allocator's library preloaded (found as with-allocator\n"
     "  finds it) and records every process it runs into the new folder DIR\n"
     "  (default: the command's name and the time, in the current directory):\n"
     "  history.PID.zst, map.PID (the map at exit) and log.PID (the allocator's\n"
     "  trace lines, through ALLOCATOR_LOG). --strategy, --scribble and --frames\n"
     "  set ALLOCATOR_ALGORITHM, ALLOCATOR_SCRIBBLE and ALLOCATOR_HISTORY_FRAMES;\n"
     "  what the environment sets otherwise is kept. The command's input, output\n"
     "  and error are its own; afterwards standard error gets the folder, its\n"
     "  processes as a tree with records and peak bytes in use, and the commands\n"
     "  to type next. The status is the command's (128 + N for signal N; 127\n"
     "  not found, 126 not runnable), 125 when no run folder could be made.\n"
     "  Warns once when ALLOCATOR_ALGORITHM names no strategy.\n"},
};

// What every command that reads histories takes for HISTORY, and how it
// reads one.
const char whole_runs[] =
    "\nA HISTORY may also be several histories, a glob of a run's files or a run's\n"
    "folder: a command that reads one process reads the run's main one, the\n"
    "history that asked for the most bytes (then: the most records, the last\n"
    "started), and says which; --pid P reads process P's instead (of its\n"
    "images, the one that asked for the most).\n"
    "\n"
    "Every command that reads a history replays it as it goes, and refuses one\n"
    "with a record the list before it does not allow (a free of a block never\n"
    "handed out, a take of a block in use, ...) with replay's one line, naming\n"
    "the record and its line, and status 1; check reports such a record as\n"
    "breaking a rule.\n"
    "\n"
    "Input that cannot be read twice (standard input as \"-\", a pipe, a fifo) is\n"
    "read once: simulate and callers --sites, which read a history more than\n"
    "once, keep its bytes in memory for the readings after the first, check\n"
    "reports a broken rule without the list it would read again, and serve,\n"
    "which reads its file again at every step, refuses it in one line.\n"
    "\n"
    "A line of a map or a history is at most 1 MiB (1048576 bytes, its newline\n"
    "left out; the allocator's longest are some KiB): input with no newline\n"
    "within that is not a map, or not a history, and is refused at that line\n"
    "without reading on.\n";

// Ends all help output, after a page as after the overview. The leading newline makes the blank
// line before it, as the one in whole_runs does. The numbers are those commands.h gives for the
// run_ functions, and 2 is what usage_error returns, so a change of status has to be made in all
// these places.
const char exit_status[] =
    "\nExit status: 0 done, 1 the input is not valid (for check: a record breaks\n"
    "a rule), 2 usage or I/O error.\n";

// The commands whose HISTORY may be a run.
bool reads_histories(const manual_page &page) {
    // Goes by the usage lines, not the text, and by case: replay and pack name HISTORY there and
    // get whole_runs. list has FILE and record has COMMAND, so neither gets it, though both their
    // texts speak of histories. An option spelled --history does not match.
    return strstr(page.usage, "HISTORY") != nullptr;
}

// Finds a command's row, or null when no row has that name. The pointer leads into pages, so it
// may be kept and must not be freed. command must not be null, as strcmp reads it at once. "" is a
// name like the others here and gives the drawing row, not null.
const manual_page *page_of(const char *command) {
    // Taken by reference so that &p is the address of the row in the table; with a copy the caller
    // would get a pointer to a loop variable that is gone.
    for (const manual_page &p : pages)
        if (strcmp(p.command, command) == 0)
            return &p;
    // Reached by an unknown name, a shortened one or one in another case: "rep" and "Replay" both
    // end here, "replay" does not.
    return nullptr;
}

// map-view --help: every command's usage line and summary, then how to draw
// a map, which is what map-view does without a command.
void print_overview() {
    // Tied to the table's order, unlike the lookups by name: a row put before this one would have
    // its usage and text printed here as the way to draw a map.
    const manual_page &draw = pages[0];
    // draw.usage ends its own line, and the seven spaces are as wide as "usage: ", so the second
    // form's map-view stands right under the first's. The usage and text must both go out before
    // the list, whose heading supplies the blank line after them.
    std::cout << draw.usage << "       map-view COMMAND [ARGUMENTS]\n\n" << draw.text
              << "\nCommands (map-view COMMAND --help prints the command's manual):\n";
    // Goes over the drawing row too and leaves it out by its empty name: it has been printed in
    // full above and has no command to list.
    for (const manual_page &p : pages)
        if (*p.command) {
            // The line stays open after the name, since the padding is counted from the name's
            // length and the summary follows on the same line.
            std::cout << "  " << p.command;
            // Pads the name to 10 columns: list (4) gets six spaces and timeline (8) two, so both
            // summaries start in the same column. n starts at the name's length, so a name of 10
            // or more characters gets no space at all and runs into its summary; a command that
            // long needs a larger number here.
            for (size_t n = strlen(p.command); n < 10; ++n)
                std::cout << ' ';
            std::cout << p.summary << "\n";
        }
    // whole_runs goes out without the test print_help makes, because the overview stands for all
    // the commands, those that read histories among them.
    std::cout << whole_runs << exit_status;
}

} // namespace

// Prints help on standard output and returns the status to leave with. For "replay" that is the
// usage, a blank line, the text, whole_runs and exit_status; for "record" the same without
// whole_runs; for "" the overview. command must not be null, as page_of compares it without a
// test.
int print_help(const char *command) {
    const manual_page *page = page_of(command);
    // Two cases lead to the overview: no row at all, and the drawing row, whose name is empty. The
    // null test has to come first, as it keeps the second from reading through a null pointer. The
    // arrow binds before the star, so the second test reads the first character of the name, a
    // zero byte for "".
    if (!page || !*page->command)
        print_overview();
    else
        std::cout << page->usage << "\n"
                  << page->text << (reads_histories(*page) ? whole_runs : "") << exit_status;
    // 0 also when the overview stood in for a name the table lacks. The result does not tell the
    // two apart, so a caller that wants to refuse an unknown command must look at the name itself.
    return 0;
}

// Reports a mistake in the arguments and gives back the status for it. It does not exit: the
// caller has to stop and pass the value on. Both lines go to standard error, where they stay out
// of output sent to a file or a pipe. With "replay" and "no file" it writes "map-view: replay: no
// file" and then "see map-view replay --help".
int usage_error(const char *command, const std::string &message) {
    // The empty name means drawing a map, as in the table, and is left out, or the message would
    // start "map-view: : ". A name that is not empty is not looked up in pages but goes into the
    // hint as given, so it should be one print_help has a page for. Null is not allowed, as the
    // first character is read here.
    if (*command)
        std::cerr << "map-view: " << command << ": " << message << "\nsee map-view " << command
                  << " --help\n";
    else
        std::cerr << "map-view: " << message << "\nsee map-view --help\n";
    // The usage error of exit_status, the same in both cases, so a command can end with a return
    // of this call.
    return 2;
}

// Joins the commands' names in table order, as "list, replay, check" and so on to "summary,
// record", with no separator at the end. It is built from pages at each call, so a row added there
// is named here without a change.
std::string command_names() {
    // Being empty is what tells the loop that no name is in yet and no separator is due.
    std::string names;
    // The separator goes before a name, not after it: the first time it is "" and gives "list",
    // the next time ", " and gives "list, replay". The std::string around the name is needed for
    // the +, as two plain character pointers cannot be added. The drawing row is passed over,
    // having no name to type.
    for (const manual_page &p : pages)
        if (*p.command)
            names += (names.empty() ? "" : ", ") + std::string(p.command);
    return names;
}

} // namespace map_view
