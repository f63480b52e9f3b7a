// The replayed list's blocks in list order (by their handles, small numbers
// given by the replayed list), kept as a B+ tree of wide, array-backed
// nodes: each leaf holds up to 32 handles with their free tails side by
// side, each inner node the count and the largest free tail below each of
// its children: first fit, worst fit and list positions.
//
// Finding the first block whose free tail is above a size, a block's
// position and a change of its tail cost a walk down or up a tree some
// three nodes high for thousands of blocks, each node a scan of one array;
// a sequence given in order is built in one pass (a checkpoint's list).
// Leaves are not merged when blocks leave them: an empty one is dropped,
// and the whole tree is built again once its leaves are mostly empty.
#ifndef MAP_VIEW_BLOCK_TREE_H
#define MAP_VIEW_BLOCK_TREE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace map_view::history {

class block_tree {
public:
    static constexpr uint32_t nil = 0xffffffffu;

    void clear();
    // Replaces the sequence with `handles` (their tails beside them), in
    // that order.
    void build(const std::vector<uint32_t> &handles, const std::vector<uint64_t> &tails);

    uint64_t size() const { return root_ == nil ? 0 : nodes_[root_].total; }

    // Inserts `handle` right behind `after`, which the tree holds.
    void insert_after(uint32_t after, uint32_t handle, uint64_t tail);
    // Appends `handle` at the end.
    void push_back(uint32_t handle, uint64_t tail);
    void erase(uint32_t handle);
    void set_tail(uint32_t handle, uint64_t tail);

    // The largest tail, 0 for an empty sequence.
    uint64_t largest() const { return root_ == nil ? 0 : nodes_[root_].largest; }
    // The first handle whose tail is greater than `above`, or nil.
    uint32_t first_above(uint64_t above) const;
    // The first handle whose tail is greater than `above` and for which
    // `accept(handle)` holds, or nil; only the subtrees that hold a tail
    // above it are looked into.
    template <class Accept> uint32_t first_above_where(uint64_t above, Accept accept) const;
    // Of the handles whose tail is greater than `above`, the first of the
    // smallest tail, or nil: a walk through every subtree holding a tail
    // above it, for a search too rare to keep an index by tail for.
    uint32_t smallest_above(uint64_t above) const;
    // The 1-based position of a handle in the sequence.
    uint64_t rank(uint32_t handle) const;
    bool holds(uint32_t handle) const {
        return handle < leaf_of_.size() && leaf_of_[handle] != nil;
    }

    uint32_t first() const;
    uint32_t next(uint32_t handle) const;
    uint32_t prev(uint32_t handle) const;
    // Calls use(handle) for every handle, in order.
    template <class Use> void each(Use use) const;

private:
    static constexpr unsigned fan = 32;
    // A leaf: items are handles, tails theirs. An inner node: items are
    // child nodes, counts and tails the children's totals and largest tails.
    struct tree_node {
        uint32_t parent = nil;
        uint32_t prev = nil, next = nil; // leaves: the neighbours in order
        uint16_t used = 0;
        uint16_t slot = 0; // where it is among its parent's items
        bool leaf = true;
        uint64_t total = 0, largest = 0; // the node's own
        uint32_t item[fan];
        uint32_t count[fan];
        uint64_t tail[fan];
    };

    uint32_t new_node(bool leaf);
    void drop_node(uint32_t n);
    unsigned slot_in_leaf(uint32_t handle) const { return slot_of_[handle]; }
    unsigned slot_of_child(uint32_t child) const { return nodes_[child].slot; }
    // Tells the items of `n` from `from` on where they now are.
    void renumber(uint32_t n, unsigned from);
    // The node's total and largest from its items.
    void sum_up(uint32_t n);
    // Recomputes the totals and largest tails from `n` up to the root.
    void refresh_up(uint32_t n);
    // Puts `handle` at `slot` of `leaf`, splitting the leaf if it is full.
    void insert_at(uint32_t leaf, unsigned slot, uint32_t handle, uint64_t tail);
    // Puts `child` behind `after` in `parent` (the root, growing the tree,
    // when `after` has none), splitting nodes that are full.
    void insert_child(uint32_t after, uint32_t child);
    uint32_t split(uint32_t n);
    void remove_at(uint32_t n, unsigned slot);
    void rebuild();
    template <class Accept>
    uint32_t first_above_in(uint32_t n, uint64_t above, Accept &accept) const;
    // Lowers *best (a tail) and *found to the first smallest tail above
    // `above` below `n`; true once no smaller one can be (above + 1).
    bool smallest_above_in(uint32_t n, uint64_t above, uint64_t *best, uint32_t *found) const;

    std::vector<tree_node> nodes_;
    std::vector<uint32_t> spare_;
    std::vector<uint32_t> leaf_of_; // by handle; nil when not held
    std::vector<uint8_t> slot_of_;  // by handle: where in its leaf
    uint32_t root_ = nil, first_leaf_ = nil, last_leaf_ = nil;
    uint64_t leaves_ = 0;
};

template <class Accept>
uint32_t block_tree::first_above_in(uint32_t n, uint64_t above, Accept &accept) const {
    const tree_node &x = nodes_[n];
    for (unsigned i = 0; i < x.used; ++i) {
        if (x.tail[i] <= above)
            continue;
        if (x.leaf) {
            if (accept(x.item[i]))
                return x.item[i];
        } else if (uint32_t found = first_above_in(x.item[i], above, accept); found != nil) {
            return found;
        }
    }
    return nil;
}

template <class Accept> uint32_t block_tree::first_above_where(uint64_t above, Accept accept) const {
    if (root_ == nil || nodes_[root_].largest <= above)
        return nil;
    return first_above_in(root_, above, accept);
}

template <class Use> void block_tree::each(Use use) const {
    for (uint32_t n = first_leaf_; n != nil; n = nodes_[n].next)
        for (unsigned i = 0; i < nodes_[n].used; ++i)
            use(nodes_[n].item[i]);
}

} // namespace map_view::history

#endif
