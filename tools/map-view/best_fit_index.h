// The replayed list's blocks by (free tail, list order), for best fit, made
// cheap to change: most entries sit in one sorted array, a change marks the
// block's entry there dead and puts its new key in a small tail_index of
// recent entries, and once the recent and dead entries are an eighth of
// the whole the two are merged into a new array. A change then costs an
// insert into a tree that stays in cache, and a share of a merge, rather
// than two walks through a tree of every block.
//
// Entries are by handle (the replayed list's small block numbers): each
// handle is in the index once at most, under the key it was put in with.
#ifndef MAP_VIEW_BEST_FIT_INDEX_H
#define MAP_VIEW_BEST_FIT_INDEX_H

#include <cstdint>
#include <vector>

#include "tail_index.h"

namespace map_view::history {

class best_fit_index {
public:
    static constexpr uint32_t nil = tail_index::nil;
    using key = tail_index::key;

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
    // The handle of the first entry whose tail is greater than `above`, or nil.
    uint32_t first_above(uint64_t above) const;
    uint64_t size() const { return held_; }

private:
    static constexpr uint32_t absent = 0xffffffffu, recent = 0xfffffffeu;
    struct entry {
        uint64_t tail, order, address;
        uint32_t handle; // nil once dead
    };

    void merge();

    std::vector<entry> sorted_;
    tail_index recent_;
    struct handle_entry {
        key k;
        uint32_t place = absent; // its slot in sorted_, recent or absent
    };
    std::vector<handle_entry> handles_; // by handle
    uint64_t held_ = 0, dead_ = 0;
};

} // namespace map_view::history

#endif
