/*
 * Replays a history's records onto a light copy of the allocator's list: regions, each a singly
 * linked chain of blocks. reset loads the starting snapshot, apply runs one record's effects in
 * order, and checkpoint copies the present state out. Blocks and regions sit in vectors and are
 * referred to by index, with free lists for reuse, and by_header_ finds a block by its address.
 * Once an effect refers to a block or region that is not there, the replay is lost and later
 * records change no block.
 */
#include "list_skeleton.h"

#include <algorithm>
#include <cstring>

namespace map_view::history {

namespace {

// The longest name kept, in bytes; a node's name array must hold at least this many, as set_name
// copies without a terminating NUL.
constexpr size_t name_capacity = 32;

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
        region = static_cast<uint32_t>(regions_.size());
        regions_.emplace_back();
    }
    region_slot &slot = regions_[region];
    // A reused slot still has the chain ends of its old region, so it is cleared first.
    slot = region_slot();
    slot.base = base;
    slot.length = length;
    // Slot numbers do not tell the mapping order: with slots 0 to 2 in use, unmapping 0 and
    // mapping again gives slot 0 the order 3. checkpoint sorts by this.
    slot.order = regions_mapped_++;
    slot.live = true;
    region_by_base_[base] = region;
    return region;
}

void list_skeleton::unmap_region(uint32_t region) {
    region_slot &slot = regions_[region];
    for (uint32_t n = slot.first; n != nil;) {
        uint32_t following = nodes_[n].next;
        by_header_.erase(nodes_[n].header);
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
        n = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    node &x = nodes_[n];
    x.header = header;
    x.size = size;
    x.usage = usage;
    x.id = 0;
    // applied_ goes up at the end of apply, so the record being applied has the number applied_ +
    // 1: the first record stamps 1.
    x.changed = applied_ + 1;
    x.region = region;
    x.name_length = 0;
    region_slot &slot = regions_[region];
    if (after == nil)
        after = slot.last;
    if (after == nil) {
        x.next = slot.first;
        slot.first = n;
    } else {
        x.next = nodes_[after].next;
        nodes_[after].next = n;
    }
    if (x.next == nil)
        slot.last = n;
    by_header_.set(header, n);
    return n;
}

// As the replayed list does: a block is changed when its size or usage is.
void list_skeleton::set_block(uint32_t n, uint64_t size, uint64_t usage) {
    node &x = nodes_[n];
    if (x.size == size && x.usage == usage)
        return;
    x.size = size;
    x.usage = usage;
    x.changed = applied_ + 1;
}

void list_skeleton::set_name(uint32_t n, std::string_view bytes) {
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    if (bytes.size() > name_capacity)
        bytes = bytes.substr(0, name_capacity);
    // A new name alone does not touch `changed`.
    memcpy(nodes_[n].name, bytes.data(), bytes.size());
    nodes_[n].name_length = static_cast<uint8_t>(bytes.size());
}

bool list_skeleton::reset(const snapshot &start) {
    *this = list_skeleton();
    for (const snapshot_region &r : start.regions) {
        // Two regions at one base could not both be found by address, so the snapshot is refused,
        // with the skeleton left partly filled.
        if (region_by_base_.count(r.base))
            return false;
        uint32_t region = map_region(r.base, r.length);
        for (const snapshot_block &b : r.blocks) {
            uint32_t n = add_block(nil, region, b.at, b.size, b.usage);
            nodes_[n].id = b.id;
            // Replaces the 1 that add_block stamped, so blocks of the snapshot count as older than
            // the first record.
            nodes_[n].changed = 0;
            set_name(n, b.name);
        }
    }
    next_id_ = start.next_id;
    return true;
}

void list_skeleton::note_thread(const record &r) {
    // Remembering the last thread's entry saves the lookup for consecutive records of one thread;
    // entries must therefore stay in place when others are added.
    if (!thread_last_ || r.tid != thread_) {
        thread_ = r.tid;
        thread_last_ = &last_of_thread_[r.tid];
    }
    *thread_last_ = applied_ + 1;
}

void list_skeleton::apply(const record &r) {
    note_thread(r);
    if (lost_) {
        ++applied_;
        return;
    }
    uint64_t real = 0, moved = 0;
    bool moves = false;
    // `placed` is the block mapped, taken or split off, `handed` the part behind a lead, `resized`
    // the block a resize refers to. Later effects of the same record act on them, so the order of
    // effects matters.
    uint32_t placed = nil, handed = nil, resized = nil;
    // The failing record is counted too, which keeps applied_ in step; the effects before the
    // failure stay applied.
    auto lose = [&] {
        lost_ = true;
        ++applied_;
    };
    for (const effect &e : r.effects) {
        switch (e.kind) {
        case effect_kind::real:
            real = e.value;
            break;
        case effect_kind::map:
            placed = add_block(nil, map_region(e.value, e.length), e.value, e.length, real);
            nodes_[placed].id = next_id_++;
            break;
        case effect_kind::take:
        case effect_kind::split: {
            uint32_t n = by_header_.find(e.value);
            if (n == nil)
                return lose();
            if (e.kind == effect_kind::take) {
                nodes_[n].id = next_id_++;
                set_block(n, nodes_[n].size, real);
                placed = n;
            } else {
                node &x = nodes_[n];
                // Copied out before add_block, which may grow nodes_ and leave x dangling. A block
                // at 0x1000 of size 0x1000 with usage 0x100 keeps 0x100 bytes, and the new block
                // gets 0xf00 at 0x1100.
                uint64_t at = x.header + x.usage, tail = x.size - x.usage, usage = x.usage;
                uint32_t region = x.region;
                set_block(n, usage, usage);
                placed = add_block(n, region, at, tail, real);
                nodes_[placed].id = next_id_++;
            }
            break;
        }
        case effect_kind::name: {
            uint32_t n = handed != nil ? handed : placed;
            if (n == nil)
                return lose();
            set_name(n, e.text);
            break;
        }
        case effect_kind::lead: {
            if (placed == nil)
                return lose();
            uint64_t base = nodes_[placed].header, end = base + nodes_[placed].size;
            uint32_t region = nodes_[placed].region;
            // The lead becomes an unused block of its own: with a block at 0x1000 of size 0x2000
            // and e.value 0x1fc0, it keeps 0xfc0 bytes and the other 0x1040 are handed out. Their
            // usage is 0 until a usage effect sets it.
            set_block(placed, e.value - base, 0);
            handed = add_block(placed, region, e.value, end - e.value, 0);
            nodes_[handed].id = next_id_++;
            break;
        }
        case effect_kind::usage: {
            uint32_t n = resized != nil ? resized : handed != nil ? handed : placed;
            if (n == nil)
                return lose();
            set_block(n, nodes_[n].size, e.value);
            break;
        }
        case effect_kind::resize:
            // This selects the block without changing it; a usage effect that follows does that.
            resized = by_header_.find(e.value);
            if (resized == nil)
                return lose();
            break;
        case effect_kind::move:
            if (by_header_.find(e.value) == nil)
                return lose();
            moves = true;
            moved = e.value;
            break;
        case effect_kind::free: {
            uint32_t n = by_header_.find(e.value);
            if (n == nil)
                return lose();
            // The block stays in the chain and in by_header_, where a later take can find it.
            set_block(n, nodes_[n].size, 0);
            break;
        }
        case effect_kind::unmap: {
            auto it = region_by_base_.find(e.value);
            if (it == region_by_base_.end())
                return lose();
            unmap_region(it->second);
            break;
        }
        case effect_kind::id:
        case effect_kind::refused:
        case effect_kind::mmap_failed:
        case effect_kind::misuse:
            break;
        }
    }
    if (handed == nil)
        handed = placed;
    // One byte less than set_name allows, so at most 31 bytes of the label are kept.
    if (handed != nil && r.call == call_kind::malloc_name)
        set_name(handed, std::string_view(r.label).substr(
                             0, std::min<size_t>(r.label.size(), name_capacity - 1)));
    // A moving realloc waits here under its thread until that thread's free record with
    // via_realloc comes. The index counts from zero, as applied_ has not gone up yet.
    if (is_realloc(r.call) && moves && placed != nil) {
        awaited_move &m = moves_[r.tid];
        m.active = true;
        m.header = moved;
        m.index = applied_;
        m.realloc = r;
    } else if (r.call == call_kind::free && r.via_realloc) {
        moves_.erase(r.tid);
    }
    ++applied_;
}

check_checkpoint list_skeleton::checkpoint() const {
    check_checkpoint c;
    std::vector<uint32_t> live;
    for (uint32_t i = 0; i < regions_.size(); ++i)
        if (regions_[i].live)
            live.push_back(i);
    std::sort(live.begin(), live.end(),
              [&](uint32_t a, uint32_t b) { return regions_[a].order < regions_[b].order; });
    snapshot &s = c.list.list;
    s.next_id = next_id_;
    s.regions.reserve(live.size());
    c.list.changed.reserve(by_header_.size());
    for (uint32_t region : live) {
        const region_slot &slot = regions_[region];
        snapshot_region out;
        out.base = slot.base;
        out.length = slot.length;
        for (uint32_t n = slot.first; n != nil; n = nodes_[n].next) {
            const node &x = nodes_[n];
            snapshot_block b;
            b.at = x.header;
            b.size = x.size;
            b.usage = x.usage;
            b.id = x.id;
            b.name.assign(x.name, x.name_length);
            out.blocks.push_back(std::move(b));
            // One flat list for all regions, in step with the blocks: if the first region has 2
            // blocks, entry 2 belongs to the second region's first block.
            c.list.changed.push_back(x.changed);
        }
        s.regions.push_back(std::move(out));
    }
    c.list.applied = applied_;
    c.moves = moves_;
    c.last_of_thread = last_of_thread_;
    return c;
}

} // namespace map_view::history
