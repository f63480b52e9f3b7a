// Files for tests: a scratch directory of their own, the files a run left
// behind (the allocator names its per-process files after a template, with
// the process id in the name), and a file's whole content.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

// A directory of its own under /tmp, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    // Writes `content` to the file `name` in the directory; its path.
    std::string file(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// The paths of the files in `dir` whose names start with `prefix`, sorted.
std::vector<std::string> files_starting_with(const std::string &dir, const std::string &prefix);

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string &path);

#endif
