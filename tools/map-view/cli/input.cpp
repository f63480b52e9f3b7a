#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "line_limit.h"
#include "output.h"

namespace map_view {

bool read_input(const std::string &path, std::string *text, std::string *error,
                size_t *long_line) {
    bool from_stdin = path == "-";
    const std::string name = from_stdin ? "<stdin>" : path;
    FILE *file = from_stdin ? stdin : fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + name + ": " + strerror(errno);
        return false;
    }
    char buffer[1 << 16];
    size_t n, lines = 0, line_start = text->size();
    bool too_long = false;
    while (!too_long && (n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        text->append(buffer, n);
        if (!long_line)
            continue;
        // Each byte is looked at once: the lines are counted as they come.
        const char *chunk = text->data() + text->size() - n;
        for (const char *at = chunk; (at = static_cast<const char *>(
                                          memchr(at, '\n', static_cast<size_t>(chunk + n - at))));
             ++at) {
            size_t end = static_cast<size_t>(at - text->data());
            if (end - line_start > line_limit)
                break;
            ++lines;
            line_start = end + 1;
        }
        too_long = text->size() - line_start > line_limit;
    }
    bool failed = !too_long && ferror(file);
    int read_errno = errno;
    if (!from_stdin)
        fclose(file);
    if (too_long) {
        *long_line = lines + 1;
        *error = line_too_long("map");
        return false;
    }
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

int write_output(const std::string &text) {
    output out(stdout);
    out << text;
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return 0;
}

int usage_error(const std::string &message) {
    std::cerr << "map-view: " << message << "\n" << manual;
    return 2;
}

int history_arguments(const char *command, int argc, char **argv, const char **path,
                      const char *flag, bool *flag_set) {
    const std::string name = command;
    *path = nullptr;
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
        if ((arg.size() > 1 && arg[0] == '-') || *path)
            return usage_error(name + ": unexpected argument '" + arg + "'");
        *path = argv[i];
    }
    if (!*path)
        return usage_error(name + ": no history given");
    return -1;
}

} // namespace map_view
