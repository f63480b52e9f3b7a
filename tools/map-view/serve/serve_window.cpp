#include "serve_window.h"

#include <algorithm>
#include <malloc.h>
#include <optional>
#include <thread>

#include "page_data.h"
#include "serve_before.h"

namespace map_view::serve {

window_span window_around(uint64_t at, uint64_t total, const window_limits &limits) {
    if (total <= limits.whole)
        return {0, total};
    // The step in the stretch's first half, so that stepping on stays in it
    // longer than stepping back.
    uint64_t count = std::min(limits.stretch, total);
    uint64_t first = at > count / 4 ? at - count / 4 : 0;
    first = std::min(first, total - count);
    return {first, count};
}

namespace {

// Every address named, from the cache where it is there; the others by the
// symboliser, all in one run, and kept.
std::vector<frame_name> cached_names(name_cache *cache, const std::vector<uint64_t> &addresses,
                                     const std::vector<history::module> &modules,
                                     std::string *warning) {
    std::lock_guard<std::mutex> hold(cache->lock);
    std::vector<uint64_t> unknown;
    for (uint64_t a : addresses)
        if (!cache->names.count(a))
            unknown.push_back(a);
    if (!unknown.empty()) {
        std::vector<frame_name> found = symbolise(unknown, modules, warning);
        for (size_t i = 0; i < unknown.size() && i < found.size(); ++i)
            cache->names[unknown[i]] = std::move(found[i]);
    }
    std::vector<frame_name> out;
    out.reserve(addresses.size());
    for (uint64_t a : addresses)
        out.push_back(cache->names[a]);
    return out;
}

} // namespace

bool window_body(const history_index &index, uint64_t at, const window_limits &limits,
                 name_cache *names, std::string *out, std::string *error) {
    return window_body(index, at, limits, names, held_body{}, nullptr, out, error);
}

namespace {

// What a body is made from: the stretch, the list before it (replayed to
// its end) and the page's data over them, which refers to the stretch.
struct window_parts {
    history::history h;
    history::replay_state list;
    std::optional<page_data> data;
};

} // namespace

bool window_body(const history_index &index, uint64_t at, const window_limits &limits,
                 name_cache *names, const held_body &held, sent_bodies *sent, std::string *out,
                 std::string *error, std::shared_ptr<const void> *leftovers) {
    const uint64_t total = index.status().records;
    if (at > total) {
        *error = "record " + std::to_string(at) + " is past the " + std::to_string(total) +
                 " records read";
        return false;
    }
    const window_span span = window_around(at, total, limits);
    // Once the body is sent: a stretch's records and lists, read on threads
    // of their own, leave their memory free in those threads' arenas,
    // given back then.
    std::shared_ptr<window_parts> parts(new window_parts, [](window_parts *p) {
        delete p;
        malloc_trim(0);
    });
    if (leftovers)
        *leftovers = parts;
    history::history &h = parts->h;
    h.name = index.name();
    if (!index.header(&h.head)) {
        *error = "the history's header is not read yet";
        return false;
    }
    // A stretch's holdings are rebuilt on a thread of their own while the
    // stretch and the list before it are read: each decodes its part of
    // the file.
    const bool stretch = span.count != total;
    bool held_read = !stretch;
    std::string held_error;
    stretch_before before;
    before.first = span.first;
    before.count = span.count;
    std::thread holder;
    if (stretch)
        holder = std::thread([&] {
            held_read = holdings_at(index, span.first, &before.at_first, &held_error);
            before.still_held = index.holds().still_held(span.first + span.count, &before.read);
        });
    const bool read = index.stretch_at(span.first, span.count, &parts->list, &h.records, error);
    if (holder.joinable())
        holder.join();
    if (!read)
        return false;
    if (!held_read) {
        *error = held_error;
        return false;
    }
    h.start = parts->list.to_snapshot();
    // A fork child's history starts from its snapshot; a stretch from the
    // list before its first record.
    h.has_snapshot = span.first > 0 || !h.start.regions.empty();
    h.modules = index.modules();
    page_data &data = parts->data.emplace(h, page_window{span.first, total});
    if (!data.build(error, &parts->list))
        return false;
    if (stretch)
        add_before_stacks(index, &before, &data);
    std::string warning;
    data.name_frames(
        [names](const std::vector<uint64_t> &addresses,
                const std::vector<history::module> &modules, std::string *why) {
            return cached_names(names, addresses, modules, why);
        },
        &warning);
    if (stretch)
        data.add_fields(before_fields(before, h.start, data));
    // Only a history sent whole grows at its end; a stretch is sent whole.
    if (sent == nullptr || stretch) {
        *out = page_body(data);
        return true;
    }
    std::shared_ptr<const sent_body> base =
        held.held ? find_sent(sent, held.records, held.check) : nullptr;
    *out = base ? body_after(data, *base) : page_body(data);
    keep_sent(sent, data, span.count);
    return true;
}

} // namespace map_view::serve
