// The list a history leaves, followed record by record at the least cost,
// to take checkpoints that checkers on other threads start from: each
// record's effects applied as recorded, none held against a rule, nothing
// indexed for a search (a region's blocks are a linked run, the regions
// kept in mapping order), and beside the list what a checker keeps between
// records (the moves awaiting their release, each thread's last record).
//
// For records a replay accepts, a checkpoint equals the state a checker
// has after the same records. A record that names a block or region the
// list does not have loses the list (`lost`): a replay refuses such a
// record, so a check of it stops there or before, and nothing after it
// needs a checkpoint. Other records a replay would refuse are applied as
// well as they go; the checker that meets them stops at them.
#ifndef MAP_VIEW_LIST_SKELETON_H
#define MAP_VIEW_LIST_SKELETON_H

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "check.h"
#include "header_map.h"
#include "history.h"

namespace map_view::history {

class list_skeleton {
public:
    static constexpr uint32_t nil = header_map::nil;
    struct node {
        uint64_t header = 0, size = 0, usage = 0, id = 0;
        uint64_t changed = 0; // the record that last changed it
        uint32_t region = nil, next = nil; // next: the next block of its region
    };
    struct block_name {
        uint8_t length = 0;
        char bytes[32];
    };
    struct region_slot {
        uint64_t base = 0, length = 0, order = 0;
        uint32_t first = nil, last = nil;
        bool live = false;
    };
    // What a checkpoint is made of, in arrays that copy in one pass (a few
    // MB for 100,000 blocks): the thread that follows the list copies it,
    // the one that starts from it walks it into a checkpoint.
    struct image {
        std::vector<node> nodes; // by handle; unused ones are on no region's run
        std::vector<block_name> names;
        std::vector<region_slot> regions;
        uint64_t next_id = 0, applied = 0;
        std::unordered_map<uint64_t, awaited_move> moves;
        std::unordered_map<uint64_t, uint64_t> last_of_thread;

        check_checkpoint checkpoint() const;
    };

    // Starts from a history's snapshot; false, and lost, when two of its
    // regions start at one address (a checker refuses it too).
    bool reset(const snapshot &start);
    // Applies the next record.
    void apply(const record &r);
    // Ask for the memory a record to come will touch: the slot of the block
    // it names, some records ahead, then the block itself, a few ahead.
    void prefetch_slot(const record &r) const;
    void prefetch_block(const record &r) const;
    bool lost() const { return lost_; }
    uint64_t applied() const { return state_.applied; }
    const image &state() const { return state_; }
    // Where a checker stands after the records applied so far.
    check_checkpoint checkpoint() const { return state_.checkpoint(); }

private:
    uint32_t add_block(uint32_t after, uint32_t region, uint64_t header, uint64_t size,
                       uint64_t usage);
    void set_block(uint32_t n, uint64_t size, uint64_t usage);
    void set_name(uint32_t n, std::string_view bytes);
    uint32_t map_region(uint64_t base, uint64_t length);
    void unmap_region(uint32_t region);
    void note_thread(const record &r);

    struct record_progress;
    bool apply_take(const effect &e, record_progress *p);
    bool apply_split(const effect &e, record_progress *p);
    bool apply_name(const effect &e, record_progress *p);
    bool apply_lead(const effect &e, record_progress *p);
    bool apply_usage(const effect &e, record_progress *p);
    bool apply_free(const effect &e);
    bool apply_unmap(const effect &e);
    void finish_record(const record &r, record_progress *p);

    image state_;
    std::vector<uint32_t> free_nodes_;
    header_map by_header_;
    std::vector<uint32_t> free_regions_;
    std::unordered_map<uint64_t, uint32_t> region_by_base_;
    uint64_t regions_mapped_ = 0;
    bool lost_ = false;
    static constexpr size_t recent_threads = 16;
    struct recent_thread {
        uint64_t tid = 0;
        uint64_t *last = nullptr; // its entry in state_.last_of_thread
    };
    recent_thread recent_[recent_threads];
};

} // namespace map_view::history

#endif
