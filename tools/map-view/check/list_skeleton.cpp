/*
 * Follows the block list record by record, keeping just enough of it to tell a checker where to
 * start. Blocks and regions sit in vectors and refer to each other by index; slots given up at an
 * unmap are reused, and by_header_ and region_by_base_ find them by address. reset loads the
 * snapshot, then apply must see the records in order, its effects passing what they placed to
 * later ones through record_progress. checkpoint turns a copied image back into ordered regions.
 * Once lost_ is set, records are only counted and their threads noted.
 */
#include "list_skeleton.h"

#include <algorithm>
#include <cstring>

namespace map_view::history {

namespace {

bool is_realloc(call_kind call) {
    return call == call_kind::realloc || call == call_kind::reallocarray;
}

} // namespace

uint32_t list_skeleton::map_region(uint64_t base, uint64_t length) {
    uint32_t region;
    if (!free_regions_.empty()) {
        region = free_regions_.back();
        free_regions_.pop_back();
    } else {
        region = static_cast<uint32_t>(state_.regions.size());
        state_.regions.emplace_back();
    }
    region_slot &slot = state_.regions[region];
    // A reused slot still holds the first and last of the region unmapped before it; without this
    // add_block would link the new block behind nodes already given up.
    slot = region_slot();
    slot.base = base;
    slot.length = length;
    // Slots are reused, so an index says nothing of age; this counter lets checkpoint put the
    // regions back in the order they were mapped.
    slot.order = regions_mapped_++;
    slot.live = true;
    region_by_base_[base] = region;
    return region;
}

void list_skeleton::unmap_region(uint32_t region) {
    region_slot &slot = state_.regions[region];
    for (uint32_t n = slot.first; n != nil;) {
        uint32_t following = state_.nodes[n].next;
        by_header_.erase(state_.nodes[n].header);
        free_nodes_.push_back(n);
        n = following;
    }
    region_by_base_.erase(slot.base);
    slot.live = false;
    free_regions_.push_back(region);
}

// A block behind `after` in its region, or at the region's end when nil.
uint32_t list_skeleton::add_block(uint32_t after, uint32_t region, uint64_t header,
                                  uint64_t size, uint64_t usage) {
    uint32_t n;
    if (!free_nodes_.empty()) {
        n = free_nodes_.back();
        free_nodes_.pop_back();
    } else {
        n = static_cast<uint32_t>(state_.nodes.size());
        state_.nodes.emplace_back();
        // names grows in step with nodes, so one index serves both.
        state_.names.emplace_back();
    }
    node &x = state_.nodes[n];
    x.header = header;
    x.size = size;
    x.usage = usage;
    x.id = 0;
    // applied is raised only when a record ends, so the record at hand is number applied + 1.
    x.changed = state_.applied + 1;
    x.region = region;
    state_.names[n].length = 0;
    region_slot &slot = state_.regions[region];
    if (after == nil)
        after = slot.last;
    // Still nil here means the region has no blocks yet, and the new one becomes its first.
    if (after == nil) {
        x.next = slot.first;
        slot.first = n;
    } else {
        x.next = state_.nodes[after].next;
        state_.nodes[after].next = n;
    }
    if (x.next == nil)
        slot.last = n;
    by_header_.set(header, n);
    return n;
}

// As the replayed list does: a block is changed when its size or usage is.
void list_skeleton::set_block(uint32_t n, uint64_t size, uint64_t usage) {
    node &x = state_.nodes[n];
    // An effect that writes the same values must not renew changed, or the block would look newer
    // to the checker than it is.
    if (x.size == size && x.usage == usage)
        return;
    x.size = size;
    x.usage = usage;
    x.changed = state_.applied + 1;
}

void list_skeleton::set_name(uint32_t n, std::string_view bytes) {
    // This comes before the copy because both the memcpy and the one-byte length rely on its
    // result fitting.
    bytes = name_field(bytes);
    memcpy(state_.names[n].bytes, bytes.data(), bytes.size());
    state_.names[n].length = static_cast<uint8_t>(bytes.size());
}

bool list_skeleton::reset(const snapshot &start) {
    *this = list_skeleton();
    for (const snapshot_region &r : start.regions) {
        // Two regions at one base cannot both be indexed; the list is lost at once, and apply then
        // only counts.
        if (region_by_base_.count(r.base)) {
            lost_ = true;
            return false;
        }
        uint32_t region = map_region(r.base, r.length);
        for (const snapshot_block &b : r.blocks) {
            uint32_t n = add_block(nil, region, b.at, b.size, b.usage);
            state_.nodes[n].id = b.id;
            // add_block stamped the block as changed by record 1; 0 puts it before every record.
            state_.nodes[n].changed = 0;
            set_name(n, b.name);
        }
    }
    state_.next_id = start.next_id;
    return true;
}

namespace {

// The block a record names first, 0 when it names none.
uint64_t named_block(const record &r) {
    for (const effect &e : r.effects)
        switch (e.kind) {
        case effect_kind::take:
        case effect_kind::split:
        case effect_kind::free:
        case effect_kind::resize:
        case effect_kind::move:
            return e.value;
        default:
            break;
        }
    return 0;
}

} // namespace

void list_skeleton::prefetch_slot(const record &r) const {
    // Called for a record further ahead than prefetch_block, so that the index slot is near by the
    // time that one searches it.
    if (uint64_t at = named_block(r))
        by_header_.prefetch(at);
}

void list_skeleton::prefetch_block(const record &r) const {
    // The block may be missing because a record in between has yet to create it; then nothing is
    // fetched, which costs only time.
    if (uint64_t at = named_block(r))
        if (uint32_t n = by_header_.find(at); n != nil)
            __builtin_prefetch(&state_.nodes[n]);
}

void list_skeleton::note_thread(const record &r) {
    // The threads of a stretch of records are few: their entries are kept
    // at hand (an unordered_map's entries stay where they are).
    size_t slot = r.tid % recent_threads;
    // Threads with the same remainder push each other out, at the cost of a map lookup. The test
    // of last tells an unused entry from one for thread 0.
    if (!recent_[slot].last || recent_[slot].tid != r.tid)
        recent_[slot] = {r.tid, &state_.last_of_thread[r.tid]};
    *recent_[slot].last = state_.applied + 1;
}

// What the effects of a record so far have placed, handed out or resized,
// for the effects after them. apply's steps below are inline, the last one
// forced: apply runs on the thread the parallel check waits on, and a call
// for each effect or record there costs it some 5% of its instructions.
struct list_skeleton::record_progress {
    uint64_t real = 0, moved = 0;
    bool moves = false;
    // Each is nil until an effect sets it: placed by map, take or split, handed by lead when an
    // aligned block is cut, resized by an in-place realloc.
    uint32_t placed = nil, handed = nil, resized = nil;
};

// Each effect in turn: the list is lost at the first that names a block or
// a region it does not have.
void list_skeleton::apply(const record &r) {
    note_thread(r);
    if (lost_) {
        ++state_.applied;
        return;
    }
    record_progress p;
    for (const effect &e : r.effects) {
        bool known = true;
        switch (e.kind) {
        case effect_kind::real:
            p.real = e.value;
            break;
        case effect_kind::map:
            // The region is made first, as an argument, and one block then covers it whole. Its
            // usage is p.real, so the real effect has to come before this one.
            p.placed = add_block(nil, map_region(e.value, e.length), e.value, e.length, p.real);
            state_.nodes[p.placed].id = state_.next_id++;
            break;
        case effect_kind::take:
            known = apply_take(e, &p);
            break;
        case effect_kind::split:
            known = apply_split(e, &p);
            break;
        case effect_kind::name:
            known = apply_name(e, &p);
            break;
        case effect_kind::lead:
            known = apply_lead(e, &p);
            break;
        case effect_kind::usage:
            known = apply_usage(e, &p);
            break;
        case effect_kind::resize:
            // Only remembered here; the usage effect that follows makes the change.
            p.resized = by_header_.find(e.value);
            known = p.resized != nil;
            break;
        case effect_kind::move:
            // The old block stays in use until the release that follows in a record of its own.
            known = by_header_.find(e.value) != nil;
            p.moves = true;
            p.moved = e.value;
            break;
        case effect_kind::free:
            known = apply_free(e);
            break;
        case effect_kind::unmap:
            known = apply_unmap(e);
            break;
        case effect_kind::id:
        case effect_kind::refused:
        case effect_kind::mmap_failed:
        case effect_kind::misuse:
            break;
        }
        if (!known) {
            lost_ = true;
            // The record still counts, so later record numbers stay right, but the effects before
            // the failing one remain applied.
            ++state_.applied;
            return;
        }
    }
    finish_record(r, &p);
}

inline bool list_skeleton::apply_take(const effect &e, record_progress *p) {
    uint32_t n = by_header_.find(e.value);
    if (n == nil)
        return false;
    state_.nodes[n].id = state_.next_id++;
    set_block(n, state_.nodes[n].size, p->real);
    p->placed = n;
    return true;
}

// The block in use keeps its usage; the new block is its free tail.
inline bool list_skeleton::apply_split(const effect &e, record_progress *p) {
    uint32_t n = by_header_.find(e.value);
    if (n == nil)
        return false;
    node &x = state_.nodes[n];
    // Copied out before add_block, which may grow nodes and leave x dangling. A block at 1000 of
    // size 400 with usage 150 keeps 150, and the new one starts at 1150 with size 250.
    uint64_t at = x.header + x.usage, tail = x.size - x.usage, usage = x.usage;
    uint32_t region = x.region;
    set_block(n, usage, usage);
    p->placed = add_block(n, region, at, tail, p->real);
    state_.nodes[p->placed].id = state_.next_id++;
    return true;
}

inline bool list_skeleton::apply_name(const effect &e, record_progress *p) {
    uint32_t n = p->handed != nil ? p->handed : p->placed;
    if (n == nil)
        return false;
    set_name(n, e.text);
    return true;
}

// The aligned block is cut out of the one placed, which is left free in
// front of it.
inline bool list_skeleton::apply_lead(const effect &e, record_progress *p) {
    if (p->placed == nil)
        return false;
    const node &x = state_.nodes[p->placed];
    // With a block at 1000 of size 500 and e.value 1064, the front keeps 64 bytes and its id, and
    // the aligned block gets 436 and the next id. Its usage stays 0 until a usage effect sets it.
    uint64_t base = x.header, end = base + x.size;
    uint32_t region = x.region;
    set_block(p->placed, e.value - base, 0);
    p->handed = add_block(p->placed, region, e.value, end - e.value, 0);
    state_.nodes[p->handed].id = state_.next_id++;
    return true;
}

inline bool list_skeleton::apply_usage(const effect &e, record_progress *p) {
    // The most specific block wins: one resized in place, then the aligned one, then the one
    // placed.
    uint32_t n = p->resized != nil ? p->resized : p->handed != nil ? p->handed : p->placed;
    if (n == nil)
        return false;
    set_block(n, state_.nodes[n].size, e.value);
    return true;
}

inline bool list_skeleton::apply_free(const effect &e) {
    uint32_t n = by_header_.find(e.value);
    if (n == nil)
        return false;
    // Usage 0 is what marks a block free; it keeps its place, size and id, and is not merged with
    // its neighbours.
    set_block(n, state_.nodes[n].size, 0);
    return true;
}

inline bool list_skeleton::apply_unmap(const effect &e) {
    auto it = region_by_base_.find(e.value);
    if (it == region_by_base_.end())
        return false;
    // The index is passed by value, as unmap_region erases the entry it points to.
    unmap_region(it->second);
    return true;
}

// The label's name, and the move a realloc leaves awaiting its release.
__attribute__((always_inline)) inline void list_skeleton::finish_record(const record &r, record_progress *p) {
    if (p->handed == nil)
        p->handed = p->placed;
    if (p->handed != nil && r.call == call_kind::malloc_name)
        set_name(p->handed, label_name(r.label));
    // A move that placed no block has no release to wait for.
    if (is_realloc(r.call) && p->moves && p->placed != nil) {
        awaited_move &m = state_.moves[r.tid];
        m.active = true;
        m.header = p->moved;
        // Taken before applied is raised, so this is the index counted from 0, one less than the
        // record's number.
        m.index = state_.applied;
        m.realloc = r;
    } else if (r.call == call_kind::free && r.via_realloc) {
        state_.moves.erase(r.tid);
    }
    ++state_.applied;
}

check_checkpoint list_skeleton::image::checkpoint() const {
    check_checkpoint c;
    std::vector<uint32_t> live;
    for (uint32_t i = 0; i < regions.size(); ++i)
        if (regions[i].live)
            live.push_back(i);
    std::sort(live.begin(), live.end(),
              [&](uint32_t a, uint32_t b) { return regions[a].order < regions[b].order; });
    snapshot &s = c.list.list;
    s.next_id = next_id;
    s.regions.reserve(live.size());
    for (uint32_t region : live) {
        const region_slot &slot = regions[region];
        snapshot_region out;
        out.base = slot.base;
        out.length = slot.length;
        for (uint32_t n = slot.first; n != nil; n = nodes[n].next) {
            const node &x = nodes[n];
            snapshot_block b;
            b.at = x.header;
            b.size = x.size;
            b.usage = x.usage;
            b.id = x.id;
            b.name.assign(names[n].bytes, names[n].length);
            out.blocks.push_back(std::move(b));
            // One entry for each block, in the same order as the blocks across all regions; the
            // two must stay in step.
            c.list.changed.push_back(x.changed);
        }
        s.regions.push_back(std::move(out));
    }
    c.list.applied = applied;
    c.moves = moves;
    c.last_of_thread = last_of_thread;
    return c;
}

} // namespace map_view::history
