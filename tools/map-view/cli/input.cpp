/*
 * Reads whole inputs into memory and writes results and errors out. A path is opened, or standard
 * input taken for "-", and the descriptor reader drains it, appending to the text; it can also go
 * on from first bytes read elsewhere. A failed read comes back as false with a message, which the
 * caller prints; a failed write is reported here at once.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <iostream>

#include "commands.h"
#include "line_limit.h"
#include "output.h"

namespace map_view {

bool read_input(const std::string &path, std::string *text, std::string *error,
                size_t *long_line) {
    bool from_stdin = path == "-";
    const std::string name = from_stdin ? "<stdin>" : path;
    int fd = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + name + ": " + strerror(errno);
        return false;
    }
    text->clear();
    bool read = read_descriptor(fd, name, text, error, long_line);
    if (!from_stdin)
        close(fd);
    return read;
}

bool read_descriptor(int fd, const std::string &name, std::string *text, std::string *error,
                     size_t *long_line) {
    char buffer[1 << 16];
    // Offsets, not pointers, because append may move the bytes. All start at 0, so bytes already
    // in *text count towards the lines and the limit too.
    size_t lines = 0, line_start = 0, scanned = 0;
    while (true) {
        if (long_line) {
            // Each byte is looked at once: the lines are counted as they come.
            const char *base = text->data();
            for (const char *at = base + scanned;
                 (at = static_cast<const char *>(memchr(at, '\n', text->size() - size_t(at - base))));
                 ++at) {
                size_t end = static_cast<size_t>(at - base);
                // The newline is left out of the length, so a line of exactly 1048576 bytes
                // passes. After a longer one line_start stays put, and the test after the loop
                // refuses it.
                if (end - line_start > line_limit)
                    break;
                ++lines;
                line_start = end + 1;
            }
            scanned = text->size();
            if (text->size() - line_start > line_limit) {
                *long_line = lines + 1;
                *error = line_too_long("map");
                return false;
            }
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal came before any byte did: nothing is lost, read again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + name + ": " + strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text->append(buffer, static_cast<size_t>(n));
    }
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
