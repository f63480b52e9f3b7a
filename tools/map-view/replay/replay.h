// The allocator's list rebuilt from a history: start from the empty list or
// the snapshot, apply every record's effects in order. The recorded choices
// are trusted (which block was taken, split or mapped), but a record that
// contradicts the list is refused: taking a block that is not free, a split
// whose free tail cannot hold the new block, a block that does not exist,
// releasing a free block, unmapping a region with blocks in use, an id that
// is not the next one, a region that overlaps another, and so on.
//
// The list is kept in list order (regions in mapping order, each region's
// blocks by address), indexed so that millions of records replay a second:
// a B+ tree in list order whose nodes know the largest free tail below them
// (first fit, worst fit, list positions), an index by free tail (best fit)
// while best fit searches are frequent, both over small block handles, and
// an open-addressing hash map by header address. The state is a value: copying it is a checkpoint, and so
// is to_snapshot(), which a state can start from (in time linear in its
// blocks).
#ifndef MAP_VIEW_REPLAY_H
#define MAP_VIEW_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "best_fit_index.h"
#include "block_tree.h"
#include "header_map.h"
#include "history.h"
#include "map.h"

namespace map_view::history {

// The real size of a request, as the allocator computes it.
struct request_size {
    bool refused = false; // the size would wrap: refused before any mapping
    uint64_t rounded = 0; // rounded up to 8
    uint64_t real = 0;    // rounded + the 80-byte header
};

request_size size_request(uint64_t size, uint64_t page_size);

// What a call of the allocation family asks the strategy for: the size the
// search uses, and for an aligned request the block cut out of the placed
// one. `usable` is the size the caller asked for, after calloc's product,
// pvalloc's page rounding and the like.
struct placement_request {
    bool refused = false;   // null with ENOMEM before any search
    bool invalid = false;   // null with EINVAL (a bad alignment)
    uint64_t real = 0;      // what the search looks for (the real= effect)
    uint64_t usage = 0;     // the usage of the block handed out
    uint64_t rounded = 0;   // the caller's bytes, rounded up to 8
    uint64_t alignment = 0; // > 8 for an aligned block, else 0
};

// The request a record of the allocation family makes (malloc, malloc_name,
// calloc, realloc, reallocarray, the aligned calls), from its arguments.
// For realloc and reallocarray this is the size asked for; whether the call
// resizes in place is decided on the block.
placement_request request_of(const record &r, uint64_t page_size);

// What a block's name field keeps of `bytes`: up to the first NUL, and
// 32 bytes at most.
std::string_view name_field(std::string_view bytes);
// The name malloc_name gives its block: the label cut to 31 bytes, as the
// name field keeps it.
std::string_view label_name(std::string_view label);

// A block of the replayed list.
struct block_state {
    uint64_t header = 0, size = 0, usage = 0, id = 0;
    uint64_t region_base = 0;
    std::string name; // up to 32 bytes, no NUL

    bool in_use() const { return usage != 0; }
    // size - usage; a free block's free tail is its whole size.
    uint64_t free_tail() const { return size - usage; }
    uint64_t end() const { return header + size; }
};

struct region_state {
    uint64_t base = 0, length = 0;
    size_t blocks = 0, in_use = 0; // block counts
};

// A block and its region as a rule looks at them, in one look-up and
// without copying the name: the name is good until the state changes.
struct block_view {
    uint64_t header = 0, size = 0, usage = 0, id = 0;
    std::string_view name;
    region_state region;

    bool in_use() const { return usage != 0; }
    uint64_t free_tail() const { return size - usage; }
};

// The part a block played in one record.
enum class block_role : uint8_t {
    chosen,   // the block the strategy picked: taken whole, or split
    created,  // a block that did not exist before: split off, mapped, aligned
    lead,     // the placed block left free in front of an aligned block
    released, // marked free
    resized,  // realloc kept it in place with a new usage
    moved,    // realloc moves out of it; its release follows in a free record
};

const char *role_name(block_role role);

struct touched_block {
    uint64_t header = 0;
    block_role role = block_role::chosen;
};

// What one record did, for a timeline.
struct step {
    std::vector<touched_block> blocks; // in the order the record touched them
    bool mapped = false;               // a region was mapped
    uint64_t map_base = 0, map_length = 0;
    bool unmapped = false;             // a region was unmapped
    uint64_t unmap_base = 0, unmap_length = 0;

    bool placed = false;       // a block was placed (take, split or map)
    uint64_t visited = 0;      // blocks the strategy looked at
    uint64_t chosen_tail = 0;  // the chosen block's free tail before the change
    bool handed_out = false;   // a block was handed out (placed, or resized)
    uint64_t new_id = 0, new_header = 0;

    // After the record.
    uint64_t in_use = 0;       // sum of usage, headers included
    uint64_t mapped_bytes = 0; // sum of region lengths
    uint64_t block_count = 0, region_count = 0;
};

// The block a strategy picks for a search of `real` bytes, and how many
// blocks it looked at.
struct choice {
    bool found = false;
    uint64_t header = 0;
    uint64_t position = 0; // 1-based list position of the block
    uint64_t visited = 0;  // first fit: the position, or the list length;
                           // best and worst fit: the list length; none: 0
};

// A replay's state to start another from: the list, the record that last
// changed each of its blocks, and the records applied before it. A state
// reset from it goes on numbering records where the one it was taken from
// left off, so that the rules about when a block changed hold across it.
struct list_checkpoint {
    snapshot list;
    std::vector<uint64_t> changed; // one for each block, in list order
    uint64_t applied = 0;
};

class replay_state {
public:
    explicit replay_state(uint64_t page_size = 4096);

    // Starts over from `start` (a history's snapshot or a checkpoint); false
    // with a message when the snapshot does not tile its regions.
    bool reset(const snapshot &start, std::string *error);
    // The same from a checkpoint (changed has one stamp for each block).
    bool reset(const list_checkpoint &start, std::string *error);

    // Applies one record. On a contradiction returns false with what is wrong
    // in *error ("take=0x...: the block is in use"), and the state is left
    // part-way through the record. `out`, when given, receives the step.
    bool apply(const record &r, step *out, std::string *error);

    // The state as a checkpoint (apply can continue from reset(checkpoint)).
    snapshot to_snapshot() const;
    // The state as map.h's map, for the SVG and JSON renderers.
    memory_map to_memory_map() const;
    // The map as print_memory writes it: the title, then a [REGION] and its
    // [BLOCK] lines for every region, in list order.
    std::string print_memory() const;
    // One block line in print_memory's format, without the newline.
    static std::string block_line(const block_state &b);

    // The blocks in list order.
    std::vector<block_state> blocks() const;
    // The regions in list order.
    std::vector<region_state> regions() const;
    // The block with this header, or false.
    bool find(uint64_t header, block_state *out) const;
    bool view(uint64_t header, block_view *out) const;
    // Up to `before` blocks in front of `header`'s block, the block, and up
    // to `after` behind it, in list order; empty when there is no such block.
    std::vector<block_state> blocks_near(uint64_t header, size_t before, size_t after) const;
    // The 1-based list position of a block, 0 when there is none.
    uint64_t position(uint64_t header) const;
    // The region holding the block with this header, or false.
    bool region_of(uint64_t header, region_state *out) const;

    // Hints that the blocks `r` names are about to be looked at: their
    // entries in the map by header are fetched while other work goes on.
    void prefetch(const record &r) const;

    // What the strategy picks for `real` bytes in the current list.
    choice choose(strategy how, uint64_t real) const;
    // The same without the list position and the blocks visited (left 0),
    // which take a walk up the tree to count.
    choice choose_block(strategy how, uint64_t real) const;

    // The number of the record that last changed the block (created it, or
    // changed its size or usage), counting the records applied from 1; 0
    // for a block of the start unchanged since, or no such block.
    uint64_t changed_at(uint64_t header) const;
    // The first block in list order whose free tail is greater than `real`
    // and that no record after `record` changed; false when there is none.
    bool fits_unchanged_since(uint64_t real, uint64_t record, uint64_t *header) const;

    uint64_t page_size() const { return page_size_; }
    uint64_t next_id() const { return next_id_; }
    uint64_t in_use() const { return in_use_; }
    uint64_t mapped() const { return mapped_; }
    uint64_t block_count() const { return live_blocks_; }
    uint64_t region_count() const { return live_regions_; }
    // Records applied since the last reset.
    uint64_t applied() const { return applied_; }

private:
    static constexpr uint32_t nil = block_tree::nil;
    struct list_key {
        uint32_t region = 0; // the slot in regions_
        uint64_t address = 0;
    };
    // What a record looks at, in one cache line; the names, which few do,
    // are apart.
    struct alignas(64) node {
        list_key key;
        uint64_t order = 0; // the region's mapping order
        uint64_t size = 0, usage = 0, id = 0;
        uint64_t changed = 0; // the record that last changed it
        uint8_t name_length = 0;
        bool live = false;        // in the list (false once removed)
        mutable bool tail_queued = false; // in tails_changed_ (an index's, set from const searches)
        uint64_t tail() const { return size - usage; }
    };
    struct block_name {
        char bytes[32];
    };
    struct region_slot {
        uint64_t base = 0, length = 0;
        uint64_t order = 0; // mapping order: the list's order of regions
        size_t blocks = 0, in_use = 0;
        bool live = false;
    };

    // Applying a record, an effect at a time.
    struct record_progress;
    bool apply_real(const effect &e, record_progress *p, std::string *error);
    bool apply_placement(const effect &e, record_progress *p, std::string *error);
    bool apply_name(const effect &e, record_progress *p, std::string *error);
    void note_placement(const record_progress &p, uint32_t chosen) const;
    bool apply_map(const effect &e, record_progress *p, std::string *error);
    bool apply_take(const effect &e, record_progress *p, std::string *error);
    bool apply_split(const effect &e, record_progress *p, std::string *error);
    bool apply_lead(const effect &e, record_progress *p, std::string *error);
    bool apply_id(const effect &e, record_progress *p, std::string *error);
    bool apply_usage(const effect &e, record_progress *p, std::string *error);
    bool apply_to_live_block(const effect &e, record_progress *p, std::string *error);
    bool apply_unmap(const effect &e, record_progress *p, std::string *error);
    bool finish_record(record_progress *p, std::string *error);

    uint32_t new_node();
    uint32_t first() const { return list_.first(); }
    uint32_t next(uint32_t n) const { return list_.next(n); }
    uint32_t prev(uint32_t n) const { return list_.prev(n); }
    uint64_t rank(uint32_t n) const { return list_.rank(n); }
    best_fit_index::key tail_key(uint32_t n) const {
        const node &x = nodes_[n];
        return {x.tail(), x.order, x.key.address};
    }
    // The index by free tail is kept only while best fit searches come
    // often enough to pay for keeping it: the blocks whose tail changed are
    // queued, and the index brought up to date at the next search; when
    // searches are rare, a walk of the tree in list order finds the block.
    void index_tails() const;
    void drop_tail_index() const;
    void sync_tails() const;
    void note_tail(uint32_t n);
    uint32_t best_fit(uint64_t real) const;

    // Every change of a block's size or usage goes through here, so that the
    // trees' tails and the totals follow.
    void set_block(uint32_t n, uint64_t size, uint64_t usage);
    // A block behind `after` in list order (its region's first when nil).
    uint32_t add_block(uint32_t after, uint32_t region, uint64_t header, uint64_t size,
                       uint64_t usage, uint64_t id);
    void remove_block(uint32_t n);
    uint32_t lookup(uint64_t header) const { return by_header_.find(header); }
    block_state state_of(uint32_t n) const;
    bool map_region(uint64_t base, uint64_t length, uint32_t *region, std::string *error);
    void set_name(uint32_t n, std::string_view bytes);
    std::string_view name_of(uint32_t n) const {
        return {names_[n].bytes, nodes_[n].name_length};
    }

    uint64_t page_size_;
    std::vector<node> nodes_;
    std::vector<block_name> names_; // beside nodes_
    std::vector<uint32_t> free_nodes_;
    block_tree list_; // in list order
    header_map by_header_;
    // The blocks by (free tail, list order), for best fit. Being an index,
    // not part of the state, it is built and brought up to date from a
    // const search. Blocks without a free tail, which no search takes, are
    // left out.
    mutable best_fit_index by_tail_;
    mutable bool tail_index_ = false;
    mutable std::vector<uint32_t> tails_changed_; // since the index was last brought up to date
    // Changes of a free tail since the last best fit search, and their
    // running average over searches.
    mutable uint64_t tail_changes_ = 0, changes_per_search_ = 0;
    mutable bool searched_best_ = false;
    std::vector<region_slot> regions_; // slots, reused once unmapped
    std::vector<uint32_t> free_regions_;
    std::map<uint64_t, uint32_t> live_by_base_; // base -> slot
    uint64_t regions_mapped_ = 0;
    uint64_t next_id_ = 0;
    uint64_t in_use_ = 0, mapped_ = 0, live_blocks_ = 0, live_regions_ = 0;
    uint64_t applied_ = 0;
};

// Replays records [0, count) of `h` from its start into *state. False with
// the whole message ("h.txt: record 17 (line 25): ...") on a contradiction.
bool replay_history(const history &h, size_t count, replay_state *state, std::string *error);

} // namespace map_view::history

#endif
