/*
 * Replays allocation records into a table of held blocks and per-stack totals, and keeps packed
 * copies of it at intervals. The writer's path is add, which applies a record to live_ and has
 * keep pack and compress the result every stretch_ records, with thin making room. A reader takes
 * a copy from kept_before and brings it forward with apply, through the same apply_hold. Records
 * must come in order, and lock_ guards the store's state, while readers work on holdings of their
 * own.
 */
#include "serve_holds.h"

#include <algorithm>

#include "map.h"
#include "serve_checkpoint.h"
#include "serve_varint.h"

namespace map_view::serve {

// Mixes the frames in one after another, so the same frames in another order hash differently; the
// last shift folds high bits into the low ones.
size_t stack_table::frames_hash::operator()(const std::vector<uint64_t> &frames) const {
    uint64_t x = frames.size();
    for (uint64_t f : frames) {
        x ^= f + 0x9e3779b97f4a7c15ull + (x << 6) + (x >> 2);
        x *= 0xff51afd7ed558ccdull;
    }
    return static_cast<size_t>(x ^ (x >> 33));
}

uint32_t stack_table::intern(const std::vector<uint64_t> &stack) {
    // A new stack's id is its index in frames, so ids run from 0 without gaps; a known stack keeps
    // the id it has.
    auto [it, added] = ids.try_emplace(stack, static_cast<uint32_t>(frames.size()));
    // The pointer stays good as the table grows: an unordered_map does not move its keys when it
    // rehashes.
    if (added)
        frames.push_back(&it->first);
    return it->second;
}

// As the page's flame graph holds blocks: a free ends a hold, a placement
// begins one with its record's stack, a resize in place keeps the stack with
// the bytes asked anew.
void apply_hold(holdings *h, const history::record &r, uint32_t stack) {
    h->after = r.seq;
    if (r.result == history::result_kind::abort)
        return;
    // Frees go first, so a record that frees a header and places a block at the same one leaves
    // the new hold standing.
    for (const history::effect &e : r.effects)
        if (e.kind == history::effect_kind::free) {
            h->by_header.erase(e.value);
            h->resized.erase(e.value);
        }
    // The last test also keeps the subtraction below from wrapping under zero.
    if (!history::allocates(r.call) || r.result != history::result_kind::pointer ||
        r.value < header_bytes)
        return;
    const uint64_t header = r.value - header_bytes, bytes = history::requested(r);
    if (h->asked.size() <= stack)
        h->asked.resize(stack + 1);
    // Totals only grow: a resize in place counts again here, and a free takes nothing off.
    h->asked[stack].bytes += bytes;
    h->asked[stack].blocks += 1;
    const history::effect *resize = r.find(history::effect_kind::resize);
    if (resize == nullptr || resize->value != header) {
        h->by_header[header] = hold{stack, bytes, r.seq};
        h->resized.erase(header);
        return;
    }
    auto held = h->by_header.find(header);
    // A resize of a block not held adds to the totals but begins no hold.
    if (held == h->by_header.end())
        return;
    held->second.bytes = bytes;
    h->resized[header].push_back({r.seq, stack});
}

// In header order, each header from the one before, the records as they
// are: a block still held, and a stack's totals unchanged, pack to the same
// bytes as in the holdings kept before, which they are compressed against.
std::string pack_holdings(const holdings &h) {
    std::vector<std::pair<uint64_t, hold>> held(h.by_header.begin(), h.by_header.end());
    std::sort(held.begin(), held.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string out;
    put_varint(&out, h.after);
    put_varint(&out, held.size());
    uint64_t header = 0;
    for (const auto &[at, b] : held) {
        // Steps keep the numbers small: headers 4096 and 4160 are written as 4096 and 64.
        put_varint(&out, at - header);
        header = at;
        put_varint(&out, b.stack);
        put_varint(&out, b.bytes);
        put_varint(&out, b.placed);
    }
    put_varint(&out, h.asked.size());
    for (const stack_total &t : h.asked) {
        put_varint(&out, t.bytes);
        put_varint(&out, t.blocks);
    }
    std::vector<uint64_t> resized;
    for (const auto &[at, list] : h.resized)
        resized.push_back(at);
    std::sort(resized.begin(), resized.end());
    put_varint(&out, resized.size());
    header = 0;
    for (uint64_t at : resized) {
        put_varint(&out, at - header);
        header = at;
        const std::vector<resize_in_place> &list = h.resized.at(at);
        put_varint(&out, list.size());
        for (const resize_in_place &r : list) {
            put_varint(&out, r.record);
            put_varint(&out, r.stack);
        }
    }
    return out;
}

bool unpack_holdings(const std::string &packed, holdings *h) {
    size_t at = 0;
    uint64_t count = 0, header = 0;
    *h = holdings{};
    if (!get_varint(packed, &at, &h->after) || !get_varint(packed, &at, &count))
        return false;
    // The count comes from the packed bytes, so the reserve is capped by their length, which the
    // entries cannot outnumber.
    h->by_header.reserve(static_cast<size_t>(std::min<uint64_t>(count, packed.size())));
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t step, stack, bytes, placed;
        if (!get_varint(packed, &at, &step) || !get_varint(packed, &at, &stack) || !get_varint(packed, &at, &bytes) ||
            !get_varint(packed, &at, &placed) || placed > h->after)
            return false;
        header += step;
        h->by_header[header] = hold{static_cast<uint32_t>(stack), bytes, placed};
    }
    if (!get_varint(packed, &at, &count) || count > packed.size())
        return false;
    h->asked.resize(static_cast<size_t>(count));
    for (stack_total &t : h->asked)
        if (!get_varint(packed, &at, &t.bytes) || !get_varint(packed, &at, &t.blocks))
            return false;
    header = 0;
    if (!get_varint(packed, &at, &count))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t step, resizes;
        if (!get_varint(packed, &at, &step) || !get_varint(packed, &at, &resizes) || resizes > packed.size())
            return false;
        header += step;
        std::vector<resize_in_place> &list = h->resized[header];
        list.resize(static_cast<size_t>(resizes));
        for (resize_in_place &r : list) {
            uint64_t record, stack;
            if (!get_varint(packed, &at, &record) || !get_varint(packed, &at, &stack) || record > h->after)
                return false;
            r = {record, static_cast<uint32_t>(stack)};
        }
    }
    // Bytes left over mean the counts did not match the data, so that fails too.
    return at == packed.size();
}

void holds_store::add(const history::record &r) {
    std::lock_guard<std::mutex> hold(lock_);
    // Empty holdings are kept at record 0 before the first record is applied, so a reader asking
    // for an early record still finds a start.
    if (live_.after == 0 && kept_.empty())
        keep();
    apply_hold(&live_, r, table_.intern(r.frames));
    if (r.seq % stretch_ == 0)
        keep();
}

namespace {

// Kept holdings in a run each compressed against the one before it, the
// first alone: most blocks held, and most stacks' totals, are as they were
// there, and a rebuild expands at most this many.
constexpr size_t chain = 16;

} // namespace

// Called with the lock held.
void holds_store::keep() {
    std::string list = pack_holdings(live_);
    // Holdings 0, 16, 32 and so on stand alone; the others need the one before them to be
    // expanded.
    const bool alone = kept_.size() % chain == 0;
    auto packed = std::make_shared<const std::string>(
        compress_list(list, alone ? nullptr : &last_list_));
    last_list_.swap(list);
    kept_bytes_ += packed->capacity();
    // Appended in record order, which the binary search in kept_before relies on.
    kept_.push_back({live_.after, std::move(packed), alone});
    while (kept_.size() > 2 && kept_bytes_ > limits_.bytes)
        thin();
}

// Every other one dropped, from the second on (the newest stays), the
// stretch between those kept doubled, and the runs made again of those
// left. Called with the lock held: rare, a few times over a history.
void holds_store::thin() {
    stretch_ *= 2;
    std::vector<kept> left;
    std::string list, before, error;
    kept_bytes_ = 0;
    for (size_t i = 0; i < kept_.size(); ++i) {
        kept &k = kept_[i];
        // Ones about to be dropped are expanded as well, since the next may be compressed against
        // them; before then holds this one's list.
        expand_list(*k.packed, k.alone ? nullptr : &before, &list, &error);
        before.swap(list);
        // Let go as the new ones come, so that the two together hold
        // little more than either.
        k.packed.reset();
        // With the stretch going from 8192 to 16384, holdings at 0, 8192, 16384 and 24576 become
        // 0, 16384 and 24576, the last only for being newest.
        if (k.after % stretch_ != 0 && i + 1 != kept_.size())
            continue;
        const bool alone = left.size() % chain == 0;
        auto packed = std::make_shared<const std::string>(
            compress_list(before, alone ? nullptr : &last_list_));
        // The newest is never dropped, so this ends as its list, which the next keep compresses
        // against.
        last_list_ = before;
        kept_bytes_ += packed->capacity();
        left.push_back({k.after, std::move(packed), alone});
    }
    kept_.swap(left);
}

// With live_ at 0 and nothing kept, the next add starts over as on a new store.
void holds_store::reset() {
    std::lock_guard<std::mutex> hold(lock_);
    table_ = stack_table{};
    live_ = holdings{};
    kept_.clear();
    last_list_.clear();
    stretch_ = std::max<uint64_t>(1, limits_.first_stretch);
    kept_bytes_ = 0;
}

bool holds_store::kept_before(uint64_t at, holdings *out) const {
    // Shared pointers are copied under the lock and expanded outside it, so add can go on, and
    // thin can let go of its own without pulling these away.
    std::vector<std::shared_ptr<const std::string>> run;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto after = std::upper_bound(kept_.begin(), kept_.end(), at,
                                      [](uint64_t a, const kept &k) { return a < k.after; });
        if (after == kept_.begin())
            return false;
        auto first = std::prev(after);
        // Ends at the latest at the first one kept, which is alone. For record 20000 with holdings
        // every 8192, the nearest is 16384, and those at 0, 8192 and 16384 are expanded in turn.
        while (!first->alone)
            --first;
        for (auto k = first; k != after; ++k)
            run.push_back(k->packed);
    }
    std::string list, before, error;
    for (size_t i = 0; i < run.size(); ++i) {
        if (!expand_list(*run[i], i ? &before : nullptr, &list, &error))
            return false;
        before.swap(list);
    }
    return unpack_holdings(before, out);
}

void holds_store::apply(holdings *h, const history::record &r) const {
    uint32_t stack;
    {
        // Held for the lookup only: the holdings changed are the caller's.
        std::lock_guard<std::mutex> hold(lock_);
        auto it = table_.ids.find(r.frames);
        stack = it == table_.ids.end() ? 0 : it->second;
    }
    apply_hold(h, r, stack);
}

// In no set order. A block resized after `last` still counts if placed by then, with its newest
// bytes.
std::vector<hold> holds_store::still_held(uint64_t last, uint64_t *after) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<hold> out;
    for (const auto &[header, h] : live_.by_header)
        if (h.placed <= last)
            out.push_back(h);
    *after = live_.after;
    return out;
}

std::vector<std::vector<uint64_t>> holds_store::stacks(const std::vector<uint32_t> &ids) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::vector<uint64_t>> out;
    out.reserve(ids.size());
    // An unknown id gets an empty stack, so answers stay in step with the ids asked for.
    for (uint32_t id : ids)
        out.push_back(id < table_.frames.size() ? *table_.frames[id] : std::vector<uint64_t>{});
    return out;
}

uint64_t holds_store::kept_bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kept_bytes_;
}

} // namespace map_view::serve
