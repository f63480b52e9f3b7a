// map-view timeline HISTORY: one self-contained HTML page that steps through
// a history. The history is parsed and replayed here first, so that a page is
// only written for a history that holds together; the page itself gets the
// records in a compact binary form (page_data.h) and rebuilds every state on
// its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "commands.h"
#include "history.h"
#include "output.h"
#include "page.h"
#include "page_data.h"
#include "progress.h"
#include "run_choice.h"
#include "symbolise.h"

namespace map_view {

int run_timeline(int argc, char **argv) {
    std::string path;
    if (int status = history_arguments("timeline", argc, argv, &path); status >= 0)
        return status;

    history::history h;
    std::string error;
    bool io_error = false;
    if (!read_history(path, &h, &error, &io_error)) {
        std::cerr << "map-view: " << error << "\n";
        return io_error ? 2 : 1;
    }
    warn_if_cut(h);
    page_data data(h);
    if (!data.build(&error)) {
        std::cerr << "map-view: " << error << "\n";
        return 1;
    }
    std::string warning;
    data.name_frames([](const std::vector<uint64_t> &addresses,
                        const std::vector<history::module> &modules,
                        std::string *why) { return symbolise(addresses, modules, why); },
                     &warning);
    if (!warning.empty())
        std::cerr << "map-view: " << warning << "\n";

    output out(stdout);
    write_timeline_page(out, data);
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the page: " << strerror(errno) << "\n";
        return 2;
    }
    return 0;
}

} // namespace map_view
