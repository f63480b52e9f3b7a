// The histories of one run read as a whole: what each process's history
// holds in short, and the tree the run's processes make, parents and the
// children they forked, each process's images in the order exec replaced
// them. list, record and every command that picks one process of a run
// read them this way.
#ifndef MAP_VIEW_RUN_TREE_H
#define MAP_VIEW_RUN_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "history.h"
#include "output.h"
#include "run_choice.h"
#include "strategy_seen.h"

namespace map_view {

// A history read through.
struct history_summary {
    std::string file;
    history::header head;
    bool snapshot = false;
    uint64_t records = 0;
    uint64_t span_ns = 0;     // the last record's time since the start
    uint64_t peak_in_use = 0; // the most bytes in use (headers included) after any record
    uint64_t asked = 0;       // the bytes its placements asked for, all told
    history::strategy_seen strategies;
    // "exit": its exit record came last; "exec": a later image of the same
    // process is listed (with no exit record in between); "cut": the file
    // ends inside a line; "open": it ends at a line boundary with no exit
    // record (still being written, killed, or left by _exit).
    std::string ended;
    unsigned image = 0; // the file name's .2, .3 suffix; 1 without one
    // In the tree, by index: the processes this image forked, and the image
    // that replaced it.
    std::vector<size_t> forks;
    long replaced_by = -1;
    bool has_parent = false; // forked by a listed image, or the exec of one
};

// Reads the history through and replays it for the peak of the bytes in
// use; a cut last line is warned of when `warn_cut` is set. The exit status
// on failure, its line written (1 not a history or one that does not
// replay, 2 I/O).
int summarize_history(const std::string &path, bool warn_cut, history_summary *s);
// The same from a reader open already (its file at `path`), which it reads
// to its end.
int summarize_history(history::history_reader &reader, const std::string &path, bool warn_cut,
                      history_summary *s);

// Links the images of each process and the processes their parents forked.
void link_images(std::vector<history_summary> *all);

// The processes no listed image forked, in the order they started.
std::vector<size_t> tree_roots(const std::vector<history_summary> &all);

// The run's main process (main_member), as an index in `all`, which is not
// empty.
size_t main_image(const std::vector<history_summary> &all);

// A process: its images one under the other, each followed by the processes
// it forked, indented two spaces a level from `depth`.
void write_tree_text(output &out, const std::vector<history_summary> &all, size_t first,
                     size_t depth);

// Seconds with six decimals: "1.250000".
std::string seconds(uint64_t ns);

} // namespace map_view

#endif
