// map-view: draws a memory map in the print_memory format as an SVG picture,
// or writes it as JSON with --json.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "json.h"
#include "map.h"
#include "output.h"
#include "svg.h"

using namespace map_view;

namespace {

const char usage[] =
    "usage: map-view [--json] [FILE]\n"
    "Reads a memory map as print_memory writes it from FILE, or from standard\n"
    "input when FILE is absent or \"-\", and writes an SVG picture of it (with\n"
    "--json, the parsed map and its summary as JSON) on standard output.\n"
    "Lines that are not map lines are skipped; when the input holds several\n"
    "maps, all are checked and the last is drawn.\n"
    "Exit status: 0 done, 1 the input is not a valid map, 2 usage or I/O error.\n";

bool read_all(FILE *file, std::string *text) {
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text->append(buffer, n);
    return !ferror(file);
}

} // namespace

int main(int argc, char **argv) {
    bool json = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if ((arg.size() > 1 && arg[0] == '-') || path) {
            std::cerr << "map-view: unexpected argument '" << arg << "'\n" << usage;
            return 2;
        } else {
            path = argv[i];
        }
    }
    bool from_stdin = !path || std::string(path) == "-";
    const std::string name = from_stdin ? "<stdin>" : path;
    FILE *file = from_stdin ? stdin : fopen(path, "rb");
    if (!file) {
        std::cerr << "map-view: cannot open " << name << ": " << strerror(errno) << "\n";
        return 2;
    }
    std::string text;
    bool read = read_all(file, &text);
    int read_errno = errno;
    if (!from_stdin)
        fclose(file);
    if (!read) {
        std::cerr << "map-view: cannot read " << name << ": " << strerror(read_errno) << "\n";
        return 2;
    }

    parse_result parsed = parse_maps(text);
    if (!parsed.error.empty()) {
        std::cerr << "map-view: " << name;
        if (parsed.error_line)
            std::cerr << ":" << parsed.error_line;
        std::cerr << ": " << parsed.error << "\n";
        return 1;
    }
    const memory_map &map = parsed.maps.back();
    map_summary summary = summarize(map);
    output out(stdout);
    if (json)
        render_json(map, summary, out);
    else
        render_svg(map, summary, out);
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return 0;
}
