/*
 * Makes and removes a test's scratch directory, and writes, lists and reads files for it.
 */
#include "files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

scratch_dir::scratch_dir() {
    char pattern[] = "/tmp/allocator-test-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. On failure path_ stays empty
    // and the destructor removes nothing.
    if (mkdtemp(pattern))
        path_ = pattern;
    EXPECT_NE(path_, "") << "cannot make a scratch directory";
}

scratch_dir::~scratch_dir() {
    if (!path_.empty()) {
        std::error_code ignored;
        // With an error code given, a failed removal is not thrown out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string scratch_dir::file(const std::string &name, const std::string &content) const {
    std::string path = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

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
    // readdir gives names in no set order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
