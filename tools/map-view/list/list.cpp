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
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "commands.h"
#include "history.h"
#include "json.h"
#include "map.h"
#include "output.h"
#include "progress.h"
#include "replay.h"
#include "strategy_seen.h"
#include "terminal.h"

namespace map_view {

namespace {

// The path as the process line writes it, so that no byte of it can break
// the line: printable ASCII stays, other bytes, '"' and '\' become \xNN.
std::string quoted_program(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "\"";
    for (char c : bytes) {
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

// What list shows of a history, read through to its end.
struct history_summary {
    std::string file;
    history::header head;
    bool snapshot = false;
    uint64_t records = 0;
    uint64_t span_ns = 0;     // the last record's time since the start
    uint64_t peak_in_use = 0; // the most bytes in use (headers included) after any record
    history::strategy_seen strategies;
    // "exit": its exit record came last; "exec": a later image of the same
    // process is listed (with no exit record in between); "cut": the file
    // ends inside a line; "open": it ends at a line boundary with no exit
    // record (still being written, killed, or left by _exit).
    std::string ended;
    unsigned image = 0; // the file name's .2, .3 suffix; 1 without one
    // In the tree, by index: the processes this image forked, and the image
    // that replaced it.
    std::vector<size_t> forks;
    long replaced_by = -1;
    bool has_parent = false; // forked by a listed image, or the exec of one
};

// Whether the file starts as a history does (plain or compressed); standard
// input is not looked at.
bool looks_like_history(const std::string &path) {
    if (path == "-")
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char start[18];
    ssize_t n = read(fd, start, sizeof start);
    close(fd);
    static const unsigned char zstd[4] = {0x28, 0xb5, 0x2f, 0xfd};
    return (n >= 4 && memcmp(start, zstd, 4) == 0) ||
           (n == 18 && memcmp(start, "allocator-history ", 18) == 0);
}

unsigned image_of(const std::string &file) {
    size_t dot = file.rfind('.');
    size_t slash = file.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == file.size() || file.size() - dot > 4)
        return 1;
    unsigned n = 0;
    for (size_t i = dot + 1; i < file.size(); ++i) {
        if (file[i] < '0' || file[i] > '9')
            return 1;
        n = n * 10 + static_cast<unsigned>(file[i] - '0');
    }
    return n >= 2 ? n : 1;
}

// Reads the history through, replaying it for the bytes in use; the exit
// status on failure (1 not a history or one the list refuses, 2 I/O).
int summarize_history(const std::string &path, history_summary *s) {
    history::history_reader reader;
    reader.expand_frames(false);
    if (!reader.open(path)) {
        std::cerr << "map-view: " << reader.error() << "\n";
        return reader.io_error() ? 2 : 1;
    }
    s->file = reader.name();
    s->head = reader.head();
    s->snapshot = reader.has_snapshot();
    s->image = image_of(path);
    history::replay_state state(reader.head().page_size);
    std::string error;
    if (!state.reset(reader.start(), &error)) {
        std::cerr << "map-view: " << reader.name() << ": snapshot: " << error << "\n";
        return 1;
    }
    s->peak_in_use = state.in_use();
    bool exited = false;
    progress shown("list " + reader.name());
    while (const history::record *r = reader.next()) {
        if (!state.apply(*r, nullptr, &error)) {
            shown.done();
            std::cerr << "map-view: " << reader.name() << ": record " << r->seq << " (line "
                      << r->line << "): " << error << "\n";
            return 1;
        }
        s->peak_in_use = std::max(s->peak_in_use, state.in_use());
        s->span_ns = r->ns;
        note_strategy(*r, &s->strategies);
        exited = r->call == history::call_kind::exit;
        shown.step(reader);
    }
    shown.done();
    if (!reader.error().empty()) {
        std::cerr << "map-view: " << reader.error() << "\n";
        return reader.io_error() ? 2 : 1;
    }
    warn_if_cut(reader);
    s->records = reader.records();
    s->ended = reader.cut() ? "cut" : exited ? "exit" : "open";
    return 0;
}

// Seconds with six decimals: "1.250000".
std::string seconds(uint64_t ns) {
    char text[32];
    snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(ns / 1000000000),
             static_cast<unsigned long long>(ns % 1000000000 / 1000));
    return text;
}

void write_history_line(output &out, const history_summary &s, table_style *style) {
    if (style->terminal && !style->histories_headed) {
        out << "history\tpid\tparent\tprogram\tend\trecords\tstart\tseconds\tpeak in use\n";
        style->histories_headed = true;
    }
    out << s.file << '\t' << s.head.pid << '\t' << s.head.ppid << '\t'
        << quoted_program(s.head.program) << '\t' << s.ended << '\t' << s.records << '\t'
        << s.head.start << '\t' << seconds(s.span_ns) << '\t' << bytes_field(s.peak_in_use, *style) << '\n';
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

// The images of one process replace each other in the order they started
// (the start times), the file suffixes breaking a tie; every image but the
// last that has no exit record ended by exec.
void link_images(std::vector<history_summary> *all) {
    std::map<uint64_t, std::vector<size_t>> by_pid;
    for (size_t i = 0; i < all->size(); ++i)
        by_pid[(*all)[i].head.pid].push_back(i);
    for (auto &[pid, images] : by_pid) {
        std::sort(images.begin(), images.end(), [&](size_t a, size_t b) {
            const history_summary &x = (*all)[a], &y = (*all)[b];
            return x.head.start != y.head.start ? x.head.start < y.head.start : x.image < y.image;
        });
        for (size_t k = 0; k + 1 < images.size(); ++k) {
            history_summary &earlier = (*all)[images[k]];
            history_summary &later = (*all)[images[k + 1]];
            if (earlier.ended == "open")
                earlier.ended = "exec";
            earlier.replaced_by = static_cast<long>(images[k + 1]);
            later.has_parent = true;
        }
    }
    // A process's first image was forked by its parent's image that had
    // started last before it.
    for (auto &[pid, images] : by_pid) {
        history_summary &first = (*all)[images.front()];
        auto parent = by_pid.find(first.head.ppid);
        if (parent == by_pid.end() || first.head.ppid == pid)
            continue;
        size_t chosen = parent->second.front();
        for (size_t i : parent->second)
            if ((*all)[i].head.start <= first.head.start)
                chosen = i;
        (*all)[chosen].forks.push_back(images.front());
        first.has_parent = true;
    }
    for (history_summary &s : *all)
        std::sort(s.forks.begin(), s.forks.end(), [&](size_t a, size_t b) {
            const history_summary &x = (*all)[a], &y = (*all)[b];
            return x.head.start != y.head.start ? x.head.start < y.head.start
                                                : x.head.pid < y.head.pid;
        });
}

// A process: its images one under the other, each followed by the
// processes it forked, indented.
void write_tree_text(output &out, const std::vector<history_summary> &all, size_t first,
                     size_t depth) {
    for (long i = static_cast<long>(first); i >= 0; i = all[static_cast<size_t>(i)].replaced_by) {
        const history_summary &s = all[static_cast<size_t>(i)];
        out << std::string(depth * 2, ' ') << (static_cast<size_t>(i) == first ? "" : "exec ")
            << s.head.pid << ' ' << quoted_program(s.head.program) << ' ' << s.file << ": "
            << s.records << " records, " << seconds(s.span_ns) << " s, peak "
            << bytes_text(s.peak_in_use) << " in use, " << s.ended;
        if (!s.strategies.read.empty())
            out << ", strategy " << strategy_text(s.strategies);
        out << '\n';
        out.step();
        for (size_t child : s.forks)
            write_tree_text(out, all, child, depth + 1);
    }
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
        if (!looks_like_history(path)) {
            std::cerr << "map-view: list --tree: " << path << " is not a history\n";
            status = 1;
            continue;
        }
        history_summary s;
        if (int failed = summarize_history(path, &s)) {
            status = std::max(status, failed);
            continue;
        }
        all.push_back(std::move(s));
    }
    link_images(&all);
    std::vector<size_t> roots;
    for (size_t i = 0; i < all.size(); ++i)
        if (!all[i].has_parent)
            roots.push_back(i);
    std::sort(roots.begin(), roots.end(), [&](size_t a, size_t b) {
        return all[a].head.start != all[b].head.start ? all[a].head.start < all[b].head.start
                                                      : all[a].head.pid < all[b].head.pid;
    });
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

int run_list(int argc, char **argv) {
    bool json = false, tree = false;
    std::vector<std::string> paths;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--tree") {
            tree = true;
        } else if (arg == "--help" || arg == "-h") {
            return print_help("list");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("list", "unexpected argument '" + arg + "'");
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty())
        return usage_error("list", "no file named");
    if (tree)
        return list_tree(paths, json);

    // Every file is listed that can be; the status is the worst one's.
    int status = 0;
    output out(stdout);
    bool listed = false;
    table_style style;
    style.terminal = !json && on_terminal(stdout);
    if (json)
        out << '[';
    // Histories first read through, so that an exec is told from an open end.
    std::vector<history_summary> histories;
    std::vector<int> history_of(paths.size(), -1);
    for (size_t k = 0; k < paths.size(); ++k) {
        if (!looks_like_history(paths[k]))
            continue;
        history_summary s;
        if (int failed = summarize_history(paths[k], &s)) {
            status = std::max(status, failed);
            history_of[k] = -2;
            continue;
        }
        history_of[k] = static_cast<int>(histories.size());
        histories.push_back(std::move(s));
    }
    link_images(&histories);
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::string &path = paths[k];
        if (history_of[k] == -2)
            continue;
        if (history_of[k] >= 0) {
            const history_summary &s = histories[static_cast<size_t>(history_of[k])];
            if (json) {
                out << (listed ? ",\n  " : "\n  ");
                write_history_fields(out, s);
                out << '}';
            } else {
                write_history_line(out, s, &style);
            }
            listed = true;
            out.step();
            continue;
        }
        const std::string name = path == "-" ? "<stdin>" : path;
        std::string text, error;
        if (!read_input(path, &text, &error)) {
            std::cerr << "map-view: " << error << "\n";
            status = 2;
            continue;
        }
        parse_result parsed = parse_maps(text);
        if (!parsed.error.empty()) {
            report_input_error(name, parsed.error_line, parsed.error);
            status = status ? status : 1;
            continue;
        }
        for (const memory_map &map : parsed.maps) {
            map_summary summary = summarize(map);
            if (json) {
                out << (listed ? ",\n  " : "\n  ");
                write_object(out, name, map, summary);
            } else {
                write_line(out, name, map, summary, &style);
            }
            listed = true;
            out.step();
        }
    }
    if (json)
        out << (listed ? "\n]\n" : "]\n");
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    return status;
}

} // namespace map_view
