/*
 * Keeps an ordered sequence of handles in a tree whose nodes live in one vector and name each
 * other by index. Changes start at a leaf, found directly through leaf_of_ and slot_of_, and climb
 * the parent links to correct the ancestors' copies of totals and largest tails. Searches by tail
 * go the other way, from root_ down, and rely on those copies; walks in order use the links
 * between leaves. new_node may grow nodes_ and so move it, which is why references to nodes are
 * taken after such a call and not used across one.
 */
#include "block_tree.h"

#include <algorithm>
#include <cstring>

namespace map_view::history {

namespace {

// A build fills leaves and inner nodes to three quarters, so that the
// inserts after it split few of them.
constexpr unsigned build_fill = 24;

} // namespace

// spare_ has to go together with nodes_: a number left in it would make new_node hand out a node
// that is no longer there.
void block_tree::clear() {
    nodes_.clear();
    spare_.clear();
    leaf_of_.clear();
    slot_of_.clear();
    root_ = first_leaf_ = last_leaf_ = nil;
    leaves_ = 0;
}

// A reused node keeps its old items and slot: a used of 0 hides the items, and slot is set once a
// parent takes the node in.
uint32_t block_tree::new_node(bool leaf) {
    uint32_t n;
    if (!spare_.empty()) {
        n = spare_.back();
        spare_.pop_back();
    } else {
        n = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    tree_node &x = nodes_[n];
    x.parent = x.prev = x.next = nil;
    x.used = 0;
    x.leaf = leaf;
    x.total = x.largest = 0;
    leaves_ += leaf;
    return n;
}

// Only puts the number up for reuse; unlinking the node from its parent and from the leaf chain is
// up to the caller.
void block_tree::drop_node(uint32_t n) {
    leaves_ -= nodes_[n].leaf;
    spare_.push_back(n);
}

// 600 handles make 25 leaves of 24, two inner nodes over them (24 children and 1) and a root over
// those two. Each handle may appear only once, since leaf_of_ has room for one place.
void block_tree::build(const std::vector<uint32_t> &handles, const std::vector<uint64_t> &tails) {
    clear();
    uint32_t most = 0;
    for (uint32_t h : handles)
        most = std::max(most, h + 1);
    leaf_of_.assign(most, nil);
    slot_of_.assign(most, 0);
    if (handles.empty())
        return;
    // The leaves, then each level of inner nodes over the one below, until
    // one node holds them all.
    std::vector<uint32_t> level;
    for (size_t at = 0; at < handles.size(); at += build_fill) {
        uint32_t n = new_node(true);
        tree_node &x = nodes_[n];
        size_t take = std::min<size_t>(build_fill, handles.size() - at);
        for (size_t i = 0; i < take; ++i) {
            x.item[i] = handles[at + i];
            x.tail[i] = tails[at + i];
            leaf_of_[handles[at + i]] = n;
        }
        x.used = static_cast<uint16_t>(take);
        renumber(n, 0);
        // The level above copies this total and largest tail, so they must be right before it is
        // built.
        sum_up(n);
        if (!level.empty()) {
            x.prev = level.back();
            nodes_[level.back()].next = n;
        }
        level.push_back(n);
    }
    first_leaf_ = level.front();
    last_leaf_ = level.back();
    while (level.size() > 1) {
        std::vector<uint32_t> above;
        for (size_t at = 0; at < level.size(); at += build_fill) {
            uint32_t n = new_node(false);
            size_t take = std::min<size_t>(build_fill, level.size() - at);
            for (size_t i = 0; i < take; ++i) {
                uint32_t child = level[at + i];
                tree_node &x = nodes_[n];
                x.item[i] = child;
                x.count[i] = static_cast<uint32_t>(nodes_[child].total);
                x.tail[i] = nodes_[child].largest;
                nodes_[child].parent = n;
            }
            nodes_[n].used = static_cast<uint16_t>(take);
            renumber(n, 0);
            sum_up(n);
            above.push_back(n);
        }
        level.swap(above);
    }
    root_ = level.front();
}

// A caller that shifts items passes the first slot that changed; skipping this would leave
// slot_in_leaf and slot_of_child pointing at a neighbour.
void block_tree::renumber(uint32_t n, unsigned from) {
    const tree_node &x = nodes_[n];
    if (x.leaf) {
        for (unsigned i = from; i < x.used; ++i)
            slot_of_[x.item[i]] = static_cast<uint8_t>(i);
    } else {
        for (unsigned i = from; i < x.used; ++i)
            nodes_[x.item[i]].slot = static_cast<uint16_t>(i);
    }
}

// Looks only at the node itself: an inner node's counts and tails must already match its children,
// or old figures are passed on upwards.
void block_tree::sum_up(uint32_t n) {
    tree_node &x = nodes_[n];
    uint64_t total = 0, largest = 0;
    if (x.leaf) {
        total = x.used;
    } else {
        for (unsigned i = 0; i < x.used; ++i)
            total += x.count[i];
    }
    for (unsigned i = 0; i < x.used; ++i)
        largest = std::max(largest, x.tail[i]);
    x.total = total;
    x.largest = largest;
}

// Each child's finished sums are copied into its parent before the parent is summed, so the climb
// has to go from the bottom up.
void block_tree::refresh_up(uint32_t n) {
    sum_up(n);
    for (uint32_t p = nodes_[n].parent; p != nil; n = p, p = nodes_[p].parent) {
        unsigned i = slot_of_child(n);
        nodes_[p].count[i] = static_cast<uint32_t>(nodes_[n].total);
        nodes_[p].tail[i] = nodes_[n].largest;
        sum_up(p);
    }
}

// Moves the upper half of a full node into a new one, put behind it in its
// parent; returns the new node.
uint32_t block_tree::split(uint32_t n) {
    bool leaf = nodes_[n].leaf;
    uint32_t m = new_node(leaf);
    tree_node &x = nodes_[n], &y = nodes_[m];
    // A full node's 32 items become 16 and 16; the lower half stays where it is and needs no
    // renumbering.
    unsigned keep = fan / 2, move = x.used - keep;
    memcpy(y.item, x.item + keep, move * sizeof(uint32_t));
    memcpy(y.count, x.count + keep, move * sizeof(uint32_t));
    memcpy(y.tail, x.tail + keep, move * sizeof(uint64_t));
    y.used = static_cast<uint16_t>(move);
    x.used = static_cast<uint16_t>(keep);
    // Until told of m, the moved handles or children still name n as their home.
    for (unsigned i = 0; i < move; ++i) {
        if (leaf)
            leaf_of_[y.item[i]] = m;
        else
            nodes_[y.item[i]].parent = m;
    }
    renumber(m, 0);
    if (leaf) {
        y.prev = n;
        y.next = x.next;
        if (x.next != nil)
            nodes_[x.next].prev = m;
        else
            last_leaf_ = m;
        x.next = m;
    }
    // insert_child copies the sums of both halves, so they are made first. It may also add nodes,
    // after which x and y can no longer be used.
    sum_up(n);
    sum_up(m);
    insert_child(n, m);
    return m;
}

// A full parent is split first, which calls back here one level up, until a node with room is
// found or the root is given a new parent and the tree grows by a level.
void block_tree::insert_child(uint32_t after, uint32_t child) {
    uint32_t parent = nodes_[after].parent;
    if (parent == nil) {
        parent = new_node(false);
        tree_node &p = nodes_[parent];
        p.item[0] = after;
        p.count[0] = static_cast<uint32_t>(nodes_[after].total);
        p.tail[0] = nodes_[after].largest;
        p.used = 1;
        nodes_[after].parent = parent;
        // A node without a parent may carry a slot from earlier use, and slot_of_child reads it
        // below.
        nodes_[after].slot = 0;
        root_ = parent;
    }
    if (nodes_[parent].used == fan) {
        uint32_t other = split(parent);
        // The split may have moved `after` into the new half, and has then already changed its
        // parent.
        if (nodes_[after].parent == other)
            parent = other;
    }
    tree_node &p = nodes_[parent];
    unsigned slot = slot_of_child(after) + 1;
    memmove(p.item + slot + 1, p.item + slot, (p.used - slot) * sizeof(uint32_t));
    memmove(p.count + slot + 1, p.count + slot, (p.used - slot) * sizeof(uint32_t));
    memmove(p.tail + slot + 1, p.tail + slot, (p.used - slot) * sizeof(uint64_t));
    p.item[slot] = child;
    p.used++;
    nodes_[child].parent = parent;
    renumber(parent, slot);
    // The counts of both halves, and of every node above, follow.
    p.count[slot - 1] = static_cast<uint32_t>(nodes_[after].total);
    p.tail[slot - 1] = nodes_[after].largest;
    p.count[slot] = static_cast<uint32_t>(nodes_[child].total);
    p.tail[slot] = nodes_[child].largest;
    // If the parent was split, it was summed while `after` still had its count from before its own
    // split, so the sums are made again up to the root.
    refresh_up(parent);
}

// `slot` may be anything from 0 to the leaf's used. The handle must not be held already, or its
// old item would stay behind in the tree.
void block_tree::insert_at(uint32_t leaf, unsigned slot, uint32_t handle, uint64_t tail) {
    if (handle >= leaf_of_.size()) {
        leaf_of_.resize(std::max<size_t>(handle + 1, leaf_of_.size() * 2), nil);
        slot_of_.resize(leaf_of_.size(), 0);
    }
    if (nodes_[leaf].used == fan) {
        uint32_t other = split(leaf);
        // Slot 20 of the full leaf is slot 4 of the new one; slot 16 still goes behind the 16
        // items kept.
        if (slot > fan / 2) {
            slot -= fan / 2;
            leaf = other;
        }
    }
    tree_node &x = nodes_[leaf];
    memmove(x.item + slot + 1, x.item + slot, (x.used - slot) * sizeof(uint32_t));
    memmove(x.tail + slot + 1, x.tail + slot, (x.used - slot) * sizeof(uint64_t));
    x.item[slot] = handle;
    x.tail[slot] = tail;
    x.used++;
    leaf_of_[handle] = leaf;
    renumber(leaf, slot);
    // One more below every node up to the root, and perhaps a larger tail.
    uint32_t n = leaf;
    x.total++;
    x.largest = std::max(x.largest, tail);
    // An insert can only raise a largest tail, so one max per ancestor is enough and no node is
    // scanned.
    for (uint32_t p = x.parent; p != nil; n = p, p = nodes_[p].parent) {
        tree_node &y = nodes_[p];
        unsigned i = slot_of_child(n);
        y.count[i]++;
        y.tail[i] = std::max(y.tail[i], tail);
        y.total++;
        y.largest = std::max(y.largest, tail);
    }
}

// The first handle gets a leaf that is root, first and last at once.
void block_tree::push_back(uint32_t handle, uint64_t tail) {
    if (root_ == nil)
        root_ = first_leaf_ = last_leaf_ = new_node(true);
    insert_at(last_leaf_, nodes_[last_leaf_].used, handle, tail);
}

void block_tree::insert_after(uint32_t after, uint32_t handle, uint64_t tail) {
    insert_at(leaf_of_[after], slot_in_leaf(after) + 1, handle, tail);
}

// Leaves the node's sums, and those above it, to the caller.
void block_tree::remove_at(uint32_t n, unsigned slot) {
    tree_node &p = nodes_[n];
    memmove(p.item + slot, p.item + slot + 1, (p.used - slot - 1) * sizeof(uint32_t));
    memmove(p.count + slot, p.count + slot + 1, (p.used - slot - 1) * sizeof(uint32_t));
    memmove(p.tail + slot, p.tail + slot + 1, (p.used - slot - 1) * sizeof(uint64_t));
    p.used--;
    renumber(n, slot);
}

void block_tree::erase(uint32_t handle) {
    uint32_t n = leaf_of_[handle];
    // slot_of_ keeps the old slot, which slot_in_leaf still reads below.
    leaf_of_[handle] = nil;
    if (nodes_[n].used > 1) {
        // One fewer below every node up to the root; the largest tails are
        // looked at again only where the one leaving was the largest.
        tree_node &x = nodes_[n];
        unsigned slot = slot_in_leaf(handle);
        uint64_t was = x.tail[slot];
        remove_at(n, slot);
        bool larger = was == x.largest;
        x.total--;
        if (larger)
            sum_up(n);
        for (uint32_t p = x.parent; p != nil; n = p, p = nodes_[p].parent) {
            tree_node &y = nodes_[p];
            unsigned i = slot_of_child(n);
            // Lowered before sum_up, which adds up the total from the counts.
            y.count[i]--;
            y.total--;
            if (larger) {
                y.tail[i] = nodes_[n].largest;
                uint64_t before = y.largest;
                if (was == before)
                    sum_up(p);
                // If an equal tail remains (30 and 30, one leaves), the largest stays and the
                // nodes above only need their counts lowered.
                larger = y.largest != before;
            }
        }
        // True at fewer than four handles a leaf on average: 10 leaves with 39 handles are rebuilt
        // as two.
        if (leaves_ > 4 && leaves_ * 4 > size())
            rebuild();
        return;
    }
    remove_at(n, slot_in_leaf(handle));
    // Empty nodes leave the tree, up to the root, which stays.
    while (nodes_[n].used == 0 && n != root_) {
        uint32_t parent = nodes_[n].parent;
        tree_node &x = nodes_[n];
        if (x.leaf) {
            if (x.prev != nil)
                nodes_[x.prev].next = x.next;
            else
                first_leaf_ = x.next;
            if (x.next != nil)
                nodes_[x.next].prev = x.prev;
            else
                last_leaf_ = x.prev;
        }
        remove_at(parent, slot_of_child(n));
        drop_node(n);
        n = parent;
    }
    // n is now the lowest node left with items, or the root. size() reads the root's total, so the
    // sums come first.
    refresh_up(n);
    uint64_t held = size();
    // An inner root may be left without children here; clearing lets push_back start again from a
    // leaf.
    if (held == 0) {
        clear();
        return;
    }
    // A root with one child hands the tree down to it.
    while (!nodes_[root_].leaf && nodes_[root_].used == 1) {
        uint32_t only = nodes_[root_].item[0];
        drop_node(root_);
        root_ = only;
        // Climbs end at a nil parent; the old number would lead them into a dropped node.
        nodes_[root_].parent = nil;
    }
    if (leaves_ > 4 && leaves_ * 4 > held)
        rebuild();
}

// The sequence is copied out first because build clears the nodes it is read from.
void block_tree::rebuild() {
    std::vector<uint32_t> handles;
    std::vector<uint64_t> tails;
    handles.reserve(size());
    tails.reserve(size());
    for (uint32_t n = first_leaf_; n != nil; n = nodes_[n].next)
        for (unsigned i = 0; i < nodes_[n].used; ++i) {
            handles.push_back(nodes_[n].item[i]);
            tails.push_back(nodes_[n].tail[i]);
        }
    build(handles, tails);
}

void block_tree::set_tail(uint32_t handle, uint64_t tail) {
    uint32_t n = leaf_of_[handle];
    tree_node &x = nodes_[n];
    unsigned slot = slot_in_leaf(handle);
    uint64_t was = x.tail[slot];
    if (was == tail)
        return;
    x.tail[slot] = tail;
    // Up only as far as the largest tails change.
    while (true) {
        // `was` and `tail` are the old and new value of one item of n. With tails 5, 9, 7,
        // changing 9 to 4 scans, finds 7, and goes on to the parent with 9 becoming 7; changing 5
        // to 6 stops here.
        tree_node &y = nodes_[n];
        uint64_t before = y.largest;
        if (tail >= y.largest) {
            y.largest = tail;
        } else if (was == y.largest) {
            uint64_t largest = 0;
            for (unsigned i = 0; i < y.used; ++i)
                largest = std::max(largest, y.tail[i]);
            y.largest = largest;
        }
        uint32_t p = y.parent;
        if (p == nil || y.largest == before)
            return;
        nodes_[p].tail[slot_of_child(n)] = y.largest;
        was = before;
        tail = y.largest;
        n = p;
    }
}

uint32_t block_tree::first_above(uint64_t above) const {
    if (root_ == nil || nodes_[root_].largest <= above)
        return nil;
    uint32_t n = root_;
    while (true) {
        const tree_node &x = nodes_[n];
        unsigned i = 0;
        // Needs no bound: the root check, and then the tail that chose each child, show that some
        // item of this node is above. A largest tail kept too high would run this past the end.
        while (x.tail[i] <= above)
            ++i;
        if (x.leaf)
            return x.item[i];
        n = x.item[i];
    }
}

bool block_tree::smallest_above_in(uint32_t n, uint64_t above, uint64_t *best,
                                   uint32_t *found) const {
    const tree_node &x = nodes_[n];
    if (x.leaf) {
        for (unsigned i = 0; i < x.used; ++i)
            if (x.tail[i] > above && (*found == nil || x.tail[i] < *best)) {
                *best = x.tail[i];
                *found = x.item[i];
            }
        // The strict comparison above keeps the first of equal tails: with above 4, tails 9, 6, 6
        // give the first 6, while a 5 ends the whole walk.
        return *best == above + 1;
    }
    // A child's largest tail tells that it holds a tail above, not how small that one is, so a
    // find in one child does not rule out the next.
    for (unsigned i = 0; i < x.used; ++i)
        if (x.tail[i] > above && smallest_above_in(x.item[i], above, best, found))
            return true;
    return false;
}

uint32_t block_tree::smallest_above(uint64_t above) const {
    // Also returns for an `above` of UINT64_MAX, so above + 1 does not wrap in the walk.
    if (root_ == nil || nodes_[root_].largest <= above)
        return nil;
    uint64_t best = 0;
    uint32_t found = nil;
    smallest_above_in(root_, above, &best, &found);
    return found;
}

// Adds the counts of the siblings to the left at each level: slot 2 of a leaf that is its root's
// second child, behind one of 24 handles, gives 3 + 24 = 27.
uint64_t block_tree::rank(uint32_t handle) const {
    uint32_t n = leaf_of_[handle];
    uint64_t r = slot_in_leaf(handle) + 1;
    for (uint32_t p = nodes_[n].parent; p != nil; n = p, p = nodes_[p].parent) {
        const tree_node &x = nodes_[p];
        for (unsigned i = 0, end = slot_of_child(n); i < end; ++i)
            r += x.count[i];
    }
    return r;
}

// A leaf in the chain is not left empty between calls, so first and next take item 0, and prev the
// last item, without a check.
uint32_t block_tree::first() const {
    return first_leaf_ == nil ? nil : nodes_[first_leaf_].item[0];
}

uint32_t block_tree::next(uint32_t handle) const {
    uint32_t n = leaf_of_[handle];
    unsigned slot = slot_in_leaf(handle) + 1;
    if (slot < nodes_[n].used)
        return nodes_[n].item[slot];
    n = nodes_[n].next;
    return n == nil ? nil : nodes_[n].item[0];
}

uint32_t block_tree::prev(uint32_t handle) const {
    uint32_t n = leaf_of_[handle];
    unsigned slot = slot_in_leaf(handle);
    if (slot > 0)
        return nodes_[n].item[slot - 1];
    n = nodes_[n].prev;
    return n == nil ? nil : nodes_[n].item[nodes_[n].used - 1];
}

} // namespace map_view::history
