// Runs the fuzz target over saved inputs without the fuzzer: each argument
// is a file, or a directory whose files are all run. Exits 1 if an argument
// cannot be read or holds no input; a fault in the target aborts.

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool read_all = !ferror(file);
    fclose(file);
    if (!read_all)
        return false;
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    fprintf(stderr, "ran %s (%zu bytes)\n", path.c_str(), bytes.size());
    return true;
}

// The number of inputs run from `path`, or -1 when it cannot be read.
int run_path(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    if (!S_ISDIR(info.st_mode))
        return run_file(path) ? 1 : -1;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (!run_file(path + "/" + entry->d_name)) {
            count = -1;
            break;
        }
        ++count;
    }
    closedir(dir);
    return count;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        int count = run_path(argv[i]);
        if (count <= 0) {
            fprintf(stderr, "fuzz replay: no input run from %s\n", argv[i]);
            return 1;
        }
    }
    return argc > 1 ? 0 : 1;
}
