// map-view list [--json] FILE...: a line for each map in each file, with the
// process that left it and its totals.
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

namespace map_view {

namespace {

// The path as the process line writes it, so that no byte of it can break
// the line: printable ASCII stays, other bytes, '"' and '\' become \xNN.
std::string quoted_program(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "\"";
    for (char c : bytes) {
        // Without the cast a byte above 0x7f could be negative where char is signed, and would
        // index outside `digits`. A newline, 0x0a, splits into 0 and 10 and becomes \x0a.
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// Writes nine columns parted by tabs. A map without a process fills its four process columns with
// dashes, so the totals stay in the same place on every line.
void write_line(output &out, const std::string &name, const memory_map &map,
                const map_summary &s) {
    out << name << '\t';
    if (map.process)
        out << map.process->pid << '\t' << map.process->ppid << '\t'
            << quoted_program(map.process->program) << '\t' << map.process->ended;
    else
        out << "-\t-\t-\t-";
    out << '\t' << s.regions << '\t' << s.blocks << '\t' << s.in_use << '\t' << s.mapped << '\n';
}

// Writes one JSON object without the comma or newline around it, which the caller adds. A map
// without a process has no "process" key at all.
void write_object(output &out, const std::string &name, const memory_map &map,
                  const map_summary &s) {
    out << "{\"file\": ";
    out.json_string(name);
    out << ", \"line\": " << static_cast<uint64_t>(map.line);
    if (map.process) {
        out << ", \"process\": ";
        render_process_json(*map.process, out);
    }
    out << ", \"regions\": " << s.regions << ", \"blocks\": " << s.blocks
        << ", \"in_use\": " << s.in_use << ", \"mapped\": " << s.mapped << '}';
}

} // namespace

// Takes all arguments in before the first output, so that a usage error or --help leaves no stray
// "[" behind. Then each file is read, parsed and listed in the order named.
int run_list(int argc, char **argv) {
    bool json = false;
    std::vector<std::string> paths;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << manual;
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("list: unexpected argument '" + arg + "'");
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty())
        return usage_error("list: no file named");

    // Every file is listed that can be; the status is the worst one's.
    int status = 0;
    output out(stdout);
    bool listed = false;
    if (json)
        out << '[';
    for (const std::string &path : paths) {
        const std::string name = path == "-" ? "<stdin>" : path;
        std::string text, error;
        if (!read_input(path, &text, &error)) {
            std::cerr << "map-view: " << error << "\n";
            status = 2;
            // A file that fails adds no object and leaves `listed` alone, so the JSON array stays
            // well formed.
            continue;
        }
        parse_result parsed = parse_maps(text);
        if (!parsed.error.empty()) {
            report_input_error(name, parsed.error_line, parsed.error);
            // A parse error counts as 1 but does not lower a 2 left by an unreadable file before
            // it.
            status = status ? status : 1;
            continue;
        }
        for (const memory_map &map : parsed.maps) {
            map_summary summary = summarize(map);
            if (json) {
                // `listed` runs across files, not within one: the first map of the second file
                // still gets its comma when the first file had maps.
                out << (listed ? ",\n  " : "\n  ");
                write_object(out, name, map, summary);
            } else {
                write_line(out, name, map, summary);
            }
            listed = true;
            out.step();
        }
    }
    // With nothing listed the bracket closes at once, giving "[]".
    if (json)
        out << (listed ? "\n]\n" : "]\n");
    // A failed write ends with 2, in place of the status the files gave.
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return status;
}

} // namespace map_view
