#include "files.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

std::vector<std::string> files_starting_with(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> paths;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return paths;
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            paths.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
