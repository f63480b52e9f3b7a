/*
 * Rebuilds an allocator's list of blocks by applying recorded effects one after another, refusing
 * an effect that the list at that moment rules out. A state starts from a snapshot or a checkpoint
 * through reset, takes records in their order through apply, and its queries answer for the point
 * after the last record applied. Blocks are handles into nodes_; the header table, the list tree,
 * the index by tail and the totals describe the same blocks, so once reset has filled them,
 * changes go through add_block, set_block and remove_block. Apart from the list, request_of works
 * out the sizes a call asks for.
 */
#include "replay.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace map_view::history {

namespace {

// Longest name kept, in bytes. A name= may fill all 32 with no NUL behind it; a label goes through
// label_name, which keeps one byte less.
constexpr size_t name_capacity = 32;

std::string hex(uint64_t value) { return hex_address(value); }

// Clearing the lowest set bit leaves 0 when only one was set: 64 & 63 is 0, 48 & 47 is 32. Zero
// would pass that test, hence the check in front.
bool power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The effects each kind of record may carry.
uint32_t bit(effect_kind kind) { return 1u << static_cast<unsigned>(kind); }

// The mask that apply tests before it looks into an effect, so a take= in a free record is refused
// whatever the list holds. Calls with no case here get the placement set: a new kind that places
// nothing needs its own case.
uint32_t allowed_effects(call_kind call) {
    const uint32_t placement = bit(effect_kind::real) | bit(effect_kind::take) |
                               bit(effect_kind::split) | bit(effect_kind::map) |
                               bit(effect_kind::name) | bit(effect_kind::lead) |
                               bit(effect_kind::id) | bit(effect_kind::usage) |
                               bit(effect_kind::refused) | bit(effect_kind::mmap_failed);
    const uint32_t release = bit(effect_kind::free) | bit(effect_kind::unmap) |
                             bit(effect_kind::misuse);
    switch (call) {
    case call_kind::realloc:
    case call_kind::reallocarray:
        // One record may adjust a block where it is, or place a new one and free the old, so it
        // may hold both sets.
        return placement | release | bit(effect_kind::resize) | bit(effect_kind::move);
    case call_kind::free:
        return release;
    case call_kind::malloc_usable_size:
        return bit(effect_kind::misuse);
    case call_kind::reuse:
        // No block is placed by such a record: real= is checked and noted in the progress, and the
        // list stays as it was.
        return bit(effect_kind::real);
    case call_kind::print_memory:
    case call_kind::exit:
    case call_kind::munmap:
        return 0;
    default:
        return placement;
    }
}

} // namespace

// Rounds a request up to a multiple of 8 and adds the header: 100 becomes 104, then a real size of
// 184, and 0 gives 80. Overflow is tested before each sum, and a refused result leaves rounded and
// real at their defaults. page_size must not be 0, as it divides.
request_size size_request(uint64_t size, uint64_t page_size) {
    request_size r;
    if (size > UINT64_MAX - 7) {
        r.refused = true;
        return r;
    }
    uint64_t rounded = (size + 7) & ~static_cast<uint64_t>(7);
    if (rounded > UINT64_MAX - header_bytes) {
        r.refused = true;
        return r;
    }
    uint64_t real = rounded + header_bytes;
    // Pages rounded up without adding page_size - 1 first, which could wrap: with pages of 4096
    // bytes, 184 bytes need 1 and 4097 need 2. Their length in bytes has to fit 64 bits as well.
    uint64_t pages = real / page_size + (real % page_size != 0);
    if (pages > UINT64_MAX / page_size) {
        r.refused = true;
        return r;
    }
    r.rounded = rounded;
    r.real = real;
    return r;
}

namespace {

placement_request plain(uint64_t size, uint64_t page_size) {
    placement_request p;
    request_size s = size_request(size, page_size);
    p.refused = s.refused;
    p.real = p.usage = s.real;
    p.rounded = s.rounded;
    return p;
}

// The block searched for is larger than the usage, leaving room for a lead block with its own
// header in front of the aligned one. For 100 bytes aligned to 64, usage is 184, while the real
// size is 100 + 64 + 80 = 244, rounded to 248, plus 80: 328. Alignments up to 8 need no padding,
// since sizes are multiples of 8 anyway.
placement_request aligned(uint64_t alignment, uint64_t size, uint64_t page_size) {
    if (alignment <= 8)
        return plain(size, page_size);
    placement_request p;
    // Tested by subtraction so that the padded sum below cannot wrap. A power of two in 64 bits is
    // at most 2^63, so the right side does not wrap either.
    if (size > UINT64_MAX - alignment - header_bytes) {
        p.refused = true;
        return p;
    }
    request_size wanted = size_request(size, page_size);
    request_size padded = size_request(size + alignment + header_bytes, page_size);
    if (wanted.refused || padded.refused) {
        p.refused = true;
        return p;
    }
    p.real = padded.real;
    p.usage = wanted.real;
    p.rounded = wanted.rounded;
    p.alignment = alignment;
    return p;
}

} // namespace

// Works from the call's arguments alone, without a list. An alignment the call rejects gives
// invalid; a size that 64 bits cannot express gives refused.
placement_request request_of(const record &r, uint64_t page_size) {
    placement_request invalid;
    invalid.invalid = true;
    placement_request refused;
    refused.refused = true;
    uint64_t product;
    switch (r.call) {
    case call_kind::calloc:
    case call_kind::reallocarray:
        // A product past 64 bits is refused, not wrapped to a small size: 2^33 times 2^31 would
        // come out as 0.
        if (__builtin_mul_overflow(r.count, r.size, &product))
            return refused;
        return plain(product, page_size);
    case call_kind::posix_memalign:
        // Alignments of 1, 2 and 4 are invalid here, while aligned_alloc below lets them through
        // to the plain case.
        if (r.align < 8 || !power_of_two(r.align))
            return invalid;
        return aligned(r.align, r.size, page_size);
    case call_kind::aligned_alloc:
        if (!power_of_two(r.align))
            return invalid;
        return aligned(r.align, r.size, page_size);
    case call_kind::memalign: {
        // Other alignments are rounded up to a power of two: 48 becomes 64, and 0 becomes 1. Above
        // 2^63 there is no such power in 64 bits, and the loop below would shift to 0 and never
        // end.
        if (r.align > UINT64_MAX / 2 + 1)
            return invalid;
        uint64_t rounded = 1;
        while (rounded < r.align)
            rounded <<= 1;
        return aligned(rounded, r.size, page_size);
    }
    case call_kind::valloc:
        return aligned(page_size, r.size, page_size);
    case call_kind::pvalloc:
        if (r.size > UINT64_MAX - (page_size - 1))
            return refused;
        // The size itself goes up to whole pages: 5000 becomes 8192 with pages of 4096. The mask
        // works only for a page size that is a power of two.
        return aligned(page_size, (r.size + page_size - 1) & ~(page_size - 1), page_size);
    case call_kind::reuse: {
        // reuse takes a size that is already a multiple of 8: no rounding.
        if (r.size > UINT64_MAX - header_bytes)
            return refused;
        placement_request p;
        p.real = p.usage = r.size + header_bytes;
        p.rounded = r.size;
        return p;
    }
    default:
        return plain(r.size, page_size);
    }
}

const char *role_name(block_role role) {
    switch (role) {
    case block_role::chosen:
        return "chosen";
    case block_role::created:
        return "created";
    case block_role::lead:
        return "lead";
    case block_role::released:
        return "released";
    case block_role::resized:
        return "resized";
    case block_role::moved:
        return "moved";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// Blocks and regions.

replay_state::replay_state(uint64_t page_size) : page_size_(page_size ? page_size : 4096) {}

// Gives out a handle, a freed one first. nodes_ and names_ grow together, so one handle serves
// both. Growing may move the nodes, so a reference to a node must not be used after this call.
uint32_t replay_state::new_node() {
    uint32_t n;
    if (!free_nodes_.empty()) {
        n = free_nodes_.back();
        free_nodes_.pop_back();
        // A handle stays queued for the index by tail until it is brought
        // up to date, whichever block has it.
        bool queued = nodes_[n].tail_queued;
        nodes_[n] = node();
        // Without the flag carried over, note_tail could queue the same handle twice.
        nodes_[n].tail_queued = queued;
    } else {
        n = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        names_.emplace_back();
    }
    nodes_[n].live = true;
    return n;
}

// The tree by free tail. Its order, (free tail, list order), puts the blocks
// of equal free tails in list order, so the first block past `real` is the
// one best fit takes.
void replay_state::index_tails() const {
    // A full build takes in the pending changes, so the queue is emptied first. Its flags go with
    // it: one left set would keep note_tail from queueing that block again.
    for (uint32_t n : tails_changed_)
        nodes_[n].tail_queued = false;
    tails_changed_.clear();
    std::vector<uint32_t> handles;
    handles.reserve(live_blocks_);
    // Blocks without a free tail are left out, having no room to offer. That is why sync_tails and
    // remove_block ask holds() before they erase.
    list_.each([&](uint32_t n) {
        if (nodes_[n].tail() != 0)
            handles.push_back(n);
    });
    // In list order already: a stable sort by tail leaves ties so.
    std::stable_sort(handles.begin(), handles.end(),
                     [&](uint32_t a, uint32_t b) { return nodes_[a].tail() < nodes_[b].tail(); });
    std::vector<best_fit_index::key> keys;
    keys.reserve(handles.size());
    for (uint32_t n : handles)
        keys.push_back(tail_key(n));
    by_tail_.build(keys, handles);
    tail_index_ = true;
}

void replay_state::drop_tail_index() const {
    by_tail_.clear();
    tail_index_ = false;
    // Pending changes mean nothing without the index, as the next index_tails reads the tails
    // afresh. A flag stands for a place in the queue, so both are cleared together.
    for (uint32_t n : tails_changed_)
        nodes_[n].tail_queued = false;
    tails_changed_.clear();
}

// Each queued block's key is moved from the tail it is indexed under to its
// tail now. A block removed since was taken out then; its handle may have
// been given to a new block since, which is queued as any other.
void replay_state::sync_tails() const {
    // The blocks are in no order: their nodes and entries are fetched a few
    // blocks ahead.
    constexpr size_t ahead = 8;
    const std::vector<uint32_t> &queue = tails_changed_;
    for (size_t i = 0; i < queue.size(); ++i) {
        if (i + ahead < queue.size()) {
            __builtin_prefetch(&nodes_[queue[i + ahead]], 1);
            by_tail_.prefetch(queue[i + ahead]);
        }
        if (i + ahead / 2 < queue.size())
            by_tail_.prefetch_place(queue[i + ahead / 2]);
        uint32_t n = queue[i];
        const node &x = nodes_[n];
        // Cleared before the checks, for dead handles too: the queue is about to be emptied, and a
        // reused handle with a stale flag would not be queued again.
        x.tail_queued = false;
        if (!x.live)
            continue;
        uint64_t now = x.tail();
        // The tail is part of the key, so a change is an erase and an insert. A block whose tail
        // went from 96 to 0 and back between two searches costs neither, and one that is now full
        // is only taken out.
        bool in = by_tail_.holds(n);
        if (in && by_tail_.key_of(n).tail == now)
            continue;
        if (in)
            by_tail_.erase(n);
        if (now != 0)
            by_tail_.insert(tail_key(n), n);
    }
    tails_changed_.clear();
}

void replay_state::note_tail(uint32_t n) {
    // Counted even with no index, since best_fit decides from this count whether to build one. A
    // handle is queued once however often its tail changes: sync_tails reads only the latest.
    tail_changes_++;
    if (tail_index_ && !nodes_[n].tail_queued) {
        nodes_[n].tail_queued = true;
        tails_changed_.push_back(n);
    }
}

namespace {

// A walk of the tree in list order costs about this many blocks' worth of
// scanning for every change an index by tail would have to follow.
constexpr uint64_t scan_per_change = 32;

} // namespace

// Best fit through the index while, on average, fewer changes come between
// two searches than a walk of the list would cost; else through the walk,
// and the index, once bringing it up to date would cost about what a new
// one does (a change for every two blocks), is dropped.
uint32_t replay_state::best_fit(uint64_t real) const {
    // A running average in which the newest gap weighs a quarter: 100 before and 20 changes now
    // give (300 + 20) / 4 = 80. With 6400 blocks, 80 * 32 = 2560 is below the block count, so the
    // index is used. The first search has no past and takes its count as it is.
    changes_per_search_ =
        searched_best_ ? (3 * changes_per_search_ + tail_changes_) / 4 : tail_changes_;
    // These members change although the method is const, so two threads must not search one state
    // at the same time.
    searched_best_ = true;
    tail_changes_ = 0;
    if (changes_per_search_ * scan_per_change < live_blocks_) {
        // A new index is current as built; a kept one must take in the queue first, or the search
        // would go by old tails.
        if (!tail_index_)
            index_tails();
        else
            sync_tails();
        return by_tail_.first_above(real);
    }
    if (tail_index_ && tails_changed_.size() * 2 > live_blocks_)
        drop_tail_index();
    // A kept index may be behind at this point, so the search uses the list tree, whose tails
    // set_block and add_block update at once.
    return list_.smallest_above(real);
}

// Changes the size or usage of a live block and brings the totals, the region's count, the change
// stamp and the tails into line. Values the block already has leave everything alone, its stamp
// included. usage must not exceed size, as the tail is their difference; the callers check this.
void replay_state::set_block(uint32_t n, uint64_t size, uint64_t usage) {
    node &x = nodes_[n];
    if (x.size == size && x.usage == usage)
        return;
    // Compared while x.tail() still gives the old tail.
    bool new_tail = size - usage != x.tail();
    in_use_ -= x.usage;
    in_use_ += usage;
    region_slot &region = regions_[x.key.region];
    // The count moves only when usage goes between zero and non-zero: from 96 to 200, one is taken
    // off and put back.
    region.in_use -= x.usage != 0;
    region.in_use += usage != 0;
    x.size = size;
    x.usage = usage;
    // applied_ goes up only once a record is finished, so the record under way is number applied_
    // + 1: during the third, applied_ is 2 and the stamp 3.
    x.changed = applied_ + 1;
    if (new_tail) {
        list_.set_tail(n, x.tail());
        note_tail(n);
    }
}

// Links a new block in behind `after`, or at the end of the list when that is nil, which suits
// only the first block of a new region. The place must keep a region's blocks one run in address
// order, since apply_unmap and regions rely on it. The region has to be mapped already.
uint32_t replay_state::add_block(uint32_t after, uint32_t region, uint64_t at, uint64_t size,
                                 uint64_t usage, uint64_t id) {
    uint32_t n = new_node();
    node &x = nodes_[n];
    x.key = {region, at};
    x.size = size;
    x.usage = usage;
    x.id = id;
    x.order = regions_[region].order;
    x.changed = applied_ + 1;
    if (after == nil)
        list_.push_back(n, x.tail());
    else
        list_.insert_after(after, n, x.tail());
    by_header_.set(at, n);
    // A full block does not belong in the index, so there is nothing to queue.
    if (x.tail() != 0)
        note_tail(n);
    in_use_ += usage;
    regions_[region].blocks++;
    regions_[region].in_use += usage != 0;
    live_blocks_++;
    return n;
}

void replay_state::remove_block(uint32_t n) {
    node &x = nodes_[n];
    // Taken out at once and not through the queue, because the handle goes back to free_nodes_ and
    // may soon stand for another block.
    if (by_tail_.holds(n))
        by_tail_.erase(n);
    x.live = false;
    by_header_.erase(x.key.address);
    in_use_ -= x.usage;
    regions_[x.key.region].blocks--;
    regions_[x.key.region].in_use -= x.usage != 0;
    live_blocks_--;
    list_.erase(n);
    free_nodes_.push_back(n);
}

// Stops at the first NUL or after 32 bytes, whichever comes first. The result is a view into the
// argument, whose bytes must outlive it.
std::string_view name_field(std::string_view bytes) {
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    return bytes.substr(0, std::min(bytes.size(), name_capacity));
}

// Cut to 31 bytes before the search for a NUL: a label of 40 bytes keeps 31, where a name= of 40
// would keep 32.
std::string_view label_name(std::string_view label) {
    return name_field(label.substr(0, std::min(label.size(), name_capacity - 1)));
}

// Bytes of a longer earlier name may stay behind in the slot; name_length tells how many count.
// The change stamp is left alone, as it follows size and usage only.
void replay_state::set_name(uint32_t n, std::string_view bytes) {
    bytes = name_field(bytes);
    node &x = nodes_[n];
    memcpy(names_[n].bytes, bytes.data(), bytes.size());
    x.name_length = static_cast<uint8_t>(bytes.size());
}

block_state replay_state::state_of(uint32_t n) const {
    const node &x = nodes_[n];
    block_state b;
    b.header = x.key.address;
    b.size = x.size;
    b.usage = x.usage;
    b.id = x.id;
    b.region_base = regions_[x.key.region].base;
    b.name = name_of(n);
    return b;
}

// Adds a region and puts its slot in *region. A failure changes nothing but *error. The caller has
// to add the blocks that cover the region.
bool replay_state::map_region(uint64_t base, uint64_t length, uint32_t *region,
                              std::string *error) {
    if (length == 0 || length % page_size_ != 0 || base % page_size_ != 0 ||
        base > UINT64_MAX - length) {
        *error = "a region of " + std::to_string(length) + " bytes at " + hex(base) +
                 " is not whole pages of " + std::to_string(page_size_) + " bytes";
        return false;
    }
    // Live regions do not overlap, so only two can clash with a new one: the first that starts at
    // or after base, and the one in front of it. Regions may touch: 0x1000-0x3000 allows another
    // from 0x3000.
    auto after = live_by_base_.lower_bound(base);
    if (after != live_by_base_.end() && after->first < base + length) {
        const region_slot &other = regions_[after->second];
        *error = "the region " + hex(base) + "-" + hex(base + length) +
                 " overlaps the region " + hex(other.base) + "-" + hex(other.base + other.length);
        return false;
    }
    if (after != live_by_base_.begin()) {
        const region_slot &other = regions_[std::prev(after)->second];
        if (other.base + other.length > base) {
            *error = "the region " + hex(base) + "-" + hex(base + length) +
                     " overlaps the region " + hex(other.base) + "-" +
                     hex(other.base + other.length);
            return false;
        }
    }
    if (!free_regions_.empty()) {
        *region = free_regions_.back();
        free_regions_.pop_back();
    } else {
        *region = static_cast<uint32_t>(regions_.size());
        regions_.emplace_back();
    }
    region_slot &slot = regions_[*region];
    slot = region_slot();
    slot.base = base;
    slot.length = length;
    // The counter never goes back, so a region in a reused slot still comes after those mapped
    // before it, as its blocks do in the list.
    slot.order = regions_mapped_++;
    slot.live = true;
    // Nothing was inserted since the search, so `after` is still the right hint.
    live_by_base_.emplace_hint(after, base, *region);
    mapped_ += length;
    live_regions_++;
    return true;
}

bool replay_state::reset(const snapshot &start, std::string *error) {
    // The page size outlives the reset; everything else starts anew. When a check below fails, the
    // state is already emptied and partly filled, without its tree, and needs another reset before
    // use.
    uint64_t page = page_size_;
    *this = replay_state(page);
    size_t count = 0;
    for (const snapshot_region &r : start.regions)
        count += r.blocks.size();
    nodes_.reserve(count);
    names_.reserve(count);
    by_header_.reserve(count);
    // The blocks come in list order: the tree is built from them at once.
    std::vector<uint32_t> handles;
    std::vector<uint64_t> tails;
    handles.reserve(count);
    tails.reserve(count);
    for (const snapshot_region &r : start.regions) {
        uint32_t region;
        if (!map_region(r.base, r.length, &region, error))
            return false;
        if (r.blocks.empty()) {
            *error = "the snapshot's region " + hex(r.base) + " holds no blocks";
            return false;
        }
        // Where the next block has to start. Blocks cover their region without gap or overlap:
        // behind one of 4096 bytes at 0x1000 the next starts at 0x2000, and the last ends where
        // the region does.
        uint64_t at = r.base;
        // The blocks come side by side, which the table of headers spreads
        // all over it: the place of one some way ahead is fetched meanwhile.
        constexpr size_t ahead = 16;
        for (size_t k = 0; k < r.blocks.size(); ++k) {
            const snapshot_block &b = r.blocks[k];
            if (k + ahead < r.blocks.size())
                by_header_.prefetch(r.blocks[k + ahead].at);
            if (b.at != at) {
                *error = "the snapshot's block " + hex(b.at) + " does not start where the one " +
                         "in front of it ends (" + hex(at) + ")";
                return false;
            }
            // A size beyond what is left of the region would carry `at` past its end. Usage is 0
            // for a free block, else from the header's size up to the block's.
            if (b.size < header_bytes || b.size > r.base + r.length - at ||
                (b.usage != 0 && (b.usage < header_bytes || b.usage > b.size))) {
                *error = "the snapshot's block " + hex(b.at) + " of size " +
                         std::to_string(b.size) + " and usage " + std::to_string(b.usage) +
                         " does not fit its region " + hex(r.base) + "-" +
                         hex(r.base + r.length);
                return false;
            }
            // Later blocks get their ids from next_id upwards, so an id at or above it could be
            // given out twice.
            if (b.id >= start.next_id) {
                *error = "the snapshot's block " + hex(b.at) + " has id " +
                         std::to_string(b.id) + ", not below next-id=" +
                         std::to_string(start.next_id);
                return false;
            }
            // Filled in here and not through add_block, which would link the blocks into the tree
            // one by one. No tail is noted, as there is no index yet.
            uint32_t n = new_node();
            node &x = nodes_[n];
            x.key = {region, b.at};
            x.order = regions_[region].order;
            x.size = b.size;
            x.usage = b.usage;
            x.id = b.id;
            set_name(n, b.name);
            by_header_.set(b.at, n);
            in_use_ += b.usage;
            regions_[region].blocks++;
            regions_[region].in_use += b.usage != 0;
            live_blocks_++;
            handles.push_back(n);
            tails.push_back(x.tail());
            at += b.size;
        }
        if (at != r.base + r.length) {
            *error = "the snapshot's blocks of the region " + hex(r.base) + " end at " + hex(at) +
                     ", not at its end " + hex(r.base + r.length);
            return false;
        }
    }
    list_.build(handles, tails);
    next_id_ = start.next_id;
    return true;
}

bool replay_state::reset(const list_checkpoint &start, std::string *error) {
    size_t count = 0;
    for (const snapshot_region &r : start.list.regions)
        count += r.blocks.size();
    // Checked before the inner reset empties the state, so a wrong count leaves it as it was.
    if (start.changed.size() != count) {
        *error = "the checkpoint has " + std::to_string(start.changed.size()) +
                 " change stamps for " + std::to_string(count) + " blocks";
        return false;
    }
    if (!reset(start.list, error))
        return false;
    size_t i = 0;
    // Stamps are matched to blocks by position, in the list order that the inner reset has just
    // built.
    list_.each([&](uint32_t n) { nodes_[n].changed = start.changed[i++]; });
    // Set after the inner reset, which starts the state anew. Stamps go on from here: with 500
    // records applied, the next one stamps 501.
    applied_ = start.applied;
    return true;
}

// ---------------------------------------------------------------------------
// Applying a record.

// What a record has done so far, as its effects are applied one by one.
struct replay_state::record_progress {
    const record &r;
    step *out;
    uint64_t real = 0;
    bool has_real = false;
    uint32_t placed = nil;  // the block placed by take, split or map
    uint32_t handed = nil;  // the block handed out: placed, or the aligned one
    // The block named by resize=; a usage= behind it goes to this one first.
    uint32_t resized = nil;
    // Set by lead= and cleared by usage=. The aligned block starts with usage 0, so without a
    // usage= it would be handed out while counted as free.
    bool lead_without_usage = false;

    void touch(uint64_t at, block_role role) {
        if (out)
            out->blocks.push_back({at, role});
    }
};

namespace {

// Returns false so that a step can report and leave in one statement. error must not be null.
bool failed(const effect &e, const std::string &why, std::string *error) {
    *error = effect_text(e) + ": " + why;
    return false;
}

} // namespace

// The steps are inline, the commonest forced so: a call for each effect of
// each record cost the replay's thread, which the reading waits on, almost
// twice the instructions of one loop over them.
bool replay_state::apply(const record &r, step *out, std::string *error) {
    // Effects are applied in the order written, and a later one sees what the earlier ones did.
    // When one fails, those before it stay applied and applied_ does not go up, so the state no
    // longer stands at the end of a record. `out` may be null when no step is wanted.
    uint32_t allowed = allowed_effects(r.call);
    if (out)
        *out = step();
    record_progress p{r, out};
    for (const effect &e : r.effects) {
        if (!(allowed & bit(e.kind)))
            return failed(e, std::string("not an effect a ") + r.name() + " record has", error);
        bool ok = true;
        switch (e.kind) {
        case effect_kind::real:
            ok = apply_real(e, &p, error);
            break;
        case effect_kind::take:
        case effect_kind::split:
        case effect_kind::map:
            ok = apply_placement(e, &p, error);
            break;
        case effect_kind::name:
            ok = apply_name(e, &p, error);
            break;
        case effect_kind::lead:
            ok = apply_lead(e, &p, error);
            break;
        case effect_kind::id:
            ok = apply_id(e, &p, error);
            break;
        case effect_kind::usage:
            ok = apply_usage(e, &p, error);
            break;
        case effect_kind::resize:
        case effect_kind::move:
        case effect_kind::free:
            ok = apply_to_live_block(e, &p, error);
            break;
        case effect_kind::unmap:
            ok = apply_unmap(e, &p, error);
            break;
        case effect_kind::refused:
        case effect_kind::mmap_failed:
        case effect_kind::misuse:
            // These kinds change nothing in the list; they are accepted only while the record has
            // placed no block.
            if (p.placed != nil)
                return failed(e, "a failure after a block was placed", error);
            break;
        }
        if (!ok)
            return false;
    }
    return finish_record(&p, error);
}

__attribute__((always_inline)) inline bool replay_state::apply_real(const effect &e, record_progress *p, std::string *error) {
    // A record has one real=, ahead of its placement, because the placement is checked against it.
    if (p->has_real || p->placed != nil)
        return failed(e, "a second real size in one record", error);
    if (e.value < header_bytes)
        return failed(e, "smaller than the 80-byte header", error);
    p->real = e.value;
    p->has_real = true;
    return true;
}

__attribute__((always_inline)) inline bool replay_state::apply_placement(const effect &e, record_progress *p,
                                          std::string *error) {
    if (!p->has_real)
        return failed(e, "a placement before its real= size", error);
    if (p->placed != nil)
        return failed(e, "a second placement in one record", error);
    if (e.kind == effect_kind::map)
        return apply_map(e, p, error);
    return e.kind == effect_kind::take ? apply_take(e, p, error) : apply_split(e, p, error);
}

// Version 1 names only a fresh region, right after its map=; version 2 names
// every block handed out, after any lead=.
__attribute__((always_inline)) inline bool replay_state::apply_name(const effect &e, record_progress *p, std::string *error) {
    if (p->placed == nil)
        return failed(e, "a name for no block placed in this record", error);
    // After a lead= the name goes to the aligned block, and the block in front keeps the name it
    // had.
    set_name(p->handed != nil ? p->handed : p->placed, e.text);
    return true;
}

// What the strategy looked at to choose `chosen` (nil: nothing fit).
inline void replay_state::note_placement(const record_progress &p, uint32_t chosen) const {
    // Must run before the placement changes the list: the rank, the block count and the tail have
    // to be those the search met. With no step to fill, the rank is not worked out at all.
    if (!p.out)
        return;
    p.out->placed = true;
    switch (p.r.how) {
    case strategy::first_fit:
        p.out->visited = chosen != nil ? rank(chosen) : live_blocks_;
        break;
    case strategy::best_fit:
    case strategy::worst_fit:
        p.out->visited = live_blocks_;
        break;
    case strategy::none:
        p.out->visited = 0;
        break;
    }
    p.out->chosen_tail = chosen != nil ? nodes_[chosen].tail() : 0;
}

inline bool replay_state::apply_map(const effect &e, record_progress *p, std::string *error) {
    if (e.length < p->real)
        return failed(e, "the region is smaller than the real size " + std::to_string(p->real),
                      error);
    note_placement(*p, nil);
    uint32_t region;
    std::string why;
    if (!map_region(e.value, e.length, &region, &why))
        return failed(e, why, error);
    // One block takes the whole region, and what the real size leaves is its free tail: 4096 bytes
    // mapped for 96 leave 4000. nil puts it last in the list, where a new region belongs.
    p->placed = add_block(nil, region, e.value, e.length, p->real, next_id_++);
    p->touch(e.value, block_role::created);
    if (p->out) {
        p->out->mapped = true;
        p->out->map_base = e.value;
        p->out->map_length = e.length;
    }
    return true;
}

__attribute__((always_inline)) inline bool replay_state::apply_take(const effect &e, record_progress *p, std::string *error) {
    uint32_t n = lookup(e.value);
    if (n == nil)
        return failed(e, "there is no block with this header", error);
    if (nodes_[n].usage != 0)
        return failed(e, "the block is in use (usage " + std::to_string(nodes_[n].usage) +
                             "), not free", error);
    if (nodes_[n].size < p->real)
        return failed(e, "the block's " + std::to_string(nodes_[n].size) +
                             " bytes cannot hold the real size " + std::to_string(p->real),
                      error);
    note_placement(*p, n);
    // The block is taken whole under a new id. Its size stays and its usage becomes the real size:
    // 4000 free bytes taken for 184 leave a tail of 3816.
    nodes_[n].id = next_id_++;
    set_block(n, nodes_[n].size, p->real);
    p->placed = n;
    p->touch(e.value, block_role::chosen);
    return true;
}

inline bool replay_state::apply_split(const effect &e, record_progress *p, std::string *error) {
    uint32_t n = lookup(e.value);
    if (n == nil)
        return failed(e, "there is no block with this header", error);
    const node &x = nodes_[n];
    if (x.usage == 0)
        return failed(e, "the block is free: a free block is taken whole, not split", error);
    if (x.tail() < p->real)
        return failed(e, "the block's free tail of " + std::to_string(x.tail()) +
                             " bytes cannot hold the real size " + std::to_string(p->real),
                      error);
    note_placement(*p, n);
    // Copied out first, since set_block changes x and add_block may move the nodes.
    uint64_t at = x.key.address + x.usage, tail = x.tail(), usage = x.usage;
    uint32_t region = x.key.region;
    // The old block shrinks to its usage and its whole tail becomes the new block. Splitting 4096
    // bytes at 0x1000 with usage 96 for a real size of 112 leaves 96 there and makes a block of
    // 4000 at 0x1060, with a tail of 3888.
    set_block(n, usage, usage);
    p->placed = add_block(n, region, at, tail, p->real, next_id_++);
    p->touch(e.value, block_role::chosen);
    p->touch(at, block_role::created);
    return true;
}

inline bool replay_state::apply_lead(const effect &e, record_progress *p, std::string *error) {
    if (p->placed == nil || p->handed != nil)
        return failed(e, "an aligned block cut from no block placed in this record", error);
    node &placed = nodes_[p->placed];
    uint64_t base = placed.key.address, end = base + placed.size;
    // Both parts need room for a header: in a block of 4096 bytes at 0x1000 the aligned one may
    // start from 0x1050 to 0x1fb0. The test against `end` comes before the subtraction, which
    // could wrap otherwise.
    if (e.value < base + header_bytes || e.value % 8 != 0 || e.value > end ||
        end - e.value < header_bytes)
        return failed(e, "the aligned block does not lie inside the block placed at " + hex(base) +
                             "-" + hex(end) + " behind a block of its own", error);
    uint32_t region = placed.key.region;
    // The front part becomes a free block and keeps the id from its placement; the rest is a new
    // block with the next id. In the block at 0x1000, a lead= of 0x10b0 leaves 176 bytes in front
    // and 3920 behind.
    set_block(p->placed, e.value - base, 0);
    p->handed = add_block(p->placed, region, e.value, end - e.value, 0, next_id_++);
    p->lead_without_usage = true;
    p->touch(base, block_role::lead);
    p->touch(e.value, block_role::created);
    return true;
}

__attribute__((always_inline)) inline bool replay_state::apply_id(const effect &e, record_progress *p, std::string *error) {
    uint32_t n = p->handed != nil ? p->handed : p->placed;
    if (n == nil)
        return failed(e, "an id for no block placed in this record", error);
    // Only compared, as the id was given by the placement or the lead=. A difference means that
    // the replay and the history no longer agree.
    if (nodes_[n].id != e.value)
        return failed(e, "the block handed out has id " + std::to_string(nodes_[n].id) +
                             " (ids count up by one from next-id)", error);
    return true;
}

__attribute__((always_inline)) inline bool replay_state::apply_usage(const effect &e, record_progress *p, std::string *error) {
    // The most specific block wins: one resized, else the aligned one, else the one placed. Only
    // the usage changes; the size stays.
    uint32_t n = p->resized != nil ? p->resized : p->handed != nil ? p->handed : p->placed;
    if (n == nil)
        return failed(e, "a usage for no block placed or resized in this record", error);
    if (e.value < header_bytes || e.value > nodes_[n].size)
        return failed(e, "the usage does not fit the block " + hex(nodes_[n].key.address) +
                             " of " + std::to_string(nodes_[n].size) + " bytes", error);
    set_block(n, nodes_[n].size, e.value);
    p->lead_without_usage = false;
    return true;
}

// resize=, move= and free= name a block in use.
__attribute__((always_inline)) inline bool replay_state::apply_to_live_block(const effect &e, record_progress *p, std::string *error) {
    uint32_t n = lookup(e.value);
    if (n == nil)
        return failed(e, "there is no block with this header", error);
    if (nodes_[n].usage == 0)
        return failed(e, e.kind == effect_kind::free ? "the block is already free"
                                                      : "the block is free", error);
    switch (e.kind) {
    case effect_kind::resize:
        if (p->placed != nil || p->resized != nil)
            return failed(e, "a resize in a record that already placed or resized a block",
                          error);
        // Only remembered here: the new usage comes with the usage= behind it.
        p->resized = n;
        p->touch(e.value, block_role::resized);
        break;
    case effect_kind::free:
        // The block stays in the list at its full size, all of it free tail now, and is not joined
        // with its neighbours.
        set_block(n, nodes_[n].size, 0);
        p->touch(e.value, block_role::released);
        break;
    default:
        // move= changes nothing in the list; it marks the block in the step.
        p->touch(e.value, block_role::moved);
        break;
    }
    return true;
}

inline bool replay_state::apply_unmap(const effect &e, record_progress *p, std::string *error) {
    auto it = live_by_base_.find(e.value);
    if (it == live_by_base_.end())
        return failed(e, "no region starts here", error);
    uint32_t region = it->second;
    region_slot &slot = regions_[region];
    if (slot.length != e.length)
        return failed(e, "the region is " + std::to_string(slot.length) + " bytes long", error);
    // Free blocks may be left in the region and are removed with it, but none in use.
    if (slot.in_use != 0)
        return failed(e, "the region still holds " + std::to_string(slot.in_use) +
                             " block(s) in use", error);
    // The region's blocks are one run in the tree, from its base.
    uint32_t n = lookup(slot.base);
    while (n != nil && nodes_[n].key.region == region) {
        // Read before the removal, which takes n out of the list.
        uint32_t following = next(n);
        remove_block(n);
        n = following;
    }
    slot.live = false;
    live_by_base_.erase(it);
    mapped_ -= slot.length;
    live_regions_--;
    // From here the slot may go to another region. Its blocks were removed above, so no live block
    // still refers to it.
    free_regions_.push_back(region);
    if (p->out) {
        p->out->unmapped = true;
        p->out->unmap_base = e.value;
        p->out->unmap_length = e.length;
    }
    return true;
}

// After the last effect: what the record hands out, and the step's totals.
__attribute__((always_inline)) inline bool replay_state::finish_record(record_progress *p, std::string *error) {
    if (p->lead_without_usage) {
        *error = "lead=" + hex(nodes_[p->handed].key.address) +
                 ": the aligned block is handed out with no usage= given";
        return false;
    }
    // Without a lead= the block handed out is the one placed. Both stay nil when the record placed
    // nothing, as with a free.
    if (p->handed == nil)
        p->handed = p->placed;
    // Done after the effects, so the call's label replaces a name= the record may have had.
    if (p->handed != nil && p->r.call == call_kind::malloc_name)
        set_name(p->handed, label_name(p->r.label));
    if (step *out = p->out) {
        // A record that only resized a block hands out that same block, with its old id and
        // header.
        uint32_t given = p->handed != nil ? p->handed : p->resized;
        if (given != nil) {
            out->handed_out = true;
            out->new_id = nodes_[given].id;
            out->new_header = nodes_[given].key.address;
        }
        out->in_use = in_use_;
        out->mapped_bytes = mapped_;
        out->block_count = live_blocks_;
        out->region_count = live_regions_;
    }
    applied_++;
    return true;
}

// ---------------------------------------------------------------------------
// Reading the state.

choice replay_state::choose_block(strategy how, uint64_t real) const {
    // Says what the strategy would pick from the list as it stands, without placing anything. The
    // rank is left to choose, for callers that need only the block.
    choice c;
    uint32_t n = nil;
    switch (how) {
    case strategy::first_fit:
        n = list_.first_above(real);
        break;
    case strategy::best_fit:
        n = best_fit(real);
        break;
    // The test against `real` also means that the largest tail is at least 1, so taking one from
    // it cannot wrap.
    case strategy::worst_fit:
        // The first block of the largest tail: none above one less.
        if (list_.largest() > real)
            n = list_.first_above(list_.largest() - 1);
        break;
    case strategy::none:
        break;
    }
    if (n != nil) {
        c.found = true;
        c.header = nodes_[n].key.address;
    }
    return c;
}

choice replay_state::choose(strategy how, uint64_t real) const {
    choice c = choose_block(how, real);
    // visited follows note_placement: first fit looks at the blocks up to the chosen one, or at
    // the whole list when nothing fits, while best and worst fit look at the whole list either
    // way.
    if (c.found)
        c.position = rank(lookup(c.header));
    if (how == strategy::first_fit)
        c.visited = c.found ? c.position : live_blocks_;
    else if (how != strategy::none)
        c.visited = live_blocks_;
    return c;
}

void replay_state::prefetch(const record &r) const {
    // The header lies in front of the address a caller holds. An address below 80, a null pointer
    // for one, has no header, and the subtraction would wrap.
    if (r.ptr >= header_bytes)
        by_header_.prefetch(r.ptr - header_bytes);
    for (const effect &e : r.effects)
        if (e.kind == effect_kind::take || e.kind == effect_kind::split ||
            e.kind == effect_kind::free || e.kind == effect_kind::resize)
            by_header_.prefetch(e.value);
}

// 0 when no block has this header; otherwise the number of the record that last changed its size
// or usage, as set_block stamps it.
uint64_t replay_state::changed_at(uint64_t at) const {
    uint32_t n = lookup(at);
    return n == nil ? 0 : nodes_[n].changed;
}

bool replay_state::fits_unchanged_since(uint64_t real, uint64_t record,
                                        uint64_t *header) const {
    // Takes the first block in list order with enough tail and an old enough stamp: for `record`
    // 3, stamps up to 3 pass and 4 does not. *header is written only on success.
    uint32_t n = list_.first_above_where(
        real, [&](uint32_t b) { return nodes_[b].changed <= record; });
    if (n == nil)
        return false;
    *header = nodes_[n].key.address;
    return true;
}

// `out` may be null to ask only whether the block is there; view below needs one.
bool replay_state::find(uint64_t at, block_state *out) const {
    uint32_t n = lookup(at);
    if (n == nil)
        return false;
    if (out)
        *out = state_of(n);
    return true;
}

bool replay_state::view(uint64_t at, block_view *out) const {
    uint32_t n = lookup(at);
    if (n == nil)
        return false;
    const node &x = nodes_[n];
    const region_slot &s = regions_[x.key.region];
    out->header = at;
    out->size = x.size;
    out->usage = x.usage;
    out->id = x.id;
    out->name = name_of(n);
    // A rule that reads the name (of a block taken whole) does so shortly.
    if (x.name_length != 0)
        __builtin_prefetch(names_[n].bytes);
    out->region = {s.base, s.length, s.blocks, s.in_use};
    return true;
}

uint64_t replay_state::position(uint64_t at) const {
    uint32_t n = lookup(at);
    // 0 stands for no such block.
    return n == nil ? 0 : rank(n);
}

bool replay_state::region_of(uint64_t at, region_state *out) const {
    uint32_t n = lookup(at);
    if (n == nil)
        return false;
    const region_slot &s = regions_[nodes_[n].key.region];
    if (out)
        *out = {s.base, s.length, s.blocks, s.in_use};
    return true;
}

std::vector<block_state> replay_state::blocks() const {
    std::vector<block_state> out;
    out.reserve(live_blocks_);
    list_.each([&](uint32_t n) { out.push_back(state_of(n)); });
    return out;
}

std::vector<region_state> replay_state::regions() const {
    // Slots are reused: the list's order of regions is the blocks'.
    std::vector<region_state> out;
    out.reserve(live_regions_);
    // A region's blocks are one run in the list, so a new region starts wherever the slot differs
    // from that of the block before.
    uint32_t region = nil;
    list_.each([&](uint32_t n) {
        if (nodes_[n].key.region == region)
            return;
        region = nodes_[n].key.region;
        const region_slot &s = regions_[region];
        out.push_back({s.base, s.length, s.blocks, s.in_use});
    });
    return out;
}

std::vector<block_state> replay_state::blocks_near(uint64_t at, size_t before,
                                                   size_t after) const {
    std::vector<block_state> out;
    uint32_t n = lookup(at);
    if (n == nil)
        return out;
    // Steps back at most `before` blocks, fewer at the front of the list, then lists forward
    // through n and up to `after` more. With 2 and 1 around the third block, that gives blocks one
    // to four. The steps follow the list, so they may cross into another region.
    uint32_t from = n;
    for (size_t i = 0; i < before; ++i) {
        uint32_t p = prev(from);
        if (p == nil)
            break;
        from = p;
    }
    for (uint32_t t = from; t != nil; t = next(t)) {
        out.push_back(state_of(t));
        if (t == n)
            break;
    }
    uint32_t t = n;
    for (size_t i = 0; i < after; ++i) {
        t = next(t);
        if (t == nil)
            break;
        out.push_back(state_of(t));
    }
    return out;
}

// The reverse of reset from a snapshot: the same regions and blocks in the same order, with
// next_id. Change stamps and the count of records applied are not in it; a list_checkpoint holds
// those beside its snapshot.
snapshot replay_state::to_snapshot() const {
    snapshot s;
    s.next_id = next_id_;
    // Slots are 32-bit handles, so this matches none of them and the first block opens a region.
    uint64_t region = UINT64_MAX;
    list_.each([&](uint32_t n) {
        const node &x = nodes_[n];
        if (x.key.region != region) {
            region = x.key.region;
            snapshot_region r;
            r.base = regions_[region].base;
            r.length = regions_[region].length;
            r.blocks.reserve(regions_[region].blocks);
            s.regions.push_back(std::move(r));
        }
        snapshot_block b;
        b.at = x.key.address;
        b.size = x.size;
        b.usage = x.usage;
        b.id = x.id;
        b.name = name_of(n);
        s.regions.back().blocks.push_back(std::move(b));
    });
    return s;
}

memory_map replay_state::to_memory_map() const {
    memory_map map;
    uint64_t region = UINT64_MAX;
    list_.each([&](uint32_t n) {
        const node &x = nodes_[n];
        if (x.key.region != region) {
            region = x.key.region;
            map_view::region r;
            r.start = regions_[region].base;
            r.length = regions_[region].length;
            r.end = r.start + r.length;
            r.blocks.reserve(regions_[region].blocks);
            map.regions.push_back(std::move(r));
        }
        map_view::block b;
        b.start = x.key.address;
        b.end = x.key.address + x.size;
        b.id = static_cast<long long>(x.id);
        b.label = name_of(n);
        b.size = x.size;
        b.usage = x.usage;
        // What the caller may use is the usage less the header: 184 gives 104. A free block gives
        // 0, as the subtraction would wrap.
        b.usable = x.usage ? x.usage - header_bytes : 0;
        map.regions.back().blocks.push_back(std::move(b));
    });
    return map;
}

namespace {

// Appends to `out`, so that print_memory builds its whole map in one string. The line gets no
// newline here.
void put_block_line(std::string &out, uint64_t at, uint64_t size, uint64_t usage, uint64_t id,
                    std::string_view name) {
    out += "[BLOCK]  ";
    append_hex_address(out, at);
    out += '-';
    append_hex_address(out, at + size);
    out += " (";
    // %ld of the id as a long.
    long signed_id = static_cast<long>(id);
    if (signed_id < 0) {
        out += '-';
        // Negated as unsigned, because the lowest long has no positive counterpart.
        append_decimal(out, 0 - static_cast<uint64_t>(signed_id));
    } else {
        append_decimal(out, static_cast<uint64_t>(signed_id));
    }
    out += ") '";
    // As the allocator's map shows a label: bytes that could break the line
    // as \xNN.
    static const char hex[] = "0123456789abcdef";
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        // A newline comes out as \x0a and a quote as \x27. The backslash is escaped too, or a name
        // that spells out \x0a would look the same as one with a newline. Bytes from 0x80 up pass
        // as they are.
        if (byte < 0x20 || byte == 0x7f || byte == '\'' || byte == '\\') {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    out += "' ";
    append_decimal(out, size);
    out += ' ';
    append_decimal(out, usage);
    out += ' ';
    append_decimal(out, usage ? usage - header_bytes : 0);
}

} // namespace

std::string replay_state::block_line(const block_state &b) {
    std::string out;
    put_block_line(out, b.header, b.size, b.usage, b.id, b.name);
    return out;
}

std::string replay_state::print_memory() const {
    std::string out = "-- Current Memory State --\n";
    // A guess at the length of the lines, to spare the string from growing step by step; longer
    // lines still fit.
    out.reserve(live_blocks_ * 72 + live_regions_ * 48 + out.size());
    uint64_t region = UINT64_MAX;
    list_.each([&](uint32_t n) {
        const node &x = nodes_[n];
        if (x.key.region != region) {
            region = x.key.region;
            const region_slot &s = regions_[region];
            out += "[REGION] ";
            append_hex_address(out, s.base);
            out += '-';
            append_hex_address(out, s.base + s.length);
            out += ' ';
            append_decimal(out, s.length);
            out += '\n';
        }
        put_block_line(out, x.key.address, x.size, x.usage, x.id,
                       name_of(n));
        out += '\n';
    });
    return out;
}

// Brings *state to the point after the first `count` records, or after the last when there are
// fewer. On failure *error names the snapshot or the record at fault, and *state is left where the
// replay stopped.
bool replay_history(const history &h, size_t count, replay_state *state, std::string *error) {
    *state = replay_state(h.head.page_size);
    std::string why;
    if (!state->reset(h.start, &why)) {
        *error = h.name + ": snapshot: " + why;
        return false;
    }
    count = std::min(count, h.records.size());
    for (size_t i = 0; i < count; ++i)
        if (!state->apply(h.records[i], nullptr, &why)) {
            *error = where(h, i) + ": " + why;
            return false;
        }
    return true;
}

} // namespace map_view::history
