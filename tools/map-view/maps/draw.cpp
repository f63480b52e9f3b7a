// map-view [--json] [FILE...]: the picture of a map, or the map as JSON; of
// several files (a run's maps), the main process's map.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "map.h"
#include "output.h"
#include "run_folder.h"
#include "svg.h"
#include "text.h"

namespace map_view {

namespace {

// The maps of several files, or of a run's folder: each file's last map
// counts; the one of process `pid` when given, else the one with the most
// blocks (the first named on a tie), which is said on standard error. The
// exit status on failure, its line written, else -1.
int choose_map(const std::vector<std::string> &named, uint64_t pid, memory_map *chosen) {
    std::vector<std::string> files;
    if (int status = run_files_named(named, &files))
        return status;
    size_t maps = 0, best_blocks = 0;
    std::string best_file;
    for (const std::string &file : files) {
        std::string text, error;
        size_t long_line = 0;
        if (!read_input(file, &text, &error, &long_line)) {
            // A line past the limit: not a map, skipped as any other.
            if (long_line)
                continue;
            std::cerr << "map-view: " << error << "\n";
            return 2;
        }
        parse_result parsed = parse_maps(text);
        if (!parsed.error.empty())
            continue;
        const memory_map &map = parsed.maps.back();
        if (pid && (!map.process || map.process->pid != pid))
            continue;
        size_t blocks = summarize(map).blocks;
        if (maps++ == 0 || blocks > best_blocks) {
            best_blocks = blocks;
            best_file = file;
            *chosen = map;
        }
    }
    if (!maps) {
        std::cerr << "map-view: none of the " << files.size() << " files holds a map";
        if (pid)
            std::cerr << " of pid " << pid;
        std::cerr << "\n";
        return 1;
    }
    if (maps > 1 || files.size() > 1) {
        std::cerr << "map-view: drawing " << best_file;
        if (chosen->process)
            std::cerr << " (pid " << chosen->process->pid << ' '
                      << quoted_program(chosen->process->program) << ")";
        if (pid)
            std::cerr << "\n";
        else
            std::cerr << ": the most blocks of " << maps << " maps; --pid for another\n";
    }
    return -1;
}

} // namespace

int run_draw(int argc, char **argv) {
    bool json = false;
    std::vector<std::string> named;
    uint64_t pid = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            return print_help("");
        } else if (int status = pid_option(nullptr, argc, argv, &i, &pid)) {
            if (status == 2)
                return 2;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("", "unexpected argument '" + arg + "'");
        } else {
            named.push_back(arg);
        }
    }
    memory_map map;
    if (named.size() > 1 || pid || (named.size() == 1 && is_folder(named[0]))) {
        if (int status = choose_map(named, pid, &map); status >= 0)
            return status;
    } else {
        const std::string source = named.empty() ? "-" : named[0];
        const std::string name = source == "-" ? "<stdin>" : source;
        std::string text, error;
        size_t long_line = 0;
        if (!read_input(source, &text, &error, &long_line)) {
            if (long_line) {
                report_input_error(name, long_line, error);
                return 1;
            }
            std::cerr << "map-view: " << error << "\n";
            return 2;
        }
        parse_result parsed = parse_maps(text);
        if (!parsed.error.empty()) {
            report_input_error(name, parsed.error_line, parsed.error);
            return 1;
        }
        map = parsed.maps.back();
    }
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
