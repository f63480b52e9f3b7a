/*
 * Turns the paths of a command line into a flat list of files, opening folders one level deep, and
 * reads a --pid option from the same kind of argument list.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <dirent.h>
#include <sys/stat.h>

#include "commands.h"
#include "run_folder.h"

namespace map_view {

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
    // readdir gives names in no set order. The sort goes by bytes, so a.10 comes before a.2.
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (const std::string &name : names)
        files->push_back(prefix + name);
    return true;
}

} // namespace

bool is_folder(const std::string &path) {
    struct stat st;
    // stat follows links, so a link to a folder counts. "-" stays a plain argument even where a
    // folder has that name.
    return path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int run_files_named(const std::vector<std::string> &arguments, std::vector<std::string> *files) {
    for (const std::string &argument : arguments) {
        if (!is_folder(argument))
            files->push_back(argument);
        else if (!folder_files(argument, files))
            return 2;
    }
    return 0;
}

int pid_option(const char *command, int argc, char **argv, int *i, uint64_t *pid) {
    if (strcmp(argv[*i], "--pid") != 0)
        return 0;
    const char *text = *i + 1 < argc ? argv[++*i] : "";
    char *end = nullptr;
    errno = 0;
    // strtoull would take leading blanks or a sign, so the first character must be a digit.
    // Otherwise n is 0 and end stays null, which is why n is tested before *end.
    unsigned long long n = *text >= '0' && *text <= '9' ? strtoull(text, &end, 10) : 0;
    if (n == 0 || *end || errno) {
        usage_error(command ? command : "", "--pid needs a process id");
        return 2;
    }
    *pid = n;
    return 1;
}

} // namespace map_view
