// The replayed list's blocks by free tail, for best fit: a B+ tree of wide,
// array-backed nodes keyed by (free tail, list order), the key held in the
// nodes themselves so that the many blocks of equal free tails are ordered
// without looking anywhere else. The first block whose free tail is above
// a size is then the one best fit takes.
#ifndef MAP_VIEW_TAIL_INDEX_H
#define MAP_VIEW_TAIL_INDEX_H

#include <cstdint>
#include <vector>

namespace map_view::history {

class tail_index {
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
    void insert(const key &k, uint32_t handle);
    // Removes the entry of this key (one that is there).
    void erase(const key &k);
    // The handle of the first entry whose tail is greater than `above`, or nil.
    uint32_t first_above(uint64_t above) const;
    uint64_t size() const { return held_; }
    // The handles in key order.
    std::vector<uint32_t> handles() const;

private:
    static constexpr unsigned fan = 32;
    // A leaf's items are handles, keys theirs; an inner node's items are its
    // children, keys the largest key below each. The keys' parts are held
    // apart: a search scans the tails alone, and the rest only on a tie.
    struct tree_node {
        uint16_t used = 0;
        bool leaf = true;
        uint32_t item[fan];
        uint64_t tail[fan], order[fan], address[fan];

        key at(unsigned i) const { return {tail[i], order[i], address[i]}; }
        key last() const { return at(used - 1u); }
        // The number of keys below `k`: the slot it goes in.
        unsigned below(const key &k) const {
            unsigned slot = 0;
            while (slot < used && tail[slot] < k.tail)
                ++slot;
            while (slot < used && tail[slot] == k.tail && at(slot) < k)
                ++slot;
            return slot;
        }
    };

    uint32_t new_node(bool leaf);
    void drop_node(uint32_t n);
    // Inserts below `n`; a node split off behind it, or nil.
    uint32_t insert_below(uint32_t n, const key &k, uint32_t handle);
    uint32_t split(uint32_t n);
    // Removes below `n`; whether it was found.
    bool erase_below(uint32_t n, const key &k);
    void put(uint32_t n, unsigned slot, const key &k, uint32_t item);
    void take(uint32_t n, unsigned slot);
    void rebuild();
    // Calls use(key, handle) for every entry, in key order.
    template <class Use> void each(Use use) const;

    std::vector<tree_node> nodes_;
    std::vector<uint32_t> spare_;
    uint32_t root_ = nil;
    uint64_t held_ = 0, leaves_ = 0;
};

} // namespace map_view::history

#endif
