// map-view list [--json] [--tree] FILE...: a line for each map in each file,
// with the process that left it and its totals, and a line for each history
// with its process, records, time span, peak bytes in use and how it ended;
// with --tree, the histories of a run as the tree of processes that forked
// and images that replaced each other by exec.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "commands.h"
#include "history.h"
#include "json.h"
#include "map.h"
#include "output.h"
#include "run_choice.h"
#include "run_folder.h"
#include "run_tree.h"
#include "terminal.h"
#include "text.h"

namespace map_view {

namespace {

// On a terminal the table is read by a person: a heading row over the first
// line of each kind, and byte figures in their units. Elsewhere it is read
// by programs, and stays as it was.
struct table_style {
    bool terminal = false;
    bool maps_headed = false, histories_headed = false;
};

std::string bytes_field(uint64_t bytes, const table_style &style) {
    return style.terminal ? bytes_text(bytes) : std::to_string(bytes);
}

void write_line(output &out, const std::string &name, const memory_map &map,
                const map_summary &s, table_style *style) {
    if (style->terminal && !style->maps_headed) {
        out << "map\tpid\tparent\tprogram\tended\tregions\tblocks\tin use\tmapped\n";
        style->maps_headed = true;
    }
    out << name << '\t';
    if (map.process)
        out << map.process->pid << '\t' << map.process->ppid << '\t'
            << quoted_program(map.process->program) << '\t' << map.process->ended;
    else
        out << "-\t-\t-\t-";
    out << '\t' << s.regions << '\t' << s.blocks << '\t' << bytes_field(s.in_use, *style) << '\t'
        << bytes_field(s.mapped, *style) << '\n';
}

void write_history_line(output &out, const history_summary &s, table_style *style) {
    if (style->terminal && !style->histories_headed) {
        out << "history\tpid\tparent\tprogram\tend\trecords\tstart\tseconds\tpeak in use\n";
        style->histories_headed = true;
    }
    out << s.file << '\t' << s.head.pid << '\t' << s.head.ppid << '\t'
        << quoted_program(s.head.program) << '\t' << s.ended << '\t' << s.records << '\t'
        << s.head.start << '\t' << seconds(s.span_ns) << '\t' << bytes_field(s.peak_in_use, *style)
        << '\n';
}

void write_history_fields(output &out, const history_summary &s) {
    out << "{\"file\": ";
    out.json_string(s.file);
    out << ", \"kind\": \"history\", \"version\": " << static_cast<uint64_t>(s.head.version)
        << ", \"pid\": " << s.head.pid << ", \"ppid\": " << s.head.ppid << ", \"program\": ";
    out.json_string(s.head.program);
    out << ", \"start\": ";
    out.json_string(s.head.start);
    out << ", \"snapshot\": " << (s.snapshot ? "true" : "false") << ", \"records\": " << s.records
        << ", \"span_ns\": " << s.span_ns << ", \"peak_in_use\": " << s.peak_in_use
        << ", \"ended\": \"" << s.ended << "\", \"strategy\": ";
    out.json_string(strategy_text(s.strategies));
}

// An input named on the command line, opened once and its first bytes
// read, which tell a history from a map: a pipe or a fifo cannot be opened
// again to read it from its start.
struct opened_input {
    std::string path, name;
    int fd = -1;
    std::string first;

    ~opened_input() {
        if (fd > 0)
            close(fd);
    }
    // Whether it starts as a history does (plain or compressed).
    bool history() const {
        static const unsigned char zstd[4] = {0x28, 0xb5, 0x2f, 0xfd};
        return (first.size() >= 4 && memcmp(first.data(), zstd, 4) == 0) ||
               first == "allocator-history ";
    }
};

// False with the line to report in *error.
bool open_input(const std::string &path, opened_input *in, std::string *error) {
    in->path = path;
    in->name = path == "-" ? "<stdin>" : path;
    in->fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in->fd < 0) {
        *error = "cannot open " + in->name + ": " + strerror(errno);
        return false;
    }
    char start[18];
    size_t got = 0;
    while (got < sizeof start) {
        ssize_t n = read(in->fd, start + got, sizeof start - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + in->name + ": " + strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    in->first.assign(start, got);
    return true;
}

// Reads the history `in` starts through; the exit status, its line written.
int summarize_opened(opened_input &in, history_summary *s) {
    history::history_reader reader;
    bool opened = reader.open_descriptor(in.fd, in.first, in.name);
    in.fd = -1; // the reader's now
    if (!opened) {
        std::cerr << "map-view: " << reader.error() << "\n";
        return reader.io_error() ? 2 : 1;
    }
    return summarize_history(reader, in.path, true, s);
}

// A process as {"pid", "ppid", "images": [history, with "forked": [process...]]}.
void write_tree_json(output &out, const std::vector<history_summary> &all, size_t first,
                     size_t depth) {
    std::string indent(2 * depth + 4, ' ');
    out << "{\"pid\": " << all[first].head.pid << ", \"ppid\": " << all[first].head.ppid
        << ", \"images\": [";
    bool any = false;
    for (long i = static_cast<long>(first); i >= 0; i = all[static_cast<size_t>(i)].replaced_by) {
        const history_summary &s = all[static_cast<size_t>(i)];
        out << (any ? ",\n" : "\n") << indent;
        any = true;
        write_history_fields(out, s);
        out << ", \"forked\": [";
        for (size_t k = 0; k < s.forks.size(); ++k) {
            out << (k ? ",\n" : "\n") << indent << "  ";
            write_tree_json(out, all, s.forks[k], depth + 2);
        }
        if (!s.forks.empty())
            out << "\n" << indent;
        out << "]}";
        out.step();
    }
    out << "\n" << std::string(2 * depth + 2, ' ') << "]}";
}

// map-view list --tree: every file a history, listed as the tree of its run.
int list_tree(const std::vector<std::string> &paths, bool json) {
    int status = 0;
    std::vector<history_summary> all;
    for (const std::string &path : paths) {
        opened_input in;
        std::string error;
        if (!open_input(path, &in, &error)) {
            std::cerr << "map-view: " << error << "\n";
            status = 2;
            continue;
        }
        if (!in.history()) {
            std::cerr << "map-view: list --tree: " << in.name << " is not a history\n";
            status = std::max(status, 1);
            continue;
        }
        history_summary s;
        if (int failed = summarize_opened(in, &s)) {
            status = std::max(status, failed);
            continue;
        }
        all.push_back(std::move(s));
    }
    link_images(&all);
    std::vector<size_t> roots = tree_roots(all);
    output out(stdout);
    if (json)
        out << '[';
    for (size_t k = 0; k < roots.size(); ++k) {
        if (json) {
            out << (k ? ",\n  " : "\n  ");
            write_tree_json(out, all, roots[k], 0);
        } else {
            write_tree_text(out, all, roots[k], 0);
        }
    }
    if (json)
        out << (roots.empty() ? "]\n" : "\n]\n");
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return status;
}

// list --total: the lines listed, summed, in the columns of the lines they
// sum. Of histories the records and the peaks (each process's own, so the
// sum is the most the run can have held at once); of maps their regions,
// blocks and bytes.
struct totals {
    uint64_t histories = 0, records = 0, peaks = 0;
    uint64_t maps = 0, regions = 0, blocks = 0, in_use = 0, mapped = 0;

    void add(const history_summary &s) {
        ++histories;
        records += s.records;
        peaks += s.peak_in_use;
    }
    void add(const map_summary &s) {
        ++maps;
        regions += s.regions;
        blocks += s.blocks;
        in_use += s.in_use;
        mapped += s.mapped;
    }
    void write(output &out) const {
        if (histories)
            out << "total of " << histories << " histories\t-\t-\t-\t-\t" << records
                << "\t-\t-\t" << peaks << '\n';
        if (maps)
            out << "total of " << maps << " maps\t-\t-\t-\t-\t" << regions << '\t' << blocks
                << '\t' << in_use << '\t' << mapped << '\n';
    }
};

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

struct list_options {
    bool json = false, tree = false, total = false;
    std::vector<std::string> paths;
};

// -1 with *o filled, or the status to end with.
int read_options(int argc, char **argv, list_options *o) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            o->json = true;
        } else if (arg == "--tree") {
            o->tree = true;
        } else if (arg == "--total") {
            o->total = true;
        } else if (arg == "--help" || arg == "-h") {
            return print_help("list");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("list", "unexpected argument '" + arg + "'");
        } else if (is_folder(arg)) {
            // A run's folder stands for its histories.
            if (int status = histories_named("list", {arg}, &o->paths))
                return status;
        } else {
            o->paths.push_back(arg);
        }
    }
    if (o->paths.empty())
        return usage_error("list", "no file named");
    if (o->total && (o->json || o->tree))
        return usage_error("list", "--total takes neither --json nor --tree");
    return -1;
}

// Every file named, read: each history's summary, or the maps a file holds.
struct files_read {
    std::vector<history_summary> histories;
    std::vector<int> history_of; // by path: -2 not listed, -1 maps, else into histories
    std::vector<std::vector<memory_map>> maps_of;
};

// Reads the maps the rest of `in` holds into *maps; the status of a failure,
// its line written, else 0.
int read_maps(opened_input &in, std::vector<memory_map> *maps) {
    std::string text = in.first, error;
    size_t long_line = 0;
    if (!read_descriptor(in.fd, in.name, &text, &error, &long_line)) {
        if (long_line) {
            report_input_error(in.name, long_line, error);
            return 1;
        }
        std::cerr << "map-view: " << error << "\n";
        return 2;
    }
    parse_result parsed = parse_maps(text);
    if (!parsed.error.empty()) {
        report_input_error(in.name, parsed.error_line, parsed.error);
        return 1;
    }
    *maps = std::move(parsed.maps);
    return 0;
}

// Every file is read once, here (a pipe or a fifo cannot be read again),
// the histories through, so that an exec is told from an open end. The
// worst file's status; every file is read that can be.
int read_all(const std::vector<std::string> &paths, files_read *files) {
    int status = 0;
    files->history_of.assign(paths.size(), -2);
    files->maps_of.resize(paths.size());
    for (size_t k = 0; k < paths.size(); ++k) {
        opened_input in;
        std::string error;
        if (!open_input(paths[k], &in, &error)) {
            std::cerr << "map-view: " << error << "\n";
            status = 2;
            continue;
        }
        if (in.history()) {
            history_summary s;
            if (int failed = summarize_opened(in, &s)) {
                status = std::max(status, failed);
                continue;
            }
            files->history_of[k] = static_cast<int>(files->histories.size());
            files->histories.push_back(std::move(s));
            continue;
        }
        if (int failed = read_maps(in, &files->maps_of[k])) {
            status = std::max(status, failed);
            continue;
        }
        files->history_of[k] = -1;
    }
    link_images(&files->histories);
    return status;
}

// The listing's lines as they are written: their style and sum, and
// whether one is out yet (a JSON item after it takes a comma).
struct listing {
    output &out;
    bool json;
    table_style style;
    totals sum;
    bool listed = false;
};

void list_history(listing *l, const history_summary &s) {
    if (l->json) {
        l->out << (l->listed ? ",\n  " : "\n  ");
        write_history_fields(l->out, s);
        l->out << '}';
    } else {
        write_history_line(l->out, s, &l->style);
        l->sum.add(s);
    }
    l->listed = true;
    l->out.step();
}

void list_maps(listing *l, const std::string &name, const std::vector<memory_map> &maps) {
    for (const memory_map &map : maps) {
        map_summary summary = summarize(map);
        if (l->json) {
            l->out << (l->listed ? ",\n  " : "\n  ");
            write_object(l->out, name, map, summary);
        } else {
            write_line(l->out, name, map, summary, &l->style);
            l->sum.add(summary);
        }
        l->listed = true;
        l->out.step();
    }
}

} // namespace

int run_list(int argc, char **argv) {
    list_options o;
    if (int status = read_options(argc, argv, &o); status >= 0)
        return status;
    if (o.tree)
        return list_tree(o.paths, o.json);

    output out(stdout);
    listing l{out, o.json, {}, {}};
    l.style.terminal = !o.json && on_terminal(stdout);
    if (o.json)
        out << '[';
    files_read files;
    int status = read_all(o.paths, &files);
    for (size_t k = 0; k < o.paths.size(); ++k) {
        if (files.history_of[k] >= 0)
            list_history(&l, files.histories[static_cast<size_t>(files.history_of[k])]);
        else if (files.history_of[k] == -1)
            list_maps(&l, o.paths[k] == "-" ? "<stdin>" : o.paths[k], files.maps_of[k]);
    }
    if (o.json)
        out << (l.listed ? "\n]\n" : "]\n");
    if (o.total)
        l.sum.write(out);
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return status;
}

} // namespace map_view
