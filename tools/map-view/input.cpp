/*
 * Reads whole inputs into memory, writes error and usage lines to standard error, and sorts the
 * arguments of commands that read one history. Bad arguments go through usage_error, whose 2 is
 * handed back as the command's own status.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "commands.h"
#include "run_files.h"

namespace map_view {

bool read_input(const std::string &path, std::string *text, std::string *error) {
    bool from_stdin = path == "-";
    const std::string name = from_stdin ? "<stdin>" : path;
    FILE *file = from_stdin ? stdin : fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + name + ": " + strerror(errno);
        return false;
    }
    char buffer[1 << 16];
    size_t n;
    // Appends to what *text already holds; after a failed read the part that did arrive stays in
    // it.
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text->append(buffer, n);
    bool failed = ferror(file);
    // Saved before fclose, which may change errno, so the message tells why the read failed.
    int read_errno = errno;
    if (!from_stdin)
        fclose(file);
    if (failed) {
        *error = "cannot read " + name + ": " + strerror(read_errno);
        return false;
    }
    return true;
}

void report_input_error(const std::string &file, size_t line, const std::string &error) {
    std::cerr << "map-view: " << file;
    if (line)
        std::cerr << ":" << line;
    std::cerr << ": " << error << "\n";
}

int usage_error(const std::string &message) {
    std::cerr << "map-view: " << message << "\n" << manual;
    return 2;
}

int history_arguments(const char *command, int argc, char **argv, std::string *path,
                      const char *flag, bool *flag_set) {
    const std::string name = command;
    std::vector<std::string> named;
    uint64_t pid = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << manual;
            return 0;
        }
        if (flag && arg == flag) {
            *flag_set = true;
            continue;
        }
        // Asked before the test for a leading dash, which would refuse --pid. Status 2 ends the
        // command; another non-zero one goes on to the next argument.
        if (int status = pid_option(command, argc, argv, &i, &pid)) {
            if (status == 2)
                return 2;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error(name + ": unexpected argument '" + arg + "'");
        named.push_back(arg);
    }
    if (named.empty())
        return usage_error(name + ": no history given");
    return main_history(command, named, pid, path);
}

} // namespace map_view
