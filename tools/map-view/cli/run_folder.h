// The files a command line names when it names a run: files one by one, a
// glob of a run's files, or the run's folder; and --pid, which picks one
// process of them.
#ifndef MAP_VIEW_RUN_FOLDER_H
#define MAP_VIEW_RUN_FOLDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace map_view {

// Whether the path names a folder.
bool is_folder(const std::string &path);

// The files the arguments name: a file itself, a folder its files in name
// order (hidden ones left out). The exit status, 2 with its line written
// for a folder that cannot be read, else 0.
int run_files_named(const std::vector<std::string> &arguments, std::vector<std::string> *files);

// Parses "--pid N" at argv[*i] (advancing *i past the number); 1 when it
// is one, 0 when argv[*i] is not --pid, 2 after a usage error is written
// (naming the command, when there is one).
int pid_option(const char *command, int argc, char **argv, int *i, uint64_t *pid);

} // namespace map_view

#endif
