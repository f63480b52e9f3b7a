/*
 * Replays an allocator history: starting from a snapshot, it applies each record's effects to a
 * model of the block list and refuses a record that does not agree with the state so far. reset
 * builds the list and must come before the first apply; replay_history does both in order. The
 * blocks live in one array of nodes, linked by index into a treap in list order, with a hash from
 * header address to node and, once a best-fit query has been made, a second treap ordered by free
 * tail. Changes to a block go through add_block, set_block and remove_block, which keep the trees
 * and the totals in step. The reading methods then answer from that state: what a strategy would
 * choose, a block's position, and the whole list as a snapshot, a map or text.
 */
#include "replay.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace map_view::history {

namespace {

// The most bytes of a name that set_name copies into a node; the node's name buffer must be at
// least this large, as the copy checks nothing else.
constexpr size_t name_capacity = 32;

std::string hex(uint64_t value) { return hex_address(value); }

// n & (n - 1) clears the lowest set bit, so a power of two leaves 0: 16 & 15 is 0, while 12 & 11
// is 8. Zero has to be ruled out on its own, since it would pass the mask test.
bool power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The effects each kind of record may carry.
uint32_t bit(effect_kind kind) { return 1u << static_cast<unsigned>(kind); }

// Returns a mask with one bit per effect_kind, which apply tests before it looks at an effect. A
// call kind without a case of its own gets the placement effects, so a new kind that places
// nothing needs a case here.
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
        // A reallocation can end in several ways: resized in place, placed anew with the old block
        // moved and freed, or refused, so it may carry nearly everything.
        return placement | release | bit(effect_kind::resize) | bit(effect_kind::move);
    case call_kind::free:
        return release;
    case call_kind::malloc_usable_size:
        return bit(effect_kind::misuse);
    case call_kind::reuse:
        // A reuse record may state the size it looked for but cannot place a block, so it leaves
        // the list as it was.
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

// Turns a requested size into the bytes a block needs, header included. With an 80-byte header, 13
// bytes become rounded 16 and real 96. When the request is refused, rounded and real keep their
// defaults. page_size must not be 0, because it is divided by.
request_size size_request(uint64_t size, uint64_t page_size) {
    request_size r;
    // Checked before adding 7, which would otherwise wrap a huge size round to a tiny one.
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
    // Rounds up to whole pages without adding to real first, which could overflow: 5000 bytes with
    // 4096-byte pages give 1 plus 1 for the remainder, so 2 pages.
    uint64_t pages = real / page_size + (real % page_size != 0);
    // Dividing the limit, rather than multiplying the pages, tests whether the mapping's length
    // fits 64 bits without overflowing in the test itself.
    if (pages > UINT64_MAX / page_size) {
        r.refused = true;
        return r;
    }
    r.rounded = rounded;
    r.real = real;
    return r;
}

namespace {

// Without an alignment the space to find and the space used are the same, so real and usage are
// equal.
placement_request plain(uint64_t size, uint64_t page_size) {
    placement_request p;
    request_size s = size_request(size, page_size);
    p.refused = s.refused;
    p.real = p.usage = s.real;
    p.rounded = s.rounded;
    return p;
}

// An aligned request searches for more than it uses, so that an aligned header can be put inside
// whatever address is found, with a block of its own in front. For alignment 64, size 100 and an
// 80-byte header, usage is 104 + 80 = 184, while real is 244 rounded to 248, plus 80, or 328.
placement_request aligned(uint64_t alignment, uint64_t size, uint64_t page_size) {
    if (alignment <= 8)
        return plain(size, page_size);
    placement_request p;
    // Keeps size + alignment + header_bytes from wrapping below. A power of two in 64 bits is at
    // most 2^63, so the subtraction here does not wrap for one.
    if (size > UINT64_MAX - alignment - header_bytes) {
        p.refused = true;
        return p;
    }
    // Both sizes are worked out because both are reported: the padded one is what the search
    // needs, the plain one is what the aligned block itself takes up.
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

// Works out what a record's call asked of the allocator from its arguments alone, without the
// list. `invalid` marks an alignment the call does not accept, `refused` a size that cannot be
// represented. page_size must not be 0.
placement_request request_of(const record &r, uint64_t page_size) {
    placement_request invalid;
    invalid.invalid = true;
    placement_request refused;
    refused.refused = true;
    uint64_t product;
    switch (r.call) {
    case call_kind::calloc:
    case call_kind::reallocarray:
        // count * size is checked for overflow, since a wrapped product would look like a small,
        // valid request.
        if (__builtin_mul_overflow(r.count, r.size, &product))
            return refused;
        return plain(product, page_size);
    case call_kind::posix_memalign:
        // An alignment of 4 is a power of two but still invalid here, whereas aligned_alloc below
        // accepts it and ends up with a plain request.
        if (r.align < 8 || !power_of_two(r.align))
            return invalid;
        return aligned(r.align, r.size, page_size);
    case call_kind::aligned_alloc:
        if (!power_of_two(r.align))
            return invalid;
        return aligned(r.align, r.size, page_size);
    case call_kind::memalign: {
        // The limit is 2^63, the largest power of two in 64 bits. Above it the doubling loop below
        // would shift its bit out, reach 0 and never end.
        if (r.align > UINT64_MAX / 2 + 1)
            return invalid;
        uint64_t rounded = 1;
        // Takes the alignment up to the next power of two: 48 becomes 64, and 64 stays. An
        // alignment of 0 gives 1, which is handled as a plain request.
        while (rounded < r.align)
            rounded <<= 1;
        return aligned(rounded, r.size, page_size);
    }
    case call_kind::valloc:
        return aligned(page_size, r.size, page_size);
    case call_kind::pvalloc:
        if (r.size > UINT64_MAX - (page_size - 1))
            return refused;
        // Rounds the size up to whole pages: 5000 becomes 8192 with 4096-byte pages, and 0 stays
        // 0. The mask works only when page_size is a power of two.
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

// The fixed word for each role; a value that is none of the enumerators gives "?".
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
// The tree in list order: a treap with parent links, each node knowing the
// number of nodes and the largest free tail in its subtree.

replay_state::replay_state(uint64_t page_size) : page_size_(page_size ? page_size : 4096) {}

// Hands out a node index, taking one given back by remove_block first. Growing nodes_ can move the
// array, so a reference to a node must not be used after this call, nor after add_block, which
// makes it; indices stay good.
uint32_t replay_state::new_node() {
    uint32_t n;
    if (!free_nodes_.empty()) {
        n = free_nodes_.back();
        free_nodes_.pop_back();
        // A reused node starts from scratch, because erase leaves its old links and fields in
        // place.
        nodes_[n] = node();
    } else {
        n = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    // xorshift32
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    // The random priority keeps both treaps shallow on average, whatever the order of insertion.
    // xorshift turns 0 into 0, so rng_ must start from another value, or every node would get the
    // same priority.
    nodes_[n].priority = rng_;
    return n;
}

// Recomputes a node's count and largest tail from its children, whose own values must already be
// right, and points the children back at it. The node's own parent link is left alone, so callers
// that move a subtree set it themselves.
void replay_state::pull(uint32_t n) {
    node &x = nodes_[n];
    x.count = 1;
    x.max_tail = x.tail();
    if (x.left != nil) {
        const node &l = nodes_[x.left];
        x.count += l.count;
        x.max_tail = std::max(x.max_tail, l.max_tail);
        nodes_[x.left].parent = n;
    }
    if (x.right != nil) {
        const node &r = nodes_[x.right];
        x.count += r.count;
        x.max_tail = std::max(x.max_tail, r.max_tail);
        nodes_[x.right].parent = n;
    }
}

// Goes from the changed place towards the root, because each node's totals are built from those
// below it.
void replay_state::pull_up(uint32_t n) {
    for (; n != nil; n = nodes_[n].parent)
        pull(n);
}

// Cuts the tree t in two: *l gets the keys before `key`, *r gets `key` itself and those after it.
// Both results are roots without a parent, and the totals in them are up to date.
void replay_state::split_tree(uint32_t t, const list_key &key, uint32_t *l, uint32_t *r) {
    if (t == nil) {
        *l = *r = nil;
        return;
    }
    if (nodes_[t].key < key) {
        uint32_t a, b;
        // t and its left subtree belong to the left part, so only the right subtree can still
        // straddle the key.
        split_tree(nodes_[t].right, key, &a, &b);
        nodes_[t].right = a;
        pull(t);
        if (b != nil)
            nodes_[b].parent = nil;
        nodes_[t].parent = nil;
        *l = t;
        *r = b;
    } else {
        uint32_t a, b;
        split_tree(nodes_[t].left, key, &a, &b);
        nodes_[t].left = b;
        pull(t);
        if (a != nil)
            nodes_[a].parent = nil;
        nodes_[t].parent = nil;
        *l = a;
        *r = t;
    }
}

// Joins two trees into one and returns its root. Every key in l must come before every key in r:
// no keys are compared here, and priorities alone decide which root stays on top.
uint32_t replay_state::merge(uint32_t l, uint32_t r) {
    if (l == nil)
        return r;
    if (r == nil)
        return l;
    if (nodes_[l].priority > nodes_[r].priority) {
        nodes_[l].right = merge(nodes_[l].right, r);
        pull(l);
        nodes_[l].parent = nil;
        return l;
    }
    nodes_[r].left = merge(l, nodes_[r].left);
    pull(r);
    nodes_[r].parent = nil;
    return r;
}

// The node needs its key and size set and no children: the split uses its key, and pull takes its
// tail. It is then joined between the two halves, which keeps the list order.
void replay_state::insert(uint32_t n) {
    uint32_t a, b;
    split_tree(root_, nodes_[n].key, &a, &b);
    pull(n);
    root_ = merge(merge(a, n), b);
    nodes_[root_].parent = nil;
}

// Puts the merged children of n where n was. The parent's totals, and those above it, still count
// n until pull_up has run. The links of n itself are not cleared.
void replay_state::erase(uint32_t n) {
    uint32_t parent = nodes_[n].parent;
    uint32_t m = merge(nodes_[n].left, nodes_[n].right);
    if (m != nil)
        nodes_[m].parent = parent;
    if (parent == nil)
        root_ = m;
    else if (nodes_[parent].left == n)
        nodes_[parent].left = m;
    else
        nodes_[parent].right = m;
    pull_up(parent);
}

uint32_t replay_state::first(uint32_t t) const {
    if (t == nil)
        return nil;
    while (nodes_[t].left != nil)
        t = nodes_[t].left;
    return t;
}

// The node that follows in list order, or nil after the last: the leftmost of the right subtree,
// else the nearest ancestor reached from its left side.
uint32_t replay_state::next(uint32_t n) const {
    if (nodes_[n].right != nil)
        return first(nodes_[n].right);
    uint32_t p = nodes_[n].parent;
    // As long as n is a right child, its parent comes before it in the list and has been passed
    // already.
    while (p != nil && nodes_[p].right == n) {
        n = p;
        p = nodes_[p].parent;
    }
    return p;
}

// The mirror image of next: the rightmost of the left subtree, else the nearest ancestor reached
// from its right side; nil in front of the first block.
uint32_t replay_state::prev(uint32_t n) const {
    if (nodes_[n].left != nil) {
        uint32_t t = nodes_[n].left;
        while (nodes_[t].right != nil)
            t = nodes_[t].right;
        return t;
    }
    uint32_t p = nodes_[n].parent;
    while (p != nil && nodes_[p].left == n) {
        n = p;
        p = nodes_[p].parent;
    }
    return p;
}

// The position in list order, counted from 1. Each time the climb leaves a right child, the parent
// and its left subtree lie in front. A node with 2 nodes to its left, itself the right child of a
// parent with 3 to its left, has rank 1 + 2 + 1 + 3 = 7.
uint64_t replay_state::rank(uint32_t n) const {
    uint64_t r = 1 + (nodes_[n].left != nil ? nodes_[nodes_[n].left].count : 0);
    for (uint32_t p = nodes_[n].parent; p != nil; n = p, p = nodes_[p].parent)
        if (nodes_[p].right == n)
            r += 1 + (nodes_[p].left != nil ? nodes_[nodes_[p].left].count : 0);
    return r;
}

// The block first fit takes: the first in list order whose free tail is strictly larger than
// `real`. The largest tails kept per subtree let it go straight down instead of walking the list.
uint32_t replay_state::first_with_tail_above(uint64_t real) const {
    uint32_t t = root_;
    // This test is what lets the loop run without a nil check: a subtree entered holds a fitting
    // tail, so when neither the left side nor the node has it, the right side must.
    if (t == nil || nodes_[t].max_tail <= real)
        return nil;
    while (true) {
        const node &x = nodes_[t];
        if (x.left != nil && nodes_[x.left].max_tail > real)
            t = x.left;
        else if (x.tail() > real)
            return t;
        else
            t = x.right;
    }
}

// The first node in list order whose free tail is `tail` (the largest).
uint32_t replay_state::first_with_tail(uint64_t tail) const {
    uint32_t t = root_;
    while (t != nil) {
        // Testing for equality is enough only because `tail` is the largest in the tree. With a
        // smaller value, a left subtree holding both it and a larger one would be passed over.
        const node &x = nodes_[t];
        if (x.left != nil && nodes_[x.left].max_tail == tail)
            t = x.left;
        else if (x.tail() == tail)
            return t;
        else
            t = x.right;
    }
    return nil;
}

// The tree by free tail. Its order, (free tail, list key), puts the blocks
// of equal free tails in list order, so the first block past `real` is the
// one best fit takes.

bool replay_state::tail_before(uint32_t a, uint32_t b) const {
    const tail_links &x = tails_[a], &y = tails_[b];
    return x.tail != y.tail ? x.tail < y.tail : x.key < y.key;
}

// Cuts the tree t around the pivot's (tail, key), which must be filled in in tails_, though the
// pivot need not be in the tree. What sorts before it goes to *l, the rest to *r, both without a
// parent.
void replay_state::tail_split(uint32_t t, uint32_t pivot, uint32_t *l, uint32_t *r) const {
    if (t == nil) {
        *l = *r = nil;
        return;
    }
    uint32_t a, b;
    if (tail_before(t, pivot)) {
        tail_split(tails_[t].right, pivot, &a, &b);
        tails_[t].right = a;
        if (a != nil)
            tails_[a].parent = t;
        *l = t;
        *r = b;
    } else {
        tail_split(tails_[t].left, pivot, &a, &b);
        tails_[t].left = b;
        if (b != nil)
            tails_[b].parent = t;
        *l = a;
        *r = t;
    }
    if (*l != nil)
        tails_[*l].parent = nil;
    if (*r != nil)
        tails_[*r].parent = nil;
}

// Every node of l must sort before every node of r. There are no subtree totals in this tree, so
// unlike merge it calls no pull and sets the parent links by hand.
uint32_t replay_state::tail_merge(uint32_t l, uint32_t r) const {
    if (l == nil)
        return r;
    if (r == nil)
        return l;
    if (tails_[l].priority > tails_[r].priority) {
        uint32_t m = tail_merge(tails_[l].right, r);
        tails_[l].right = m;
        tails_[m].parent = l;
        tails_[l].parent = nil;
        return l;
    }
    uint32_t m = tail_merge(l, tails_[r].left);
    tails_[r].left = m;
    tails_[m].parent = r;
    tails_[r].parent = nil;
    return r;
}

// Adds node n to the tree by free tail, under the same index as in nodes_. Its tail and key are
// copied into the links, so the node must have its final size and usage, and must not be in this
// tree already.
void replay_state::tail_insert(uint32_t n) const {
    if (tails_.size() < nodes_.size())
        tails_.resize(nodes_.size());
    tail_links &links = tails_[n];
    links = tail_links();
    links.priority = nodes_[n].priority;
    links.tail = nodes_[n].tail();
    links.key = nodes_[n].key;
    // Down to where the node's priority puts it, and only the subtree found
    // there split around it: most of the path is only read.
    uint32_t parent = nil, t = tail_root_;
    bool on_left = false;
    while (t != nil && tails_[t].priority > links.priority) {
        parent = t;
        // Remembered for the end, where it tells which child link of the parent n has to take.
        on_left = tail_before(n, t);
        t = on_left ? tails_[t].left : tails_[t].right;
    }
    uint32_t a, b;
    // All nodes in the subtree at t have a priority no higher than that of n, so its two halves
    // can become the children of n.
    tail_split(t, n, &a, &b);
    tails_[n].left = a;
    tails_[n].right = b;
    if (a != nil)
        tails_[a].parent = n;
    if (b != nil)
        tails_[b].parent = n;
    tails_[n].parent = parent;
    if (parent == nil)
        tail_root_ = n;
    else if (on_left)
        tails_[parent].left = n;
    else
        tails_[parent].right = n;
}

// Finds n by its links alone and compares nothing, so it works even after the node's size or usage
// has changed. The links of n stay stale until tail_insert resets them.
void replay_state::tail_erase(uint32_t n) const {
    uint32_t parent = tails_[n].parent;
    uint32_t m = tail_merge(tails_[n].left, tails_[n].right);
    if (m != nil)
        tails_[m].parent = parent;
    if (parent == nil)
        tail_root_ = m;
    else if (tails_[parent].left == n)
        tails_[parent].left = m;
    else
        tails_[parent].right = m;
}

// Remembers the last node that fitted and goes on to the left for a smaller one. With tails 100,
// 200, 200 and 300 and `real` 150, it ends on the 200 that comes first in the list. Returns nil
// when no tail is larger.
uint32_t replay_state::smallest_tail_above(uint64_t real) const {
    uint32_t found = nil;
    for (uint32_t t = tail_root_; t != nil;) {
        if (tails_[t].tail > real) {
            found = t;
            t = tails_[t].left;
        } else {
            t = tails_[t].right;
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// Blocks and regions.

void replay_state::set_block(uint32_t n, uint64_t size, uint64_t usage) {
    node &x = nodes_[n];
    // Nothing changed, so `changed` keeps its old record number too.
    if (x.size == size && x.usage == usage)
        return;
    // The node leaves the tail tree before the change and returns after it, because its place
    // there depends on its tail, and tail_insert overwrites the links tail_erase needs.
    if (tail_index_)
        tail_erase(n);
    // in_use_ adds up bytes, headers included, while a region's in_use counts its blocks with a
    // usage other than 0.
    in_use_ -= x.usage;
    in_use_ += usage;
    region_slot &region = regions_[x.key.region];
    region.in_use -= x.usage != 0;
    region.in_use += usage != 0;
    x.size = size;
    x.usage = usage;
    // applied_ goes up only when a record is done, so this is the number, counted from 1, of the
    // record being applied.
    x.changed = applied_ + 1;
    if (tail_index_)
        tail_insert(n);
    // Only the largest free tails above it can change, and only as far up
    // as they do.
    for (uint32_t t = n; t != nil; t = nodes_[t].parent) {
        node &y = nodes_[t];
        uint64_t largest = y.tail();
        if (y.left != nil)
            largest = std::max(largest, nodes_[y.left].max_tail);
        if (y.right != nil)
            largest = std::max(largest, nodes_[y.right].max_tail);
        // Once a node above n keeps its maximum, the nodes further up see no difference, and the
        // climb can end.
        if (largest == y.max_tail && t != n)
            break;
        y.max_tail = largest;
    }
}

// Adds a block to a region that map_region has entered, and returns its node. The header address
// must not belong to a live block, as by_header_ holds one node per address. Calling this ends the
// validity of references into nodes_.
uint32_t replay_state::add_block(uint64_t region, uint64_t at, uint64_t size, uint64_t usage,
                                 uint64_t id) {
    uint32_t n = new_node();
    node &x = nodes_[n];
    // The region's index comes from the order of mapping, not from its address, so the blocks of a
    // new region are placed behind those of the older ones.
    x.key = {region, at};
    x.size = size;
    x.usage = usage;
    x.id = id;
    x.changed = applied_ + 1;
    // Only now, with key, size and usage set: insert places the node by its key and computes its
    // largest tail.
    insert(n);
    by_header_[at] = n;
    if (tail_index_)
        tail_insert(n);
    in_use_ += usage;
    regions_[region].blocks++;
    regions_[region].in_use += usage != 0;
    live_blocks_++;
    return n;
}

// Takes a block out of every structure that knows it. The index is given back last, since new_node
// may then hand it out again.
void replay_state::remove_block(uint32_t n) {
    node &x = nodes_[n];
    if (tail_index_)
        tail_erase(n);
    by_header_.erase(x.key.address);
    in_use_ -= x.usage;
    regions_[x.key.region].blocks--;
    regions_[x.key.region].in_use -= x.usage != 0;
    live_blocks_--;
    erase(n);
    free_nodes_.push_back(n);
}

uint32_t replay_state::lookup(uint64_t at) const {
    auto it = by_header_.find(at);
    return it == by_header_.end() ? nil : it->second;
}

// Keeps the bytes up to the first NUL, and at most name_capacity of them. No terminator is stored,
// so readers must go by name_length.
void replay_state::set_name(uint32_t n, std::string_view bytes) {
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    if (bytes.size() > name_capacity)
        bytes = bytes.substr(0, name_capacity);
    node &x = nodes_[n];
    memcpy(x.name, bytes.data(), bytes.size());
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
    b.name.assign(x.name, x.name_length);
    return b;
}

// Enters a new live region and gives its index in *region; the caller adds its blocks. All checks
// come before the first change, so a failure leaves the state untouched.
bool replay_state::map_region(uint64_t base, uint64_t length, uint64_t *region,
                              std::string *error) {
    // The last test makes sure that base + length, used from here on, does not wrap.
    if (length == 0 || length % page_size_ != 0 || base % page_size_ != 0 ||
        base > UINT64_MAX - length) {
        *error = "a region of " + std::to_string(length) + " bytes at " + hex(base) +
                 " is not whole pages of " + std::to_string(page_size_) + " bytes";
        return false;
    }
    // Live regions do not overlap one another, so only the neighbours on either side can be in the
    // way: first the one starting at or after base, then the one in front. A new region
    // 0x1000-0x3000 meets one starting at 0x2000, but merely touches one starting at 0x3000.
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
    *region = regions_.size();
    // The slot keeps its index for good: an unmap only marks it as no longer live, so the region
    // numbers in the keys of other blocks stay right.
    region_slot slot;
    slot.base = base;
    slot.length = length;
    slot.live = true;
    regions_.push_back(slot);
    live_by_base_[base] = *region;
    mapped_ += length;
    live_regions_++;
    return true;
}

// Throws away the current state, except for the page size, and builds the one the snapshot
// describes. When it fails, the state is left partly built and is not fit to replay on.
bool replay_state::reset(const snapshot &start, std::string *error) {
    uint64_t page = page_size_;
    *this = replay_state(page);
    for (const snapshot_region &r : start.regions) {
        uint64_t region;
        if (!map_region(r.base, r.length, &region, error))
            return false;
        if (r.blocks.empty()) {
            *error = "the snapshot's region " + hex(r.base) + " holds no blocks";
            return false;
        }
        // The blocks must cover the region without a gap or an overlap: `at` is where the next one
        // has to start, and it must have reached the region's end when the blocks run out.
        uint64_t at = r.base;
        for (const snapshot_block &b : r.blocks) {
            if (b.at != at) {
                *error = "the snapshot's block " + hex(b.at) + " does not start where the one " +
                         "in front of it ends (" + hex(at) + ")";
                return false;
            }
            // The size is compared with what is left of the region, which avoids adding to an
            // address that could wrap. A usage is either 0, for a free block, or at least the
            // header and at most the block.
            if (b.size < header_bytes || b.size > r.base + r.length - at ||
                (b.usage != 0 && (b.usage < header_bytes || b.usage > b.size))) {
                *error = "the snapshot's block " + hex(b.at) + " of size " +
                         std::to_string(b.size) + " and usage " + std::to_string(b.usage) +
                         " does not fit its region " + hex(r.base) + "-" +
                         hex(r.base + r.length);
                return false;
            }
            // Ids handed out during the replay count up from next_id, so an older block with an id
            // at or above it would later share its id with a new one.
            if (b.id >= start.next_id) {
                *error = "the snapshot's block " + hex(b.at) + " has id " +
                         std::to_string(b.id) + ", not below next-id=" +
                         std::to_string(start.next_id);
                return false;
            }
            uint32_t n = add_block(region, b.at, b.size, b.usage, b.id);
            set_name(n, b.name);
            at += b.size;
        }
        if (at != r.base + r.length) {
            *error = "the snapshot's blocks of the region " + hex(r.base) + " end at " + hex(at) +
                     ", not at its end " + hex(r.base + r.length);
            return false;
        }
    }
    next_id_ = start.next_id;
    // add_block stamped these blocks as changed by record 1. Setting 0 tells them apart from
    // blocks the first record really touches.
    for (node &x : nodes_)
        x.changed = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Applying a record.

bool replay_state::apply(const record &r, step *out, std::string *error) {
    // Applies the effects in the order the record lists them, checking each against the state left
    // by the one before. A failure gives false and a message, but undoes nothing: earlier effects
    // of the record remain and applied_ does not move. `out` may be null when only the state is
    // wanted.
    uint32_t allowed = allowed_effects(r.call);
    uint64_t real = 0;
    bool has_real = false;
    uint32_t placed = nil;  // the block placed by take, split or map
    uint32_t handed = nil;  // the block handed out: placed, or the aligned one
    uint32_t resized = nil;
    // An aligned block is entered with usage 0 and would look free, so the record has to give its
    // usage before it ends.
    bool lead_without_usage = false;
    if (out)
        *out = step();

    // Returns false so that a check can report and leave apply in one statement.
    auto fail = [&](const effect &e, const std::string &why) {
        *error = effect_text(e) + ": " + why;
        return false;
    };
    auto touch = [&](uint64_t at, block_role role) {
        if (out)
            out->blocks.push_back({at, role});
    };
    // What the strategy looked at to choose `chosen` (nil: nothing fit).
    auto note_placement = [&](uint32_t chosen) {
        // Has to run before the placement changes anything, because the rank, the block count and
        // the chosen tail are meant as the search saw them.
        if (!out)
            return;
        out->placed = true;
        switch (r.how) {
        case strategy::first_fit:
            // First fit stops at the block it takes, so a choice in fourth place means 4 blocks
            // visited; when nothing fits it has passed them all.
            out->visited = chosen != nil ? rank(chosen) : live_blocks_;
            break;
        case strategy::best_fit:
        case strategy::worst_fit:
            out->visited = live_blocks_;
            break;
        case strategy::none:
            out->visited = 0;
            break;
        }
        out->chosen_tail = chosen != nil ? nodes_[chosen].tail() : 0;
    };

    for (const effect &e : r.effects) {
        if (!(allowed & bit(e.kind)))
            return fail(e, std::string("not an effect a ") + r.name() + " record has");
        switch (e.kind) {
        case effect_kind::real:
            // The size comes once and ahead of the placement, which is checked against it.
            if (has_real || placed != nil)
                return fail(e, "a second real size in one record");
            if (e.value < header_bytes)
                return fail(e, "smaller than the 80-byte header");
            real = e.value;
            has_real = true;
            break;

        case effect_kind::take:
        case effect_kind::split:
        case effect_kind::map: {
            if (!has_real)
                return fail(e, "a placement before its real= size");
            if (placed != nil)
                return fail(e, "a second placement in one record");
            if (e.kind == effect_kind::map) {
                if (e.length < real)
                    return fail(e, "the region is smaller than the real size " +
                                       std::to_string(real));
                note_placement(nil);
                uint64_t region;
                std::string why;
                if (!map_region(e.value, e.length, &region, &why))
                    return fail(e, why);
                // The new region starts as a single block over its whole length. With real 96 in a
                // region of 4096 bytes, the other 4000 are its free tail.
                placed = add_block(region, e.value, e.length, real, next_id_++);
                touch(e.value, block_role::created);
                if (out) {
                    out->mapped = true;
                    out->map_base = e.value;
                    out->map_length = e.length;
                }
                break;
            }
            uint32_t n = lookup(e.value);
            if (n == nil)
                return fail(e, "there is no block with this header");
            if (e.kind == effect_kind::take) {
                if (nodes_[n].usage != 0)
                    return fail(e, "the block is in use (usage " +
                                       std::to_string(nodes_[n].usage) + "), not free");
                if (nodes_[n].size < real)
                    return fail(e, "the block's " + std::to_string(nodes_[n].size) +
                                       " bytes cannot hold the real size " +
                                       std::to_string(real));
                note_placement(n);
                // A free block that is taken again counts as a new block and gets a new id; its
                // size stays, and whatever `real` does not need becomes its free tail.
                nodes_[n].id = next_id_++;
                set_block(n, nodes_[n].size, real);
                placed = n;
                touch(e.value, block_role::chosen);
            } else {
                const node &x = nodes_[n];
                if (x.usage == 0)
                    return fail(e, "the block is free: a free block is taken whole, not split");
                if (x.tail() < real)
                    return fail(e, "the block's free tail of " + std::to_string(x.tail()) +
                                       " bytes cannot hold the real size " +
                                       std::to_string(real));
                note_placement(n);
                // Copied before the changes: set_block uses up the tail, and add_block can move
                // the node x refers to. For a block at 0x1000 of size 4096 and usage 96, the first
                // shrinks to 96 bytes and the new one starts at 0x1060 with 4000.
                uint64_t at = x.key.address + x.usage, tail = x.tail(), usage = x.usage;
                uint64_t region = x.key.region;
                set_block(n, usage, usage);
                placed = add_block(region, at, tail, real, next_id_++);
                touch(e.value, block_role::chosen);
                touch(at, block_role::created);
            }
            break;
        }

        case effect_kind::name:
            // Version 1 names only a fresh region, right after its map=;
            // version 2 names every block handed out, after any lead=.
            if (placed == nil)
                return fail(e, "a name for no block placed in this record");
            set_name(handed != nil ? handed : placed, e.text);
            break;

        case effect_kind::lead: {
            if (placed == nil || handed != nil)
                return fail(e, "an aligned block cut from no block placed in this record");
            node &p = nodes_[placed];
            // Both ends are copied here, and the region further down, because p may no longer be
            // valid once add_block has run.
            uint64_t base = p.key.address, end = base + p.size;
            // The aligned block must leave room for a header in front of it and have room for its
            // own. e.value > end is tested first, so that end - e.value cannot wrap.
            if (e.value < base + header_bytes || e.value % 8 != 0 || e.value > end ||
                end - e.value < header_bytes)
                return fail(e, "the aligned block does not lie inside the block placed at " +
                                   hex(base) + "-" + hex(end) + " behind a block of its own");
            uint64_t region = p.key.region;
            // The front part becomes a free block that keeps the placed block's id, and the rest a
            // new block with the next id. With 4096 bytes placed at 0x1000 and lead=0x1080, the
            // front has 128 bytes and the aligned block 3968.
            set_block(placed, e.value - base, 0);
            handed = add_block(region, e.value, end - e.value, 0, next_id_++);
            lead_without_usage = true;
            touch(base, block_role::lead);
            touch(e.value, block_role::created);
            break;
        }

        case effect_kind::id: {
            uint32_t n = handed != nil ? handed : placed;
            if (n == nil)
                return fail(e, "an id for no block placed in this record");
            // The id was given out at the placement or the lead; the record's value is only
            // compared, which shows up a history whose numbering has slipped.
            if (nodes_[n].id != e.value)
                return fail(e, "the block handed out has id " + std::to_string(nodes_[n].id) +
                                   " (ids count up by one from next-id)");
            break;
        }

        case effect_kind::usage: {
            // The usage belongs to the block the caller ends up with: a resized one, else the
            // aligned one, else the one placed.
            uint32_t n = resized != nil ? resized : handed != nil ? handed : placed;
            if (n == nil)
                return fail(e, "a usage for no block placed or resized in this record");
            if (e.value < header_bytes || e.value > nodes_[n].size)
                return fail(e, "the usage does not fit the block " + hex(nodes_[n].key.address) +
                                   " of " + std::to_string(nodes_[n].size) + " bytes");
            set_block(n, nodes_[n].size, e.value);
            lead_without_usage = false;
            break;
        }

        case effect_kind::resize: {
            uint32_t n = lookup(e.value);
            if (n == nil)
                return fail(e, "there is no block with this header");
            if (nodes_[n].usage == 0)
                return fail(e, "the block is free");
            if (placed != nil || resized != nil)
                return fail(e, "a resize in a record that already placed or resized a block");
            // Only notes which block it is; its usage changes when the record's usage= follows.
            resized = n;
            touch(e.value, block_role::resized);
            break;
        }

        case effect_kind::move: {
            uint32_t n = lookup(e.value);
            if (n == nil)
                return fail(e, "there is no block with this header");
            if (nodes_[n].usage == 0)
                return fail(e, "the block is free");
            // Changes nothing in the list: the new block's placement and the release of this one
            // are effects of their own.
            touch(e.value, block_role::moved);
            break;
        }

        case effect_kind::free: {
            uint32_t n = lookup(e.value);
            if (n == nil)
                return fail(e, "there is no block with this header");
            if (nodes_[n].usage == 0)
                return fail(e, "the block is already free");
            // The block stays in the list with its size, id and name, and is not joined with free
            // neighbours.
            set_block(n, nodes_[n].size, 0);
            touch(e.value, block_role::released);
            break;
        }

        case effect_kind::unmap: {
            auto it = live_by_base_.find(e.value);
            if (it == live_by_base_.end())
                return fail(e, "no region starts here");
            uint64_t region = it->second;
            region_slot &slot = regions_[region];
            if (slot.length != e.length)
                return fail(e, "the region is " + std::to_string(slot.length) + " bytes long");
            // A region can go only when all its blocks are free, since their nodes are removed
            // along with it.
            if (slot.in_use != 0)
                return fail(e, "the region still holds " + std::to_string(slot.in_use) +
                                   " block(s) in use");
            // The region's blocks are one run in the tree, from its base.
            uint32_t n = lookup(slot.base);
            while (n != nil && nodes_[n].key.region == region) {
                // Looked up before the removal, which takes n out of the tree and frees its index
                // for reuse.
                uint32_t following = next(n);
                remove_block(n);
                n = following;
            }
            slot.live = false;
            live_by_base_.erase(it);
            mapped_ -= slot.length;
            live_regions_--;
            if (out) {
                out->unmapped = true;
                out->unmap_base = e.value;
                out->unmap_length = e.length;
            }
            break;
        }

        case effect_kind::refused:
        case effect_kind::mmap_failed:
        case effect_kind::misuse:
            // These effects leave the list alone; they record that the call failed, which cannot
            // be true once a block has been placed.
            if (placed != nil)
                return fail(e, "a failure after a block was placed");
            break;
        }
    }
    if (lead_without_usage) {
        *error = "lead=" + hex(nodes_[handed].key.address) +
                 ": the aligned block is handed out with no usage= given";
        return false;
    }
    if (handed == nil)
        handed = placed;
    // malloc_name writes its label, cut to 31 bytes, into the block's name.
    if (handed != nil && r.call == call_kind::malloc_name)
        set_name(handed, std::string_view(r.label).substr(
                             0, std::min<size_t>(r.label.size(), name_capacity - 1)));
    if (out) {
        // A realloc in place hands out the resized block, with its old id and header.
        uint32_t given = handed != nil ? handed : resized;
        if (given != nil) {
            out->handed_out = true;
            out->new_id = nodes_[given].id;
            out->new_header = nodes_[given].key.address;
        }
        // The totals as they stand after the whole record, not after a single effect.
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

choice replay_state::choose(strategy how, uint64_t real) const {
    // Says which block a strategy would take for `real` bytes in the present state, without
    // placing it. A block fits when its free tail is strictly larger than `real`. With none found,
    // found stays unset and no header or position is filled in.
    choice c;
    uint32_t n = nil;
    switch (how) {
    case strategy::first_fit:
        n = first_with_tail_above(real);
        if (n != nil) {
            c.position = rank(n);
            c.visited = c.position;
        } else {
            c.visited = live_blocks_;
        }
        break;
    case strategy::best_fit:
        // The tree by free tail is built on the first best-fit query, so a replay that never asks
        // does not pay for it. From then on set_block, add_block and remove_block keep it up to
        // date.
        if (!tail_index_) {
            tails_.assign(nodes_.size(), tail_links());
            tail_root_ = nil;
            for (uint32_t t = first(root_); t != nil; t = next(t))
                tail_insert(t);
            tail_index_ = true;
        }
        // Best fit has to look at each block to know the smallest tail, so the count is the whole
        // list, even though the tree finds the answer in fewer steps.
        c.visited = live_blocks_;
        n = smallest_tail_above(real);
        if (n != nil)
            c.position = rank(n);
        break;
    case strategy::worst_fit:
        c.visited = live_blocks_;
        // The root's max_tail is the largest of the whole list; among equal tails the first in
        // list order is taken.
        if (root_ != nil && nodes_[root_].max_tail > real) {
            n = first_with_tail(nodes_[root_].max_tail);
            c.position = rank(n);
        }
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

// The number of the record that last changed the block, counted from 1. It is 0 for a block
// unchanged since the snapshot, and also for an address that is no block's header.
uint64_t replay_state::changed_at(uint64_t at) const {
    uint32_t n = lookup(at);
    return n == nil ? 0 : nodes_[n].changed;
}

bool replay_state::fits_unchanged_since(uint64_t real, uint64_t record,
                                        uint64_t *header) const {
    // In list order through the subtrees that hold a fitting block.
    std::vector<uint32_t> stack;
    // Gives in *header the first block in list order that has a tail larger than `real` and was
    // last changed by record number `record` or earlier; *header is not written when there is
    // none.
    uint32_t t = root_;
    while (t != nil || !stack.empty()) {
        // A subtree whose largest tail does not exceed `real` is skipped whole, and with it many
        // blocks that could not fit.
        while (t != nil && nodes_[t].max_tail > real) {
            stack.push_back(t);
            t = nodes_[t].left;
        }
        if (stack.empty())
            break;
        t = stack.back();
        stack.pop_back();
        const node &x = nodes_[t];
        if (x.tail() > real && x.changed <= record) {
            *header = x.key.address;
            return true;
        }
        t = x.right;
    }
    return false;
}

// `out` may be null to ask only whether a block starts at this address.
bool replay_state::find(uint64_t at, block_state *out) const {
    uint32_t n = lookup(at);
    if (n == nil)
        return false;
    if (out)
        *out = state_of(n);
    return true;
}

// Positions count from 1, so 0 means that no block has this header.
uint64_t replay_state::position(uint64_t at) const {
    uint32_t n = lookup(at);
    return n == nil ? 0 : rank(n);
}

// `at` has to be the header address of a block; an address inside a block is not found.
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
    for (uint32_t n = first(root_); n != nil; n = next(n))
        out.push_back(state_of(n));
    return out;
}

// Goes through the slots in the order the regions were mapped and leaves out those unmapped since.
std::vector<region_state> replay_state::regions() const {
    std::vector<region_state> out;
    for (const region_slot &s : regions_)
        if (s.live)
            out.push_back({s.base, s.length, s.blocks, s.in_use});
    return out;
}

std::vector<block_state> replay_state::blocks_near(uint64_t at, size_t before,
                                                   size_t after) const {
    // Up to `before` blocks in front, the block itself and up to `after` behind it, in list order
    // and across region borders; fewer at the ends of the list. An unknown header gives an empty
    // result.
    std::vector<block_state> out;
    uint32_t n = lookup(at);
    if (n == nil)
        return out;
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

// Writes the state in the form reset reads, so that a replay can go on from here. The region
// indices are not kept, but their order is.
snapshot replay_state::to_snapshot() const {
    snapshot s;
    s.next_id = next_id_;
    // No region has this index, so the first block starts a region entry of its own.
    uint64_t region = UINT64_MAX;
    for (uint32_t n = first(root_); n != nil; n = next(n)) {
        const node &x = nodes_[n];
        // The blocks of a region follow one another in list order, so a change of index is the
        // only place where a new region has to begin.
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
        b.name.assign(x.name, x.name_length);
        s.regions.back().blocks.push_back(std::move(b));
    }
    return s;
}

memory_map replay_state::to_memory_map() const {
    memory_map map;
    uint64_t region = UINT64_MAX;
    for (uint32_t n = first(root_); n != nil; n = next(n)) {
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
        b.label.assign(x.name, x.name_length);
        b.size = x.size;
        b.usage = x.usage;
        // A free block has usage 0, from which the header cannot be subtracted without wrapping.
        b.usable = x.usage ? x.usage - header_bytes : 0;
        map.regions.back().blocks.push_back(std::move(b));
    }
    return map;
}

namespace {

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
        // Negating as an unsigned number gives the magnitude even for the smallest long, whose
        // negation would overflow. An id of 2^64 - 1 is printed as -1.
        append_decimal(out, 0 - static_cast<uint64_t>(signed_id));
    } else {
        append_decimal(out, static_cast<uint64_t>(signed_id));
    }
    out += ") '";
    out.append(name);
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
    // An estimate that spares the string from growing again and again; longer lines still fit, as
    // it grows when needed.
    out.reserve(live_blocks_ * 72 + live_regions_ * 48 + out.size());
    uint64_t region = UINT64_MAX;
    for (uint32_t n = first(root_); n != nil; n = next(n)) {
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
                       std::string_view(x.name, x.name_length));
        out += '\n';
    }
    return out;
}

// Replays the first `count` records from the history's snapshot; a count past the end means all of
// them. On failure *state holds what was applied up to and into the failing record, and the
// message says which record it was.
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
