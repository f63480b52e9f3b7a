// map-view replay HISTORY [--at N]: the map print_memory would print after
// record N.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "history.h"
#include "progress.h"
#include "replay.h"
#include "run_choice.h"
#include "run_folder.h"

namespace map_view {

int run_replay(int argc, char **argv) {
    std::vector<std::string> named;
    uint64_t pid = 0;
    bool has_at = false;
    uint64_t at = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--at") {
            if (i + 1 == argc)
                return usage_error("replay", "--at needs a record number");
            value = argv[++i];
        } else if (arg.compare(0, 5, "--at=") == 0) {
            value = arg.substr(5);
        } else if (arg == "--help" || arg == "-h") {
            return print_help("replay");
        } else if (int status = pid_option("replay", argc, argv, &i, &pid)) {
            if (status == 2)
                return 2;
            continue;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("replay", "unexpected argument '" + arg + "'");
        } else {
            named.push_back(arg);
            continue;
        }
        char *end = nullptr;
        errno = 0;
        unsigned long long n = value.empty() || value[0] < '0' || value[0] > '9'
                                   ? 0
                                   : strtoull(value.c_str(), &end, 10);
        if (value.empty() || value[0] < '0' || value[0] > '9' || *end || errno)
            return usage_error("replay", "--at takes a record number, not '" + value + "'");
        has_at = true;
        at = n;
    }
    if (named.empty())
        return usage_error("replay", "no history given");
    std::string path;
    if (int status = main_history("replay", named, pid, &path); status >= 0)
        return status;
    // The whole history is read, so that one that is not a history is told
    // so whatever --at asks; records after --at are read, not applied.
    history::history_reader reader;
    reader.expand_frames(false);
    if (int status = open_history(path, &reader))
        return status;
    history::replay_state state(reader.head().page_size);
    std::string error;
    if (!state.reset(reader.start(), &error)) {
        std::cerr << "map-view: " << reader.name() << ": snapshot: " << error << "\n";
        return 1;
    }
    progress shown("replay " + reader.name());
    while (const history::record *r = reader.next()) {
        if (!has_at || reader.records() <= at) {
            if (!state.apply(*r, nullptr, &error)) {
                shown.done();
                std::cerr << "map-view: " << reader.name() << ": record " << r->seq << " (line "
                          << r->line << "): " << error << "\n";
                return 1;
            }
        }
        shown.step(reader);
    }
    shown.done();
    if (int status = finish_reading(reader))
        return status;
    if (has_at && at > reader.records())
        return usage_error("replay", "--at " + std::to_string(at) + " lies past the end of " +
                           reader.name() + ", which has " + std::to_string(reader.records()) +
                           " records");
    return write_output(state.print_memory());
}

} // namespace map_view
