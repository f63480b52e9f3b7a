// The files of a run named on a command line: histories given one by one,
// by a glob of a run's files, or by the run's folder. A command that reads
// one process picks the run's main one from them.
#ifndef MAP_VIEW_RUN_FILES_H
#define MAP_VIEW_RUN_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace map_view {

// Whether the path names a folder.
bool is_folder(const std::string &path);

// The files the arguments name: a file itself, a folder its files in name
// order. The exit status, 2 with its line written for a folder that cannot
// be read, else 0.
int run_files_named(const std::vector<std::string> &arguments, std::vector<std::string> *files);

// The histories the arguments name: a file stands for itself when it is the
// only one; several files, or a folder, stand for those of them that are
// histories (a run's maps and trace lines are left out), a folder's in name
// order. The exit status on failure, its line written (2 a folder that cannot
// be read or holds none), else 0.
int histories_named(const char *command, const std::vector<std::string> &arguments,
                    std::vector<std::string> *histories);

// Parses "--pid N" at argv[*i] (advancing *i past the number); 1 when it
// is one, 0 when argv[*i] is not --pid, 2 after a usage error is written
// (naming the command, when there is one).
int pid_option(const char *command, int argc, char **argv, int *i, uint64_t *pid);

// The history a one-process command reads. One history alone is itself
// (unless --pid names another process). Of several, the run's main process
// (main_image); with a pid (non-zero), the main one of that process's
// images. Says on standard error which one it chose, of how many, and why. The exit status on
// failure, its line written, else -1 with *chosen set.
int main_history(const char *command, const std::vector<std::string> &arguments, uint64_t pid,
                 std::string *chosen);

} // namespace map_view

#endif
