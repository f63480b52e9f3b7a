// The histories of a run named on a command line, and the one a command
// that reads one process reads of them: the run's main process, or the
// process --pid names.
#ifndef MAP_VIEW_RUN_CHOICE_H
#define MAP_VIEW_RUN_CHOICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "history.h"

namespace map_view {

// Whether the file starts as a history does (plain or compressed); standard
// input is not looked at.
bool looks_like_history(const std::string &path);

// The histories the arguments name: a file stands for itself when it is the
// only one; several files, or a folder, stand for those of them that are
// histories (a run's maps and trace lines are left out), a folder's in name
// order. The exit status on failure, its line written (2 a folder that cannot
// be read or holds none), else 0.
int histories_named(const char *command, const std::vector<std::string> &arguments,
                    std::vector<std::string> *histories);

// What choosing a run's main process weighs of a history.
struct run_member {
    std::string file;
    history::header head;
    uint64_t records = 0;
    uint64_t asked = 0; // the bytes its placements asked for, all told
};

// Reads the history through for its member's figures; false with its line
// written when it cannot be read.
bool read_member(const std::string &path, run_member *m);

// The run's main process: the image that asked for the most bytes all
// told, then the one with the most records, then the one started last (of
// two runs of one program into one folder or glob, the newer).
// Under pyenv or a shell script that is the interpreter or the program
// run, not the shells that led to it, whose many small records can
// outnumber an interpreter's that serves small objects from arenas of its
// own; of a g++ build, the compiler proper rather than the linker, whose
// few large buffers give it the higher peak. The index in `all`, which is
// not empty.
size_t main_member(const std::vector<run_member> &all);

// The history a one-process command reads. One history alone is itself
// (unless --pid names another process). Of several, the run's main process;
// with a pid (non-zero), the main one of that process's images. Says on
// standard error which one it chose, of how many, and why. The exit status
// on failure, its line written, else -1 with *chosen set.
int main_history(const char *command, const std::vector<std::string> &arguments, uint64_t pid,
                 std::string *chosen);

// Reads the arguments of a command that reads one history: the histories
// named (one, several, a run's folder: the main process is chosen of them)
// and --pid, and, when `flag` is given, that one option (setting
// *flag_set). Returns -1 with *path set, or the status the command ends
// with: 0 after --help, 2 after a usage error.
int history_arguments(const char *command, int argc, char **argv, std::string *path,
                      const char *flag = nullptr, bool *flag_set = nullptr);

} // namespace map_view

#endif
