// map-view [--json] [FILE]: the picture of a map, or the map as JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "commands.h"
#include "json.h"
#include "map.h"
#include "output.h"
#include "svg.h"

namespace map_view {

int run_draw(int argc, char **argv) {
    bool json = false;
    const char *path = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            return print_help("");
        } else if ((arg.size() > 1 && arg[0] == '-') || path) {
            return usage_error("", "unexpected argument '" + arg + "'");
        } else {
            path = argv[i];
        }
    }
    const std::string source = path ? path : "-";
    const std::string name = source == "-" ? "<stdin>" : source;
    std::string text, error;
    if (!read_input(source, &text, &error)) {
        std::cerr << "map-view: " << error << "\n";
        return 2;
    }

    parse_result parsed = parse_maps(text);
    if (!parsed.error.empty()) {
        report_input_error(name, parsed.error_line, parsed.error);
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

} // namespace map_view
