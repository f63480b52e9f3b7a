#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "output.h"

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
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text->append(buffer, n);
    bool failed = ferror(file);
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

int write_output(const std::string &text) {
    output out(stdout);
    out << text;
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return 0;
}

} // namespace map_view
