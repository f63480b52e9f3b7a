/*
 * Reads a run's histories into summaries, then joins the summaries into a tree and prints it. The
 * order of calls matters: summarize_history fills one entry per file, link_images works on the
 * whole vector, and tree_roots and write_tree_text rely on the links it leaves. Those links are
 * indexes into that vector, so it must not be reordered once linked.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "follow_list.h"
#include "progress.h"
#include "replay.h"
#include "run_tree.h"
#include "terminal.h"
#include "text.h"

namespace map_view {

namespace {

// The .2, .3 ... the allocator appends when a process's file name is taken
// (by the image before its exec); 1 without one.
unsigned image_of(const std::string &file) {
    // The last dot counts, and it must lie in the file name, not in a folder: in "a.2/map" the
    // slash comes after the dot, so the result is 1. At most three digits may follow, which keeps
    // n at 999 or less.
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

} // namespace

int summarize_history(const std::string &path, bool warn_cut, history_summary *s) {
    history::history_reader reader;
    if (!reader.open(path)) {
        std::cerr << "map-view: " << reader.error() << "\n";
        return reader.io_error() ? 2 : 1;
    }
    return summarize_history(reader, path, warn_cut, s);
}

// `asked` is added to and not set, so *s must come in fresh. On failure it may be left partly
// filled.
int summarize_history(history::history_reader &reader, const std::string &path, bool warn_cut,
                      history_summary *s) {
    reader.expand_frames(false);
    history::replay_state state;
    if (int status = follow_list(&reader, &state))
        return status;
    s->file = reader.name();
    s->head = reader.head();
    s->snapshot = reader.has_snapshot();
    s->image = image_of(path);
    // Set before the first record, since a history that begins with a snapshot can have bytes in
    // use already.
    s->peak_in_use = state.in_use();
    bool exited = false;
    {
        progress shown("read " + reader.name());
        while (const history::record *r = reader.next()) {
            s->peak_in_use = std::max(s->peak_in_use, state.in_use());
            if (history::allocates(r->call) && r->result == history::result_kind::pointer)
                s->asked += history::requested(*r);
            s->span_ns = r->ns;
            note_strategy(*r, &s->strategies);
            // Overwritten by each record, so it ends up true only when the exit record is the last
            // one.
            exited = r->call == history::call_kind::exit;
            shown.step(reader);
        }
    }
    if (int status = finish_reading(reader, false))
        return status;
    if (warn_cut)
        warn_if_cut(reader);
    s->records = reader.records();
    s->ended = reader.cut() ? "cut" : exited ? "exit" : "open";
    return 0;
}

std::string seconds(uint64_t ns) {
    char text[32];
    // The division by 1000 drops what is below a microsecond: 1250000999 ns gives "1.250000". The
    // padding to six digits keeps 5000 ns as "0.000005".
    snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(ns / 1000000000),
             static_cast<unsigned long long>(ns % 1000000000 / 1000));
    return text;
}

// The images of one process replace each other in the order they started
// (the start times), the file suffixes breaking a tie; every image but the
// last that has no exit record ended by exec.
void link_images(std::vector<history_summary> *all) {
    // `forks` is appended to, so the links must be made once, on summaries that have none yet.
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
            // An image with an exit record or a cut file keeps that ending even though another
            // follows it.
            if (earlier.ended == "open")
                earlier.ended = "exec";
            earlier.replaced_by = static_cast<long>(images[k + 1]);
            later.has_parent = true;
        }
    }
    // A process's first image was forked by its parent's image that had
    // started last before it.
    for (auto &[pid, images] : by_pid) {
        // The front is the earliest image because the loop above has sorted every process; forks
        // therefore need a second pass.
        history_summary &first = (*all)[images.front()];
        // A parent not in the list, or a process naming itself as parent, leaves the image a root;
        // linked to itself, it would make write_tree_text recurse without end.
        auto parent = by_pid.find(first.head.ppid);
        if (parent == by_pid.end() || first.head.ppid == pid)
            continue;
        // Images are in start order, so the last match wins: with parent images started at 10, 20
        // and 30, a child started at 25 goes to the one of 20. If none started before the child,
        // the first image is taken.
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

std::vector<size_t> tree_roots(const std::vector<history_summary> &all) {
    std::vector<size_t> roots;
    for (size_t i = 0; i < all.size(); ++i)
        if (!all[i].has_parent)
            roots.push_back(i);
    std::sort(roots.begin(), roots.end(), [&](size_t a, size_t b) {
        return all[a].head.start != all[b].head.start ? all[a].head.start < all[b].head.start
                                                      : all[a].head.pid < all[b].head.pid;
    });
    return roots;
}

size_t main_image(const std::vector<history_summary> &all) {
    // Members are added in the order of `all`, so a position among them is an index in `all` too.
    std::vector<run_member> members;
    for (const history_summary &s : all)
        members.push_back({s.file, s.head, s.records, s.asked});
    return main_member(members);
}

void write_tree_text(output &out, const std::vector<history_summary> &all, size_t first,
                     size_t depth) {
    // Follows the exec chain in a loop at one depth and recurses for the forked children; a
    // replaced_by of -1 ends the chain, hence the signed index.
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

} // namespace map_view
