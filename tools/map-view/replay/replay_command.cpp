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
#include "follow_list.h"
#include "history.h"
#include "progress.h"
#include "replay.h"
#include "run_choice.h"
#include "run_folder.h"

namespace map_view {

// Replays one history and writes a single map: the list after record N with --at, or after the
// last record without it. The arguments are sorted into names, a pid and a record number, which
// main_history reduces to one path. open_following then ties the state to the reader, so the loop
// applies no record itself and the list moves on with reader.next(). The text is held back until
// reading has finished without an error, so a failing history prints no map.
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
            // 1 means --pid and its value were consumed and i already moved past them; 2 means the
            // error has been written, so nothing is added here.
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
        // strtoull alone would accept "-1" and wrap it, so the first character must be a digit.
        // That test also keeps end from being read while null. "12x" stops at the x and is
        // refused, as is "--at=" with its empty value.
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
    // The whole history is read and replayed, so that one that is not a
    // history, or that the list does not allow, is told so whatever --at
    // asks; the map after record --at is kept on the way.
    history::history_reader reader;
    reader.expand_frames(false);
    history::replay_state state;
    if (int status = open_following(path, &reader, &state))
        return status;
    std::string map_at;
    // Record 0 is the starting list, which has to be printed before the first next() changes it.
    if (has_at && at == 0)
        map_at = state.print_memory();
    {
        progress shown("replay " + reader.name());
        while (reader.next()) {
            if (has_at && reader.records() == at)
                map_at = state.print_memory();
            shown.step(reader);
        }
    }
    if (int status = finish_reading(reader))
        return status;
    if (has_at && at > reader.records())
        return usage_error("replay", "--at " + std::to_string(at) + " lies past the end of " +
                           reader.name() + ", which has " + std::to_string(reader.records()) +
                           " records");
    return write_output(has_at ? map_at : state.print_memory());
}

} // namespace map_view
