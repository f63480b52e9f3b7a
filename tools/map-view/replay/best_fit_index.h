// The replayed list's blocks by (free tail, list order), for best fit, made
// cheap to change: most entries sit in one sorted array, and a change marks
// the block's entry there dead and appends its new key to a short run of
// recent entries, in no order, which a search scans. The run and the array
// are merged into a new array once the searches' scanning has cost about
// what a merge does (so that neither costs much more than the other), or
// once the recent and dead entries are half the whole.
//
// Entries are by handle (the replayed list's small block numbers): each
// handle is in the index once at most, under the key it was put in with.
#ifndef MAP_VIEW_BEST_FIT_INDEX_H
#define MAP_VIEW_BEST_FIT_INDEX_H

#include <cstdint>
#include <vector>

namespace map_view::history {

class best_fit_index {
public:
    static constexpr uint32_t nil = 0xffffffffu;

    // A block's place: its free tail, then list order (its region's
    // mapping order, its address).
    struct key {
        uint64_t tail = 0, order = 0, address = 0;
        bool operator<(const key &o) const {
            if (tail != o.tail)
                return tail < o.tail;
            return order != o.order ? order < o.order : address < o.address;
        }
        bool operator==(const key &o) const {
            return tail == o.tail && order == o.order && address == o.address;
        }
    };

    void clear();
    // Replaces the index with `keys` (sorted) and their handles.
    void build(const std::vector<key> &keys, const std::vector<uint32_t> &handles);
    // Puts in a handle that is not in.
    void insert(const key &k, uint32_t handle);
    // Takes out a handle that is in.
    void erase(uint32_t handle);
    bool holds(uint32_t handle) const {
        return handle < handles_.size() && handles_[handle].place != absent;
    }
    // The key a handle is in under (one that holds it).
    const key &key_of(uint32_t handle) const { return handles_[handle].k; }
    // The handle of the first entry whose tail is greater than `above`, or
    // nil. Not const: the search may merge.
    uint32_t first_above(uint64_t above);
    uint64_t size() const { return held_; }

    // Hints that `handle` is about to be looked at, for callers that know
    // a run of them ahead: first its own entry, then (once that has come)
    // its entry in the array.
    void prefetch(uint32_t handle) const {
        if (handle < handles_.size())
            __builtin_prefetch(&handles_[handle]);
    }
    void prefetch_place(uint32_t handle) const {
        if (handle < handles_.size() && handles_[handle].place < sorted_.size())
            __builtin_prefetch(&sorted_[handles_[handle].place]);
    }

private:
    // A place is a slot in sorted_, or in_recent and a slot in recent_.
    static constexpr uint32_t absent = 0xffffffffu, in_recent = 0x80000000u;
    struct entry {
        key k;
        uint32_t handle; // nil once dead (in sorted_)
    };
    struct handle_entry {
        key k;
        uint32_t place = absent;
    };

    void merge();

    std::vector<entry> sorted_;
    std::vector<entry> recent_; // in no order
    std::vector<uint64_t> recent_tails_; // theirs, side by side: what a search scans
    std::vector<entry> spare_;  // the array before the last merge, its room kept for the next
    std::vector<handle_entry> handles_; // by handle
    uint64_t held_ = 0, dead_ = 0;
    uint64_t scanned_ = 0; // recent and dead entries searches looked at since the last merge
};

} // namespace map_view::history

#endif
