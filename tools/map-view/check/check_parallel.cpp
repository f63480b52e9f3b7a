#include "check_parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "history_batch.h"
#include "list_skeleton.h"

namespace map_view::history {

namespace {

struct piece {
    std::string text;
    size_t base_line = 0;
    uint64_t records = 0; // handed out by the reader
};

struct segment {
    // The list where it starts; null for the history's own start.
    std::unique_ptr<list_skeleton::image> from;
    std::condition_variable more; // a piece came, or the segment was closed
    std::deque<piece> pieces;
    uint64_t first = 0, records = 0;
    bool closed = false;
    // Closed at the end of the history, where the moves still awaited are
    // noted.
    bool finish = false;
    bool held = true; // no record of it broke a rule
    check_outcome outcome;
};

constexpr uint64_t none = UINT64_MAX;
// What a segment in flight holds for each block of its list, all told: the
// image, the checkpoint made of it, and the checker's replayed list.
constexpr size_t bytes_per_block = 320;

struct run {
    history_reader &reader;
    const std::string &path;
    parallel_check how;

    std::mutex lock;
    std::condition_variable claimable, room;
    std::vector<std::unique_ptr<segment>> segments;
    size_t next_claim = 0, in_flight = 0, queued = 0;
    bool no_more = false;
    // The earliest record found to break a rule: segments after it are
    // not needed.
    std::atomic<uint64_t> stop_at{none};
    // Images a checker is done with, for the next checkpoints to reuse
    // (a fresh one costs its pages' first touch).
    std::vector<std::unique_ptr<list_skeleton::image>> spare;
    std::vector<std::string> spare_texts; // pieces parsed, their room kept

    run(history_reader &r, const std::string &p, const parallel_check &h)
        : reader(r), path(p), how(h) {}

    segment *open_segment(std::unique_lock<std::mutex> &hold,
                          std::unique_ptr<list_skeleton::image> from);
    void close_segment(segment *s, bool finish);
    void add_piece(segment *s, const text_piece &p);
    void checker_loop();
    void check_segment(segment *s);
    void fail(segment *s, check_outcome &&o);
};

// A segment from the list `from` (the history's own start when null).
segment *run::open_segment(std::unique_lock<std::mutex> &hold,
                           std::unique_ptr<list_skeleton::image> from) {
    // Each segment in flight holds a list, as an image and then as a
    // checker's: their number is bounded, by the memory of a large list too.
    size_t blocks = from ? from->nodes.size() : 0;
    size_t most = std::min(how.checkers + 1,
                           std::max<size_t>(2, how.list_bytes / (bytes_per_block * (blocks + 1))));
    room.wait(hold, [&] { return in_flight < most || stop_at.load() != none; });
    auto s = std::make_unique<segment>();
    s->first = from ? from->applied : 0;
    s->from = std::move(from);
    segments.push_back(std::move(s));
    ++in_flight;
    claimable.notify_one();
    return segments.back().get();
}

void run::close_segment(segment *s, bool finish) {
    std::lock_guard<std::mutex> hold(lock);
    s->closed = true;
    s->finish = finish;
    s->more.notify_all();
}

void run::add_piece(segment *s, const text_piece &p) {
    std::unique_lock<std::mutex> hold(lock);
    room.wait(hold, [&] { return queued < how.queued_bytes || stop_at.load() != none; });
    if (stop_at.load() != none)
        return;
    piece copy;
    // The reader's text is taken, and a spare string left for its room.
    if (!spare_texts.empty()) {
        copy.text = std::move(spare_texts.back());
        spare_texts.pop_back();
    }
    copy.text.swap(p.text);
    copy.base_line = p.base_line;
    copy.records = p.records;
    queued += copy.text.size();
    s->records += p.records;
    s->pieces.push_back(std::move(copy));
    s->more.notify_one();
}

void run::fail(segment *s, check_outcome &&o) {
    s->held = false;
    s->outcome = std::move(o);
    uint64_t at = s->outcome.index, was = stop_at.load();
    while (at < was && !stop_at.compare_exchange_weak(was, at)) {
    }
}

void run::check_segment(segment *s) {
    const header &head = reader.head();
    checker c(head, reader.start());
    std::string error;
    bool from_start = !s->from;
    bool started = from_start ? c.start(&error) : c.start(s->from->checkpoint(), &error);
    if (s->from) {
        std::lock_guard<std::mutex> hold(lock);
        if (spare.size() < 2)
            spare.push_back(std::move(s->from));
    }
    s->from.reset();
    if (!started) {
        check_outcome o;
        o.ok = false;
        o.index = s->first;
        o.rule = "a snapshot is a list: regions tiled by their blocks";
        o.recorded = error;
        o.report = "check: " + reader.name() + ": " +
                   (from_start ? "snapshot: " : "the list after record " +
                                                       std::to_string(s->first) + ": ") +
                   error + "\n";
        fail(s, std::move(o));
        return;
    }
    batch b;
    check_outcome o;
    while (true) {
        piece p;
        {
            std::unique_lock<std::mutex> hold(lock);
            s->more.wait(hold, [&] {
                return !s->pieces.empty() || s->closed || stop_at.load() < s->first;
            });
            if (stop_at.load() < s->first)
                return;
            if (s->pieces.empty())
                break;
            p = std::move(s->pieces.front());
            s->pieces.pop_front();
            queued -= p.text.size();
            room.notify_one();
        }
        b.text.swap(p.text);
        parse_text_batch(head, &b);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (spare_texts.size() < 2 * how.checkers)
                spare_texts.push_back(std::move(b.text));
        }
        for (uint64_t i = 0; i < p.records && i < b.count; ++i) {
            record &r = b.records[i];
            r.line += p.base_line;
            if (c.next(r, &o))
                continue;
            o.checked = c.position();
            o.record_text = format_record(r, head.version);
            // A rule broken before the record was applied leaves the list
            // as it was; a contradiction leaves it part-way.
            report_stream_failure(reader, path, r.line, o.contradiction ? nullptr : &c.state(),
                                  &o);
            fail(s, std::move(o));
            return;
        }
    }
    if (s->finish) {
        c.finish(&o);
        s->outcome.cut_move = o.cut_move;
    }
}

void run::checker_loop() {
    while (true) {
        segment *s;
        {
            std::unique_lock<std::mutex> hold(lock);
            claimable.wait(hold, [&] { return next_claim < segments.size() || no_more; });
            if (next_claim == segments.size())
                return;
            s = segments[next_claim++].get();
        }
        check_segment(s);
        std::lock_guard<std::mutex> hold(lock);
        // What it did not take is dropped.
        for (const piece &p : s->pieces)
            queued -= p.text.size();
        s->pieces.clear();
        --in_flight;
        room.notify_all();
    }
}

// The records of the segment to cut: some two for each checker in the
// history, as far as its size tells, so that the last ones, checked after
// the reading ends, are short; at most how.segment_records; and not so few
// that copying the list for each is a large part of following it.
uint64_t segment_size(const history_reader &reader, const list_skeleton &list,
                      const parallel_check &how) {
    uint64_t size = how.segment_records;
    uint64_t read = reader.bytes_read(), total = reader.bytes_total();
    if (read && total > read) {
        double records = double(list.applied()) * double(total) / double(read);
        size = std::min<uint64_t>(size, uint64_t(records / double(2 * how.checkers)));
    }
    if (how.least_records == 0)
        return size;
    return std::max({size, how.least_records, uint64_t(list.state().nodes.size() / 4)});
}

// As many checkers as threads can be started for, up to how.checkers.
std::vector<std::thread> start_checkers(run &work) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::max<size_t>(1, work.how.checkers); ++i) {
        try {
            threads.emplace_back([&work] { work.checker_loop(); });
        } catch (const std::system_error &) {
            break;
        }
    }
    return threads;
}

// A piece's records have all been applied when it is done: the segment is
// cut after it once long enough, and the next one starts from the list as
// it stands.
void cut_after_piece(run &work, const list_skeleton &list, segment **current,
                     const text_piece &p) {
    work.add_piece(*current, p);
    if ((*current)->records < segment_size(work.reader, list, work.how) || list.lost() ||
        work.stop_at.load() != none)
        return;
    work.close_segment(*current, false);
    std::unique_ptr<list_skeleton::image> from;
    {
        std::lock_guard<std::mutex> hold(work.lock);
        if (!work.spare.empty()) {
            from = std::move(work.spare.back());
            work.spare.pop_back();
        }
    }
    if (from)
        *from = list.state();
    else
        from = std::make_unique<list_skeleton::image>(list.state());
    std::unique_lock<std::mutex> hold(work.lock);
    *current = work.open_segment(hold, std::move(from));
}

// Reads the records and follows the list, until the end of the history or
// until a checker finds a rule broken.
void follow_list(run &work, list_skeleton *list, const std::function<void()> &each) {
    history_reader &reader = work.reader;
    while (work.stop_at.load() == none) {
        const record *r = reader.next();
        if (!r)
            break;
        if (const record *later = reader.peek(8))
            list->prefetch_slot(*later);
        if (const record *later = reader.peek(3))
            list->prefetch_block(*later);
        list->apply(*r);
        if (each)
            each();
    }
}

// Once every checker is done: the first segment's broken rule, or all
// rules hold (with the move the last segment found still awaited, when it
// was finished).
check_outcome parallel_outcome(const run &work, const list_skeleton &list, bool finishing,
                               const segment &last) {
    for (const auto &s : work.segments)
        if (!s->held)
            return s->outcome;
    check_outcome outcome;
    outcome.checked = list.applied();
    if (!work.reader.error().empty()) {
        outcome.ok = false;
        return outcome;
    }
    outcome.report = all_rules_hold(list.applied());
    if (finishing)
        outcome.cut_move = last.outcome.cut_move;
    return outcome;
}

} // namespace

check_outcome check_in_parallel(history_reader &reader, const std::string &path,
                                const parallel_check &how, const std::function<void()> &each) {
    run work(reader, path, how);
    std::vector<std::thread> threads = start_checkers(work);
    if (threads.empty())
        return check_stream(reader, path, each);
    work.how.checkers = threads.size();
    list_skeleton list;
    list.reset(reader.start());
    segment *current;
    {
        std::unique_lock<std::mutex> hold(work.lock);
        current = work.open_segment(hold, nullptr);
    }
    reader.on_piece_done([&](const text_piece &p) { cut_after_piece(work, list, &current, p); });
    follow_list(work, &list, each);
    reader.on_piece_done({});
    bool read_whole = work.stop_at.load() == none && reader.error().empty();
    // In a history cut inside a line, the release a move awaits may be the
    // line that was cut.
    bool finishing = read_whole && !reader.cut();
    work.close_segment(current, finishing);
    {
        std::lock_guard<std::mutex> hold(work.lock);
        work.no_more = true;
        work.claimable.notify_all();
    }
    for (std::thread &t : threads)
        t.join();
    return parallel_outcome(work, list, finishing, *current);
}

} // namespace map_view::history
