// map-view replay HISTORY [--at N]: the map print_memory would print after
// record N. map-view check HISTORY: every record held against the rules.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "check.h"
#include "commands.h"
#include "history.h"
#include "output.h"
#include "replay.h"

namespace map_view {

namespace {

// Reads the history; the exit status on failure (1 not a history, 2 I/O),
// else 0.
int load(const std::string &path, history::history *h) {
    std::string error;
    bool io_error = false;
    if (!history::read_history(path, h, &error, &io_error)) {
        std::cerr << "map-view: " << error << "\n";
        return io_error ? 2 : 1;
    }
    return 0;
}

int write_out(const std::string &text) {
    output out(stdout);
    out << text;
    // A failed write is told by finish(), and errno is read for the message before another call
    // can change it.
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return 0;
}

// The history of a command, left for the process's exit to reclaim: a
// million records freed one by one take a tenth of a second more.
history::history &command_history() { return *new history::history; }

} // namespace

// Sorts the arguments into one path and an optional record number, loads the history, replays its
// first `at` records into a fresh state and prints the map that state holds. A usage error ends
// with 2, a failed replay with 1.
int run_replay(int argc, char **argv) {
    const char *path = nullptr;
    bool has_at = false;
    uint64_t at = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--at") {
            if (i + 1 == argc)
                return usage_error("replay: --at needs a record number");
            // Steps past the value, so that the next turn of the loop does not take it for a path.
            value = argv[++i];
        } else if (arg.compare(0, 5, "--at=") == 0) {
            value = arg.substr(5);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << manual;
            return 0;
        } else if ((arg.size() > 1 && arg[0] == '-') || path) {
            // A lone "-" is let through as a path; a second path is refused here, like an unknown
            // option.
            return usage_error("replay: unexpected argument '" + arg + "'");
        } else {
            path = argv[i];
            // Only the two --at forms go on to the number parsing below.
            continue;
        }
        char *end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // look like a bad number.
        errno = 0;
        // The first character must be a digit because strtoull itself would skip spaces and take a
        // sign, turning "-1" into a huge number. When it is not called `end` stays null, and the
        // test below stops before reading *end. "12x" leaves `end` at the x and is refused.
        unsigned long long n = value.empty() || value[0] < '0' || value[0] > '9'
                                   ? 0
                                   : strtoull(value.c_str(), &end, 10);
        if (value.empty() || value[0] < '0' || value[0] > '9' || *end || errno)
            return usage_error("replay: --at takes a record number, not '" + value + "'");
        has_at = true;
        at = n;
    }
    if (!path)
        return usage_error("replay: no history given");
    history::history &h = command_history();
    if (int status = load(path, &h))
        return status;
    if (!has_at)
        at = h.records.size();
    // `at` counts records, so in a history of 5, --at 5 is the whole of it and --at 6 is refused.
    // The bound also makes the cast to size_t below lossless.
    if (at > h.records.size())
        return usage_error("replay: --at " + std::to_string(at) + " lies past the end of " +
                           h.name + ", which has " + std::to_string(h.records.size()) +
                           " records");
    history::replay_state state(h.head.page_size);
    std::string error;
    if (!history::replay_history(h, static_cast<size_t>(at), &state, &error)) {
        std::cerr << "map-view: " << error << "\n";
        return 1;
    }
    return write_out(state.print_memory());
}

int run_check(int argc, char **argv) {
    const char *path;
    if (int status = history_arguments("check", argc, argv, &path); status >= 0)
        return status;
    history::history &h = command_history();
    if (int status = load(path, &h))
        return status;
    history::check_outcome outcome = history::check_history(h);
    // A report that cannot be written ends with 2, whatever the check found.
    if (int status = write_out(outcome.report))
        return status;
    return outcome.ok ? 0 : 1;
}

} // namespace map_view
