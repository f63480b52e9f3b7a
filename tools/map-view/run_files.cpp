/*
 * Turns the files and folders named on a command line into the histories a command works on.
 * run_files_named expands folders, histories_named keeps what looks like a history, and
 * main_history narrows that to one, using the pid that pid_option parsed. Errors are written to
 * stderr where they are found, so callers only pass the status on. Success is 0, except in
 * main_history, where 0 or more is an exit status and -1 means go on.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <dirent.h>
#include <sys/stat.h>

#include "commands.h"
#include "history.h"
#include "run_files.h"
#include "run_tree.h"

namespace map_view {

// A path that cannot be examined counts as a file, so a missing name is passed on and fails where
// it is opened. "-" is never a folder, even if a directory has that name.
bool is_folder(const std::string &path) {
    struct stat st;
    return path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The folder's files in name order, or false with its line written.
bool folder_files(const std::string &folder, std::vector<std::string> *files) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        std::cerr << "map-view: cannot read " << folder << ": " << strerror(errno) << "\n";
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    // back() needs a non-empty name; is_folder ensures it, since stat fails on an empty path.
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (const std::string &name : names)
        files->push_back(prefix + name);
    return true;
}

} // namespace

// Argument order is kept, with a folder's entries sorted in its place. Folders are opened one
// level deep: a subfolder is added as a plain path. On failure, files keeps what was added before.
int run_files_named(const std::vector<std::string> &arguments, std::vector<std::string> *files) {
    for (const std::string &argument : arguments) {
        if (!is_folder(argument))
            files->push_back(argument);
        else if (!folder_files(argument, files))
            return 2;
    }
    return 0;
}

int histories_named(const char *command, const std::vector<std::string> &arguments,
                    std::vector<std::string> *histories) {
    // A lone file is taken without looking at its content, so naming it explicitly gets past the
    // looks_like_history filter.
    if (arguments.size() == 1 && !is_folder(arguments[0])) {
        *histories = arguments;
        return 0;
    }
    for (const std::string &argument : arguments) {
        std::vector<std::string> files;
        if (int status = run_files_named({argument}, &files))
            return status;
        size_t before = histories->size();
        for (const std::string &file : files)
            if (looks_like_history(file))
                histories->push_back(file);
        // A folder without a history is an error even when other arguments supply some, while a
        // named file that is not one is dropped silently.
        if (histories->size() == before && is_folder(argument)) {
            std::cerr << "map-view: " << command << ": " << argument << " holds no history\n";
            return 2;
        }
    }
    if (histories->empty()) {
        std::cerr << "map-view: " << command << ": none of the files named is a history\n";
        return 2;
    }
    return 0;
}

// Returns 0 when argv[*i] is not --pid, 1 when the pid was stored, and 2 after writing an error.
// *i ends on the value, so the caller's loop increment steps past it.
int pid_option(const char *command, int argc, char **argv, int *i, uint64_t *pid) {
    if (strcmp(argv[*i], "--pid") != 0)
        return 0;
    const char *text = *i + 1 < argc ? argv[++*i] : "";
    char *end = nullptr;
    errno = 0;
    unsigned long long n = *text >= '0' && *text <= '9' ? strtoull(text, &end, 10) : 0;
    // Text that does not start with a digit leaves n at 0 and end null, so n must be tested before
    // *end. Pid 0 is refused too, which lets callers use 0 for no pid given.
    if (n == 0 || *end || errno) {
        usage_error((command ? std::string(command) + ": " : std::string()) +
                    "--pid needs a process id");
        return 2;
    }
    *pid = n;
    return 1;
}

int main_history(const char *command, const std::vector<std::string> &arguments, uint64_t pid,
                 std::string *chosen) {
    std::vector<std::string> files;
    if (int status = histories_named(command, arguments, &files))
        return status;
    if (files.size() == 1 && !pid) {
        *chosen = files[0];
        return -1;
    }
    std::vector<history_summary> all;
    for (const std::string &file : files) {
        history_summary c;
        // Files that cannot be summarized are passed over, so one bad file does not stop the
        // choice among the rest.
        if (summarize_history(file, false, &c) == 0 && (!pid || c.head.pid == pid))
            all.push_back(std::move(c));
    }
    if (all.empty()) {
        std::cerr << "map-view: " << command << ": ";
        if (pid)
            std::cerr << "no history of pid " << pid << " among the " << files.size()
                      << " named\n";
        else
            std::cerr << "none of the " << files.size() << " histories could be read\n";
        return pid ? 2 : 1;
    }
    const history_summary &c = all[main_image(all)];
    *chosen = c.file;
    // With a single file there was nothing to choose, so no line is written about the choice.
    if (all.size() == 1 && files.size() == 1)
        return -1;
    std::cerr << "map-view: " << command << ": " << c.file << " (pid " << c.head.pid << ' '
              << quoted_program(c.head.program) << ")";
    if (pid && all.size() == 1)
        std::cerr << "\n";
    else if (pid)
        std::cerr << ": the most bytes asked for of its " << all.size() << " images\n";
    else
        std::cerr << ": the most bytes asked for of " << all.size()
                  << " histories; --pid for another\n";
    return -1;
}

} // namespace map_view
