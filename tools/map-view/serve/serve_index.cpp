#include "serve_index.h"

#include "serve_checkpoint.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace map_view::serve {

void span::add(uint64_t value) {
    least = std::min(least, value);
    most = std::max(most, value);
    last = value;
}

void span::merge(const span &later) {
    least = std::min(least, later.least);
    most = std::max(most, later.most);
    last = later.last;
}

history_index::history_index(index_limits limits, holds_limits holds)
    : limits_(limits), holds_(holds),
      stretch_(std::max<uint64_t>(1, limits.first_stretch)) {}

bool history_index::open(const std::string &path, std::string *error) {
    return file_.open(path, error);
}

void history_index::fail(const std::string &error) {
    std::lock_guard<std::mutex> hold(lock_);
    progress_.failed = true;
    progress_.error = error;
}

void history_index::finish() {
    std::lock_guard<std::mutex> hold(lock_);
    progress_.done = true;
}

progress history_index::status() const {
    std::lock_guard<std::mutex> hold(lock_);
    progress p = progress_;
    p.stretch = stretch_;
    p.checkpoints = checkpoints_.size();
    p.checkpoint_bytes = checkpoint_bytes_;
    p.bucket = bucket_;
    return p;
}

bool history_index::header(history::header *out) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!have_preamble_)
        return false;
    *out = header_;
    return true;
}

// Called with the lock held, for the record just counted.
void history_index::add_to_chart(uint64_t in_use, uint64_t mapped, uint64_t ns) {
    const uint64_t record = progress_.records;
    const size_t bucket = static_cast<size_t>((record - 1) / bucket_);
    if (bucket == buckets_.size()) {
        chart_point p;
        p.first = bucket * bucket_ + 1;
        p.in_use = span{in_use, in_use, in_use};
        p.mapped = span{mapped, mapped, mapped};
        buckets_.push_back(p);
    } else {
        buckets_.back().in_use.add(in_use);
        buckets_.back().mapped.add(mapped);
    }
    buckets_.back().last = record;
    buckets_.back().ns = ns;
    if (buckets_.size() <= limits_.max_buckets)
        return;
    // Too fine: pairs merged, the bucket twice as long.
    size_t kept = 0;
    for (size_t i = 0; i < buckets_.size(); i += 2, ++kept) {
        chart_point merged = buckets_[i];
        if (i + 1 < buckets_.size()) {
            merged.in_use.merge(buckets_[i + 1].in_use);
            merged.mapped.merge(buckets_[i + 1].mapped);
            merged.last = buckets_[i + 1].last;
            merged.ns = buckets_[i + 1].ns;
        }
        buckets_[kept] = merged;
    }
    buckets_.resize(kept);
    bucket_ *= 2;
}

size_t history_index::chain_length() const { return std::max<size_t>(1, limits_.chain); }

history_index::checkpoint history_index::make_checkpoint() {
    std::string list = pack_list(live_);
    const bool alone = checkpoints_.size() % chain_length() == 0;
    checkpoint c{std::make_shared<const std::string>(compress_list(list, alone ? nullptr : &last_list_)),
                 next_, alone};
    last_list_.swap(list);
    return c;
}

// Called with the lock held, when live_ stands after a multiple of stretch_.
void history_index::keep_checkpoint(checkpoint c) {
    checkpoint_bytes_ += c.packed->capacity();
    checkpoints_.push_back(std::move(c));
}

bool history_index::thin_checkpoints() {
    // checkpoints_ changes on this thread only: read here without the lock.
    while (checkpoints_.size() > 2 && (checkpoints_.size() > limits_.max_checkpoints ||
                                       checkpoint_bytes_ > limits_.checkpoint_bytes)) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stretch_ *= 2;
        }
        // A run of old checkpoints at a time, from one compressed alone to
        // the next, gives way to the ones kept of it, compressed again: the
        // old ones let go as it goes, and every run left stands on its own.
        // `done` counts the new checkpoints in front, `old` the old one
        // looked at.
        std::string list, before, kept_list, error;
        size_t done = 0;
        for (size_t old = 0; done < checkpoints_.size();) {
            std::vector<checkpoint> kept;
            uint64_t dropped_bytes = 0;
            size_t end = done;
            do {
                const checkpoint &c = checkpoints_[end];
                if (!expand_list(*c.packed, c.alone ? nullptr : &before, &list, &error)) {
                    fail(file_.name() + ": " + error);
                    return false;
                }
                dropped_bytes += c.packed->capacity();
                if (old % 2 == 0) {
                    const bool alone = (done + kept.size()) % chain_length() == 0;
                    kept.push_back({std::make_shared<const std::string>(
                                        compress_list(list, alone ? nullptr : &kept_list)),
                                    c.where, alone});
                    kept_list = list;
                }
                before.swap(list);
                ++end;
                ++old;
            } while (end < checkpoints_.size() && !checkpoints_[end].alone);
            std::lock_guard<std::mutex> hold(lock_);
            checkpoint_bytes_ -= dropped_bytes;
            for (const checkpoint &c : kept)
                checkpoint_bytes_ += c.packed->capacity();
            checkpoints_.erase(checkpoints_.begin() + static_cast<ptrdiff_t>(done),
                               checkpoints_.begin() + static_cast<ptrdiff_t>(end));
            checkpoints_.insert(checkpoints_.begin() + static_cast<ptrdiff_t>(done), kept.begin(),
                                kept.end());
            done += kept.size();
        }
        last_list_.swap(kept_list);
    }
    return true;
}

bool history_index::restore(const checkpoint_chain &chain, history::replay_state *state,
                            std::string *error) {
    std::string list, before;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (!expand_list(*chain[i], i ? &before : nullptr, &list, error))
            return false;
        before.swap(list);
    }
    return unpack_list(before, state, error);
}

bool history_index::restart_if_rewritten() {
    if (!have_preamble_)
        return false;
    const uint64_t bytes = file_.file_bytes();
    const bool grown = bytes >= file_bytes_;
    file_bytes_ = bytes;
    if (grown && file_.first_bytes(first_bytes_.size()) == first_bytes_)
        return false;
    file_.restart();
    holds_.reset();
    {
        std::lock_guard<std::mutex> hold(lock_);
        const uint64_t restarts = progress_.restarts + 1;
        progress_ = progress{};
        progress_.restarts = restarts;
        have_preamble_ = false;
        checkpoints_.clear();
        positions_.clear();
        buckets_.clear();
        bucket_ = 1;
        stretch_ = std::max<uint64_t>(1, limits_.first_stretch);
        checkpoint_bytes_ = 0;
    }
    std::lock_guard<std::mutex> hold(last_lock_);
    have_last_ = false;
    last_from_ = restored_ = nullptr;
    return true;
}

// What a read has replayed and not yet shared with those who ask.
struct history_index::unshared {
    struct totals_after { uint64_t in_use, mapped, ns; };
    std::vector<totals_after> totals;
    bool exited = false;                // the exit record is among the totals
    std::vector<position> every_stride; // positions to keep, of every position_stride-th record
};

// The header and the snapshot, and the first checkpoint: the list they give.
bool history_index::read_start(bool at_end) {
    std::string error;
    preamble pre;
    if (!file_.read_preamble(&pre, &error)) {
        if (!error.empty())
            fail(error);
        else if (at_end)
            fail(file_.name() + ": the history ends before its header does");
        return false;
    }
    live_ = history::replay_state(pre.head.page_size);
    if (pre.has_snapshot && !live_.reset(pre.start, &error)) {
        fail(file_.name() + ": the snapshot: " + error);
        return false;
    }
    next_ = pre.first;
    // Some bytes of the header, which a file written anew by another
    // process changes (its pid and start), whatever its form.
    first_bytes_ = file_.first_bytes(256);
    file_bytes_ = file_.file_bytes();
    checkpoint first = make_checkpoint();
    std::lock_guard<std::mutex> hold(lock_);
    header_ = pre.head;
    have_preamble_ = true;
    positions_.push_back(next_);
    keep_checkpoint(std::move(first));
    progress_.bytes = next_.offset;
    return true;
}

// Shares what was replayed since the last time, with a checkpoint of the
// list as it stands when asked.
void history_index::share(unshared *done, bool with_checkpoint) {
    checkpoint c;
    if (with_checkpoint)
        c = make_checkpoint();
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &t : done->totals) {
        ++progress_.records;
        add_to_chart(t.in_use, t.mapped, t.ns);
    }
    done->totals.clear();
    progress_.ended = progress_.ended || done->exited;
    positions_.insert(positions_.end(), done->every_stride.begin(), done->every_stride.end());
    done->every_stride.clear();
    if (with_checkpoint)
        keep_checkpoint(std::move(c));
    progress_.bytes = next_.offset;
}

// Replayed here, and shared a checkpoint at a time: those who ask never
// wait for a whole read.
bool history_index::replay_read(const std::vector<history::record> &batch,
                                const std::vector<position> &starts, const position &end) {
    unshared done;
    std::string error;
    for (size_t i = 0; i < batch.size(); ++i) {
        const history::record &r = batch[i];
        if (!live_.apply(r, nullptr, &error)) {
            share(&done, false);
            fail(file_.name() + ": record " + std::to_string(r.seq) + " (line " +
                 std::to_string(r.line) + "): " + error);
            return false;
        }
        holds_.add(r);
        done.totals.push_back({live_.in_use(), live_.mapped(), r.ns});
        done.exited = done.exited || r.call == history::call_kind::exit;
        next_ = i + 1 < starts.size() ? starts[i + 1] : end;
        if (r.seq % limits_.position_stride == 0)
            done.every_stride.push_back(next_);
        if (r.seq % stretch_ == 0) {
            share(&done, true);
            if (!thin_checkpoints())
                return false;
        }
    }
    next_ = end;
    share(&done, false);
    return true;
}

bool history_index::read_more(bool at_end) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (progress_.failed)
            return false;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        progress_.file_bytes = file_.size();
    }
    if (!have_preamble_ && !read_start(at_end))
        return false;

    // Not kept between reads: a read's records take tens of megabytes,
    // which would stay resident while the reader waits for the file to grow.
    std::vector<history::record> batch;
    std::vector<position> starts;
    position end;
    std::string broken;
    file_.read_records(next_, std::numeric_limits<size_t>::max(), limits_.read_bytes, &batch,
                       &starts, &end, &broken);
    if (batch.empty() && !broken.empty()) {
        fail(broken);
        return false;
    }
    if (end.offset == next_.offset)
        return false;
    if (!replay_read(batch, starts, end))
        return false;
    if (!broken.empty()) {
        fail(broken);
        return false;
    }
    return true;
}

size_t history_index::read_size(uint64_t records) const {
    // About what that many records take, so that a short step reads little.
    constexpr uint64_t line_bytes = 192;
    return static_cast<size_t>(
        std::min<uint64_t>(limits_.step_read_bytes, records * line_bytes + 4096));
}

bool history_index::replay_to(uint64_t at, history::replay_state *state, position *where,
                              history::step *did, std::string *error) const {
    std::vector<history::record> batch;
    std::vector<position> starts;
    while (where->before < at) {
        batch.clear();
        starts.clear();
        position end;
        if (!file_.read_records(*where, static_cast<size_t>(at - where->before),
                                read_size(at - where->before), &batch, &starts, &end, error))
            return false;
        if (end.offset == where->offset) {
            *error = file_.name() + ": the file ends before record " + std::to_string(at);
            return false;
        }
        for (const history::record &r : batch)
            if (!state->apply(r, r.seq == at ? did : nullptr, error)) {
                *error = file_.name() + ": record " + std::to_string(r.seq) + " (line " +
                         std::to_string(r.line) + "): " + *error;
                return false;
            }
        *where = end;
    }
    return true;
}

bool history_index::checkpoint_before(uint64_t at, checkpoint_chain *chain, position *where,
                                      std::string *error) const {
    if (checkpoints_.empty()) {
        *error = "the history's header is not read yet";
        return false;
    }
    // The last one at or before it, found by its record: while they are
    // thinned, runs of them stand at two spacings.
    auto after = std::upper_bound(
        checkpoints_.begin(), checkpoints_.end(), at,
        [](uint64_t record, const checkpoint &c) { return record < c.where.before; });
    const size_t from = static_cast<size_t>(after - checkpoints_.begin()) - 1;
    size_t first = from;
    while (!checkpoints_[first].alone)
        --first;
    for (size_t i = first; i <= from; ++i)
        chain->push_back(checkpoints_[i].packed);
    *where = checkpoints_[from].where;
    return true;
}

bool history_index::read_from(position where, uint64_t last, std::vector<history::record> *out,
                              std::string *error) const {
    std::vector<position> starts;
    while (where.before < last) {
        starts.clear();
        position end;
        if (!file_.read_records(where, static_cast<size_t>(last - where.before),
                                read_size(last - where.before), out, &starts, &end, error))
            return false;
        if (end.offset == where.offset) {
            *error = file_.name() + ": the file ends before record " + std::to_string(last);
            return false;
        }
        where = end;
    }
    return true;
}

bool history_index::stretch_at(uint64_t first, uint64_t count, history::replay_state *state,
                               std::vector<history::record> *records, std::string *error) const {
    checkpoint_chain chain;
    position where;
    uint64_t page_size;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (first + count > progress_.records) {
            *error = "records " + std::to_string(first + 1) + " to " +
                     std::to_string(first + count) + " are past the last record read (" +
                     std::to_string(progress_.records) + ")";
            return false;
        }
        page_size = header_.page_size;
        if (!checkpoint_before(first, &chain, &where, error))
            return false;
    }
    // The records from the checkpoint on, read while it is expanded: a
    // compact history is decoded from the start of a frame, so the stretch
    // and the records before it are decoded in one pass, not two.
    std::vector<history::record> read;
    bool have_read = false;
    std::string read_error;
    std::thread reader([&] { have_read = read_from(where, first + count, &read, &read_error); });
    *state = history::replay_state(page_size);
    const bool restored = restore(chain, state, error);
    reader.join();
    if (!restored)
        return false;
    if (!have_read) {
        *error = read_error;
        return false;
    }
    records->clear();
    records->reserve(static_cast<size_t>(count));
    for (history::record &r : read) {
        if (r.seq > first + count)
            break;
        if (r.seq > first) {
            records->push_back(std::move(r));
        } else if (!state->apply(r, nullptr, error)) {
            *error = file_.name() + ": record " + std::to_string(r.seq) + " (line " +
                     std::to_string(r.line) + "): " + *error;
            return false;
        }
    }
    return true;
}

bool history_index::map_at(uint64_t at, const std::function<void(const map_step &)> &use,
                           std::string *error) const {
    uint64_t records, page_size;
    // The checkpoint at or before record `at` itself, which is replayed for
    // what it did, and those it is compressed against.
    checkpoint_chain chain;
    position from_where;
    {
        std::lock_guard<std::mutex> hold(lock_);
        records = progress_.records;
        page_size = header_.page_size;
        if (!checkpoint_before(at == 0 ? 0 : at - 1, &chain, &from_where, error))
            return false;
    }
    const std::shared_ptr<const std::string> &from = chain.back();
    if (at > records) {
        *error = "record " + std::to_string(at) + " is past the last record read (" +
                 std::to_string(records) + ")";
        return false;
    }
    map_step out;
    out.at = at;
    out.state = &last_;
    // Record `at` itself is replayed, for what it did: from the checkpoint
    // before it, or from the last step when that is before it and near.
    std::lock_guard<std::mutex> hold(last_lock_);
    position where;
    if (have_last_ && last_where_.before == at) {
        out.did = last_did_;
        use(out);
        return true;
    }
    // Going on from the last step costs a replay of the records between;
    // from the checkpoint, unpacking it (about as much a block as a record
    // replayed) and the records after it.
    if (have_last_ && last_where_.before < at &&
        at - last_where_.before <=
            last_.block_count() + at - std::min(at, from_where.before)) {
        where = last_where_;
    } else {
        // Unpacking costs some five times a copy: a checkpoint asked for
        // twice in a row (steps back and forth about it) is kept unpacked.
        have_last_ = false;
        if (restored_ == from) {
            last_ = restored_state_;
        } else if (last_from_ == from) {
            restored_ = nullptr;
            restored_state_ = history::replay_state(page_size);
            if (!restore(chain, &restored_state_, error))
                return false;
            restored_ = from;
            last_ = restored_state_;
        } else {
            last_ = history::replay_state(page_size);
            if (!restore(chain, &last_, error))
                return false;
        }
        last_from_ = from;
        where = from_where;
    }
    have_last_ = false;
    if (!replay_to(at, &last_, &where, &out.did, error))
        return false;
    have_last_ = true;
    last_where_ = where;
    last_did_ = out.did;
    use(out);
    return true;
}

bool history_index::records_at(uint64_t from, size_t count, std::vector<history::record> *out,
                               std::string *error) const {
    out->clear();
    if (from == 0 || count == 0)
        return true;
    uint64_t records;
    position where;
    {
        // Records are re-read from the position kept at or before them.
        std::lock_guard<std::mutex> hold(lock_);
        records = progress_.records;
        if (positions_.empty() || from > records)
            return true;
        const size_t i = static_cast<size_t>((from - 1) / limits_.position_stride);
        where = positions_[std::min(i, positions_.size() - 1)];
    }
    uint64_t last = std::min<uint64_t>(records, from + count - 1);
    std::vector<history::record> batch;
    std::vector<position> starts;
    while (where.before < last) {
        batch.clear();
        starts.clear();
        position end;
        if (!file_.read_records(where, static_cast<size_t>(last - where.before),
                                read_size(last - where.before), &batch, &starts, &end, error))
            return false;
        if (end.offset == where.offset)
            break;
        for (history::record &r : batch)
            if (r.seq >= from)
                out->push_back(std::move(r));
        where = end;
    }
    return true;
}

std::vector<chart_point> history_index::chart(uint64_t from, uint64_t to, size_t width) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<chart_point> points;
    const uint64_t records = progress_.records;
    from = std::max<uint64_t>(from, 1);
    to = std::min(to, records);
    if (records == 0 || from > to || width == 0 || buckets_.empty())
        return points;
    const size_t first = static_cast<size_t>((from - 1) / bucket_);
    const size_t last = static_cast<size_t>((to - 1) / bucket_);
    const size_t buckets = last - first + 1;
    const size_t count = std::min(buckets, width);
    points.reserve(count);
    for (size_t p = 0; p < count; ++p) {
        size_t begin = first + buckets * p / count, end = first + buckets * (p + 1) / count;
        chart_point point = buckets_[begin];
        for (size_t b = begin + 1; b < end; ++b) {
            point.in_use.merge(buckets_[b].in_use);
            point.mapped.merge(buckets_[b].mapped);
            point.last = buckets_[b].last;
            point.ns = buckets_[b].ns;
        }
        points.push_back(point);
    }
    return points;
}

} // namespace map_view::serve
