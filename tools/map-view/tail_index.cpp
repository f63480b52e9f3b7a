/*
 * Finds the first entry whose tail exceeds a given size by walking one path down a tree of
 * fixed-size nodes, and keeps the tree in order as entries come and go. An inner node holds the
 * largest key below each child; insert and erase refresh those keys on the way back up from the
 * leaf, since later descents are steered by them. Nodes are named by their index in nodes_,
 * because adding one can move the vector's storage. Erasing lets leaves thin out until the entries
 * are read out and built afresh.
 */
#include "tail_index.h"

#include <algorithm>
#include <cstring>

namespace map_view::history {

namespace {

// A build fills nodes to three quarters, so that the inserts after it split
// few of them.
constexpr unsigned build_fill = 24;

} // namespace

void tail_index::clear() {
    nodes_.clear();
    spare_.clear();
    root_ = nil;
    held_ = leaves_ = 0;
}

// A spare index is used first; its old items stay in the arrays, out of reach because used is 0.
// Otherwise emplace_back may reallocate nodes_, so a tree_node reference taken before this call
// must not be used after it.
uint32_t tail_index::new_node(bool leaf) {
    uint32_t n;
    if (!spare_.empty()) {
        n = spare_.back();
        spare_.pop_back();
    } else {
        n = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    nodes_[n].used = 0;
    nodes_[n].leaf = leaf;
    leaves_ += leaf;
    return n;
}

// The node stays in nodes_, so the other indices keep their meaning. Its leaf flag must still be
// intact here, as the leaf count depends on it.
void tail_index::drop_node(uint32_t n) {
    leaves_ -= nodes_[n].leaf;
    spare_.push_back(n);
}

// Works bottom up and expects one handle per key. For 1000 keys it makes 42 leaves (41 of 24
// entries and one of 16), then two inner nodes with 24 and 18 children, then a root over those
// two.
void tail_index::build(const std::vector<key> &keys, const std::vector<uint32_t> &handles) {
    clear();
    held_ = keys.size();
    if (keys.empty())
        return;
    std::vector<uint32_t> level;
    for (size_t at = 0; at < keys.size(); at += build_fill) {
        uint32_t n = new_node(true);
        size_t count = std::min<size_t>(build_fill, keys.size() - at);
        for (size_t i = 0; i < count; ++i)
            put(n, static_cast<unsigned>(i), keys[at + i], handles[at + i]);
        level.push_back(n);
    }
    while (level.size() > 1) {
        std::vector<uint32_t> above;
        for (size_t at = 0; at < level.size(); at += build_fill) {
            uint32_t n = new_node(false);
            size_t count = std::min<size_t>(build_fill, level.size() - at);
            for (size_t i = 0; i < count; ++i) {
                const tree_node &child = nodes_[level[at + i]];
                put(n, static_cast<unsigned>(i), child.last(), level[at + i]);
            }
            above.push_back(n);
        }
        level.swap(above);
    }
    root_ = level.front();
}

// Needs slot <= used and used < fan. The ranges overlap, hence memmove; a slot equal to used
// appends and moves nothing.
void tail_index::put(uint32_t n, unsigned slot, const key &k, uint32_t item) {
    tree_node &x = nodes_[n];
    size_t behind = x.used - slot;
    memmove(x.item + slot + 1, x.item + slot, behind * sizeof(uint32_t));
    memmove(x.tail + slot + 1, x.tail + slot, behind * sizeof(uint64_t));
    memmove(x.order + slot + 1, x.order + slot, behind * sizeof(uint64_t));
    memmove(x.address + slot + 1, x.address + slot, behind * sizeof(uint64_t));
    x.item[slot] = item;
    x.tail[slot] = k.tail;
    x.order[slot] = k.order;
    x.address[slot] = k.address;
    x.used++;
}

// Needs slot < used. Taking the last slot lowers the node's largest key, so the parent's copy of
// it has to be refreshed by the caller.
void tail_index::take(uint32_t n, unsigned slot) {
    tree_node &x = nodes_[n];
    size_t behind = x.used - slot - 1u;
    memmove(x.item + slot, x.item + slot + 1, behind * sizeof(uint32_t));
    memmove(x.tail + slot, x.tail + slot + 1, behind * sizeof(uint64_t));
    memmove(x.order + slot, x.order + slot + 1, behind * sizeof(uint64_t));
    memmove(x.address + slot, x.address + slot + 1, behind * sizeof(uint64_t));
    x.used--;
}

uint32_t tail_index::split(uint32_t n) {
    uint32_t m = new_node(nodes_[n].leaf);
    // Bound only now, because new_node above may have moved the nodes. With n full, 16 of its 32
    // items stay and the upper 16 go to m.
    tree_node &x = nodes_[n], &y = nodes_[m];
    unsigned keep = fan / 2, move = x.used - keep;
    memcpy(y.item, x.item + keep, move * sizeof(uint32_t));
    memcpy(y.tail, x.tail + keep, move * sizeof(uint64_t));
    memcpy(y.order, x.order + keep, move * sizeof(uint64_t));
    memcpy(y.address, x.address + keep, move * sizeof(uint64_t));
    y.used = static_cast<uint16_t>(move);
    x.used = static_cast<uint16_t>(keep);
    return m;
}

uint32_t tail_index::insert_below(uint32_t n, const key &k, uint32_t handle) {
    // The first item whose key is not below the new one; the last for a key
    // above them all.
    unsigned slot = nodes_[n].below(k);
    if (nodes_[n].leaf) {
        uint32_t m = nil;
        if (nodes_[n].used == fan) {
            m = split(n);
            // Slot 20 of the full leaf is slot 4 of m. Slot 16 falls between the halves and is
            // appended to n, which has room since the split.
            if (slot > fan / 2) {
                put(m, slot - fan / 2, k, handle);
                return m;
            }
        }
        put(n, slot, k, handle);
        return m;
    }
    // A key above all the others goes into the last child, whose key is raised to match below.
    if (slot == nodes_[n].used)
        --slot;
    uint32_t child = nodes_[n].item[slot];
    uint32_t sibling = insert_below(child, k, handle);
    tree_node &x = nodes_[n];
    // Read again even without a split: the insert may have raised the child's largest key, and a
    // split lowers it to that of the half that stayed.
    const key child_last = nodes_[child].last();
    x.tail[slot] = child_last.tail;
    x.order[slot] = child_last.order;
    x.address[slot] = child_last.address;
    if (sibling == nil)
        return nil;
    const key sibling_last = nodes_[sibling].last();
    uint32_t m = nil;
    // The sibling holds the keys just above the child's, so it belongs directly behind it. If this
    // node is full too, it splits the same way, and its own new half is handed up.
    unsigned at = slot + 1;
    uint32_t into = n;
    if (x.used == fan) {
        m = split(n);
        if (at > fan / 2) {
            at -= fan / 2;
            into = m;
        }
    }
    put(into, at, sibling_last, sibling);
    return m;
}

void tail_index::insert(const key &k, uint32_t handle) {
    held_++;
    if (root_ == nil) {
        root_ = new_node(true);
        put(root_, 0, k, handle);
        return;
    }
    uint32_t sibling = insert_below(root_, k, handle);
    if (sibling == nil)
        return;
    // The root split: a new one above both halves.
    uint32_t old = root_;
    // The tree gains a level only here, at the top, which keeps all leaves at the same depth.
    root_ = new_node(false);
    put(root_, 0, nodes_[old].last(), old);
    put(root_, 1, nodes_[sibling].last(), sibling);
}

// Returns false with nothing changed when the key is absent, so that erase leaves its count alone.
bool tail_index::erase_below(uint32_t n, const key &k) {
    tree_node &x = nodes_[n];
    unsigned slot = x.below(k);
    if (slot == x.used)
        return false;
    if (x.leaf) {
        if (!(x.at(slot) == k))
            return false;
        take(n, slot);
        return true;
    }
    uint32_t child = x.item[slot];
    if (!erase_below(child, k))
        return false;
    tree_node &y = nodes_[n];
    // Tested before last() is called, which would read slot used - 1 of an empty node.
    if (nodes_[child].used == 0) {
        take(n, slot);
        drop_node(child);
    } else {
        // If the erased entry was the child's largest, the old key here would be too high:
        // first_above could then descend into a child with nothing above its size and answer nil
        // although a later child has an entry.
        const key child_last = nodes_[child].last();
        y.tail[slot] = child_last.tail;
        y.order[slot] = child_last.order;
        y.address[slot] = child_last.address;
    }
    return true;
}

void tail_index::erase(const key &k) {
    if (root_ == nil || !erase_below(root_, k))
        return;
    held_--;
    if (held_ == 0) {
        clear();
        return;
    }
    // An inner root with a single child adds a step to each search and decides nothing, so the
    // child takes its place, repeatedly if need be.
    while (!nodes_[root_].leaf && nodes_[root_].used == 1) {
        uint32_t only = nodes_[root_].item[0];
        drop_node(root_);
        root_ = only;
    }
    // Leaves are not merged: once they are mostly empty, the index is built
    // again.
    if (leaves_ > 4 && leaves_ * 4 > held_)
        rebuild();
}

// Children are pushed last to first, so the leftmost is popped next and the entries come out in
// key order. The callback must not change the index, as x refers into nodes_.
template <class Use> void tail_index::each(Use use) const {
    if (root_ == nil)
        return;
    // Down the leftmost path, then leaf by leaf through the inner nodes,
    // depth first.
    std::vector<uint32_t> stack{root_};
    while (!stack.empty()) {
        uint32_t n = stack.back();
        stack.pop_back();
        const tree_node &x = nodes_[n];
        if (x.leaf) {
            for (unsigned i = 0; i < x.used; ++i)
                use(x.at(i), x.item[i]);
        } else {
            for (unsigned i = x.used; i-- > 0;)
                stack.push_back(x.item[i]);
        }
    }
}

// The entries are copied out first because build clears the nodes before it fills new ones.
void tail_index::rebuild() {
    std::vector<key> keys;
    std::vector<uint32_t> handles;
    keys.reserve(held_);
    handles.reserve(held_);
    each([&](const key &k, uint32_t handle) {
        keys.push_back(k);
        handles.push_back(handle);
    });
    build(keys, handles);
}

std::vector<uint32_t> tail_index::handles() const {
    std::vector<uint32_t> out;
    out.reserve(held_);
    each([&](const key &, uint32_t handle) { out.push_back(handle); });
    return out;
}

// Comparing tails alone is enough: among equal tails the first met is the earliest in list order.
// With tails 16, 48, 48 and 96, above = 48 passes both 48s and finds 96.
uint32_t tail_index::first_above(uint64_t above) const {
    if (root_ == nil)
        return nil;
    uint32_t n = root_;
    while (true) {
        const tree_node &x = nodes_[n];
        unsigned i = 0;
        while (i < x.used && x.tail[i] <= above)
            ++i;
        // This can only happen at the root: an inner node's key is a tail really present below it,
        // so a child chosen for being above the size has such an entry.
        if (i == x.used)
            return nil;
        if (x.leaf)
            return x.item[i];
        n = x.item[i];
    }
}

} // namespace map_view::history
