// The files a run left behind: the allocator names its per-process files
// after a template, with the process id in the name.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

// The paths of the files in `dir` whose names start with `prefix`, sorted.
std::vector<std::string> files_starting_with(const std::string &dir, const std::string &prefix);

// The whole content of a file, or "" when it cannot be read.
std::string file_content(const std::string &path);

#endif
