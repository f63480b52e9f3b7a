// map-view check HISTORY: every record held against the rules.
#include <algorithm>
#include <cstdio>
#include <string>

#include "check.h"
#include "check_parallel.h"
#include "commands.h"
#include "history.h"
#include "progress.h"
#include "run_choice.h"

namespace map_view {

int run_check(int argc, char **argv) {
    std::string path;
    if (int status = history_arguments("check", argc, argv, &path); status >= 0)
        return status;
    history::history_reader reader;
    reader.expand_frames(false);
    if (int status = open_history(path, &reader))
        return status;
    history::check_outcome outcome;
    {
        progress shown("check " + reader.name());
        // With cores to spare, segments of the history are checked side by
        // side; on two, one checking thread keeps up with the reading.
        size_t cores = history::usable_cores();
        auto step = [&] { shown.step(reader); };
        if (cores >= 4) {
            history::parallel_check how;
            // Beyond eight, more checkers add memory more than speed.
            how.checkers = std::min<size_t>(cores - 2, 8);
            outcome = history::check_in_parallel(reader, path, how, step);
        } else {
            outcome = history::check_stream(reader, path, step);
        }
    }
    if (outcome.ok || !reader.error().empty())
        if (int status = finish_reading(reader))
            return status;
    if (outcome.cut_move)
        fprintf(stderr,
                "map-view: warning: %s: history cut between record %llu's move and the "
                "release of the block it moved out of\n",
                reader.name().c_str(), static_cast<unsigned long long>(outcome.cut_move));
    if (int status = write_output(outcome.report))
        return status;
    return outcome.ok ? 0 : 1;
}

} // namespace map_view
