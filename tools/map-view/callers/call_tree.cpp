/*
 * Gathers allocation records into byte and block counts for each distinct call stack, then builds
 * trees of named callers from them. Records go one at a time through stack_table::add, which finds
 * the stack, counts the request and keeps a table of live blocks, so that a later free comes off
 * the stack the block belongs to. Bytes at the peak are copied lazily, so finish() has to run
 * before peaks or totals are read. The tree builders then follow each stack's parents, turn
 * addresses into frames and merge paths that share them, in full or pruned to a view.
 */
#include "call_tree.h"

#include <algorithm>

namespace map_view::calls {

using history::call_kind;
using history::effect_kind;
using history::record;
using history::result_kind;

figures &figures::operator+=(const figures &o) {
    allocations += o.allocations;
    asked += o.asked;
    live += o.live;
    peak += o.peak;
    end += o.end;
    grown += o.grown;
    temporary += o.temporary;
    pinned += o.pinned;
    live_blocks += o.live_blocks;
    end_blocks += o.end_blocks;
    left_out += o.left_out;
    return *this;
}

// The arithmetic is unsigned, so `o` has to be part of what was summed here: taking 5 from 3 would
// wrap to nearly 2^64.
figures &figures::operator-=(const figures &o) {
    allocations -= o.allocations;
    asked -= o.asked;
    live -= o.live;
    peak -= o.peak;
    end -= o.end;
    grown -= o.grown;
    temporary -= o.temporary;
    pinned -= o.pinned;
    live_blocks -= o.live_blocks;
    end_blocks -= o.end_blocks;
    left_out -= o.left_out;
    return *this;
}

namespace {

// Serves both directions, name to weight and back, so a weight missing here could neither be
// chosen by name nor give its own.
const struct {
    weight w;
    const char *name;
} weight_names[] = {
    {weight::allocations, "allocations"}, {weight::asked, "asked"}, {weight::live, "live"},
    {weight::peak, "peak"},               {weight::end, "end"},     {weight::grown, "grown"},
    {weight::temporary, "temporary"},     {weight::pinned, "pinned"},
};

} // namespace

uint64_t weigh(const figures &f, weight w) {
    switch (w) {
    case weight::allocations: return f.allocations;
    case weight::asked: return f.asked;
    case weight::live: return f.live;
    case weight::peak: return f.peak;
    case weight::end: return f.end;
    case weight::grown: return f.grown;
    case weight::temporary: return f.temporary;
    case weight::pinned: return f.pinned;
    }
    return 0;
}

bool weight_from_name(const std::string &name, weight *out) {
    for (const auto &n : weight_names)
        if (name == n.name) {
            *out = n.w;
            return true;
        }
    return false;
}

const char *weight_text(weight w) {
    switch (w) {
    case weight::allocations: return "allocations";
    case weight::asked: return "bytes asked for";
    case weight::live: return "bytes live at the chosen record";
    case weight::peak: return "bytes live at the peak";
    case weight::end: return "bytes live at the end";
    case weight::grown: return "bytes grown";
    case weight::temporary: return "temporary allocations";
    case weight::pinned: return "bytes mapped and unused, pinned by live blocks";
    }
    return "";
}

const char *weight_name(weight w) {
    for (const auto &n : weight_names)
        if (n.w == w)
            return n.name;
    return "";
}

// Counts the bits of size - 1: for 5 to 8 bytes that is 4 to 7, three bits, so bucket 1 + 3 = 4.
// Sizes 0 and 1 are taken apart because __builtin_clzll is undefined for 0. The largest result,
// 65, fits the 8 bits it has in the keys of sizes_.
unsigned size_bucket(uint64_t size) {
    return size <= 1 ? static_cast<unsigned>(size) : 1 + 64 - __builtin_clzll(size - 1);
}

uint64_t bucket_top(unsigned bucket) {
    if (bucket == 0)
        return 0;
    // Bucket 4 gives 1 << 3 = 8. Bucket 65 would shift by the full 64 bits, which is undefined, so
    // its top is the largest value.
    return bucket - 1 >= 64 ? UINT64_MAX : uint64_t{1} << (bucket - 1);
}

// Slot 0 exists from the start: stack 0 is the empty stack, and figures 0 the all-zero entry that
// a figures_at of 0 refers to.
stack_table::stack_table(const gather_options &options)
    : options_(options), stacks_(1), self_(1), peak_epoch_(1, 0) {}

namespace {

uint64_t hash_frames(const std::vector<uint64_t> &frames) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t f : frames)
        h = (h ^ f) * 0x100000001b3ull ^ (h >> 29);
    return h;
}

} // namespace

// Walks outwards along the parents, skipping zero frames as insert_stack does. Ending at the root
// is part of the test: a stored stack with further outer frames would match all the given ones and
// still be another stack.
bool stack_table::is_stack(uint32_t s, const std::vector<uint64_t> &frames) const {
    for (uint64_t f : frames) {
        if (f == 0)
            continue;
        if (s == root || stacks_[s].address != f)
            return false;
        s = stacks_[s].parent;
    }
    return s == root;
}

uint32_t stack_table::stack_of(const std::vector<uint64_t> &frames) {
    uint64_t h = hash_frames(frames);
    // A hash does not identify a stack, so a hit is checked frame by frame. When two stacks share
    // a hash the entry goes to the latest, and insert_stack still finds the right node for each,
    // at a lookup per frame.
    auto [it, fresh] = whole_.try_emplace(h, root);
    if (!fresh && is_stack(it->second, frames))
        return it->second;
    it->second = insert_stack(frames);
    return it->second;
}

uint32_t stack_table::stack_of(uint32_t id, const history::stack_table &stacks) {
    // The walk below reads by_id_ at the ancestors unchecked, so their ids have to lie within this
    // size too.
    if (id >= by_id_.size())
        by_id_.resize(std::max<size_t>(id + 1, stacks.size() + 1), root);
    if (by_id_[id] != root)
        return by_id_[id];
    // The reader's nodes not met yet, innermost first, up to one that was:
    // each is then its parent's stack and one frame more, as insert_stack
    // makes them from the outermost frame in.
    scratch_ids_.clear();
    uint32_t known = root;
    for (uint32_t n = id; n != 0; n = stacks.parent(n)) {
        if (by_id_[n] != root) {
            known = by_id_[n];
            break;
        }
        scratch_ids_.push_back(n);
    }
    // If 7's parent is 5, 5's is 2, and 2 is known, scratch_ids_ holds 7, 5. Read backwards, 5 is
    // made under 2's stack, then 7 under 5's, and both are remembered.
    for (size_t i = scratch_ids_.size(); i-- > 0;) {
        uint32_t n = scratch_ids_[i];
        uint64_t address = stacks.address(n);
        // The unwinder ends some stacks with a zero return address: no frame.
        if (address != 0)
            known = child_of(known, address);
        by_id_[n] = known;
    }
    return known;
}

uint32_t stack_table::child_of(uint32_t s, uint64_t address) {
    // Stacks are only appended, so the size before the push is the new index, and indices handed
    // out earlier stay valid.
    auto [it, fresh] = children_.try_emplace({s, address}, 0);
    if (fresh) {
        it->second = static_cast<uint32_t>(stacks_.size());
        stack made;
        made.parent = s;
        made.address = address;
        stacks_.push_back(made);
    }
    return it->second;
}

uint32_t stack_table::insert_stack(const std::vector<uint64_t> &frames) {
    uint32_t s = root;
    // Going backwards starts at the outermost frame, so stacks with the same outer callers share
    // those nodes.
    for (size_t i = frames.size(); i-- > 0;) {
        // The unwinder ends some stacks with a zero return address: no frame.
        if (frames[i] != 0)
            s = child_of(s, frames[i]);
    }
    return s;
}

// A stack's live bytes have not changed since the last peak until it is
// settled here: what they are now is what they were then.
void stack_table::settle_peak(uint32_t figures_at) {
    // Say a stack places 100 bytes and makes a new peak: the epoch rises while its `peak` is still
    // the old one. Before its next change, or in finish(), the 100 is copied from `end`. This
    // spares a pass over all stacks at each new peak.
    if (peak_epoch_[figures_at] == epoch_)
        return;
    self_[figures_at].peak = self_[figures_at].end;
    peak_epoch_[figures_at] = epoch_;
}

// The reference points into self_, which may move when another stack gets its first figures, so it
// must not be used after a further call that reaches self_of. Settling before the caller changes
// `end` is what keeps the lazy peak right.
figures &stack_table::self_of(uint32_t s) {
    uint32_t &at = stacks_[s].figures_at;
    if (at == 0) {
        // Its live bytes were 0 at every peak so far: settled as of now.
        at = static_cast<uint32_t>(self_.size());
        self_.emplace_back();
        peak_epoch_.push_back(epoch_);
    }
    settle_peak(at);
    return self_[at];
}

// A negative `by` is cast to a large unsigned number and the sum wraps to the right value: 150 and
// -100 give 50. `b` must carry the birth its bytes were added with, so that taking them off
// changes `grown` only if adding them did.
void stack_table::change_live(uint32_t s, int64_t by, uint64_t seq, const block &b) {
    figures &f = self_of(s);
    f.end += static_cast<uint64_t>(by);
    live_now_ += static_cast<uint64_t>(by);
    // Later records leave `live` and `grown` alone, which freezes them as they stood at the chosen
    // step.
    if (seq <= options_.at) {
        f.live += static_cast<uint64_t>(by);
        if (b.born > options_.since)
            f.grown += static_cast<uint64_t>(by);
    }
    // Only a strictly larger sum is a new peak, so the first record to reach it is kept. Raising
    // the epoch marks the peak copies of all stacks as out of date at once.
    if (live_now_ > peak_bytes_) {
        peak_bytes_ = live_now_;
        peak_seq_ = seq;
        peak_ns_ = now_ns_;
        ++epoch_;
    }
}

// Kept apart from the bytes because a block of 0 bytes is still a block.
void stack_table::count_block(uint32_t s, int64_t by, uint64_t seq) {
    figures &f = self_of(s);
    f.end_blocks += static_cast<uint64_t>(by);
    if (seq <= options_.at)
        f.live_blocks += static_cast<uint64_t>(by);
}

void stack_table::place(uint64_t ptr, uint64_t size, const record &r, uint32_t s) {
    block b{size, r.seq, s, r.tid};
    // A pointer placed again without a release between (a lost record, a
    // fork's inherited block) leaves the old block's bytes behind.
    auto [it, fresh] = live_.try_emplace(ptr, b);
    if (!fresh) {
        // The old bytes come off before the new ones go on; otherwise both would be live for a
        // moment and could register a peak that never was.
        change_live(it->second.stack, -static_cast<int64_t>(it->second.size), r.seq, it->second);
        count_block(it->second.stack, -1, r.seq);
        it->second = b;
    }
    change_live(s, static_cast<int64_t>(size), r.seq, b);
    count_block(s, 1, r.seq);
    last_placed_[r.tid] = ptr;
}

void stack_table::release(uint64_t ptr, uint64_t seq) {
    auto it = live_.find(ptr);
    // A block inherited from the parent of a fork belongs to no stack.
    if (it == live_.end())
        return;
    block b = it->second;
    live_.erase(it);
    // What counts is the thread that placed the block, whichever one frees it. If a thread places
    // A and then B, freeing A is not temporary, as last_placed_ holds B, but freeing B is.
    auto last = last_placed_.find(b.tid);
    if (last != last_placed_.end() && last->second == ptr) {
        self_of(b.stack).temporary++;
        last_placed_.erase(last);
    }
    change_live(b.stack, -static_cast<int64_t>(b.size), seq, b);
    count_block(b.stack, -1, seq);
}

void stack_table::charge_pinned(uint64_t ptr, uint64_t bytes) {
    auto it = live_.find(ptr);
    self_of(it == live_.end() ? root : it->second.stack).pinned += bytes;
}

// Call it after the last record: a later release of one of the stack's blocks would subtract from
// an `end` already set to 0 and wrap.
void stack_table::leave_out_of_end(uint32_t s) {
    // The peak is settled from `end` first, while it still holds the bytes
    // live since the peak.
    figures &f = self_of(s);
    f.left_out += f.end;
    f.end = 0;
    f.end_blocks = 0;
}

void stack_table::add(const record &r, const history::stack_table *stacks) {
    ++records_;
    now_ns_ = r.ns;
    exited_ = r.call == call_kind::exit;
    if (r.result == result_kind::abort)
        return;
    // A free returns before its own stack is looked up, since the bytes come off the stack holding
    // the block. Stacks that only free are therefore not added.
    if (r.call == call_kind::free) {
        release(r.ptr, r.seq);
        return;
    }
    if (!history::allocates(r.call))
        return;
    if (r.result != result_kind::pointer) {
        // realloc to 0 bytes releases its block and returns null.
        if (r.find(effect_kind::free))
            release(r.ptr, r.seq);
        return;
    }
    // The id serves only when the frames were not expanded. Both ways skip zero frames and go
    // through child_of, so a stack gets the same index either way.
    uint32_t s = r.stack && stacks && r.frames.empty() ? stack_of(r.stack, *stacks)
                                                       : stack_of(r.frames);
    uint64_t size = history::requested(r);
    // `f` is done with before the calls further down, which may grow self_ and move it.
    figures &f = self_of(s);
    f.allocations++;
    f.asked += size;
    if (options_.sizes) {
        // For stack 3 and 5 bytes the key is 3 << 8 | 4 = 772.
        size_count &c = sizes_[static_cast<uint64_t>(s) << 8 | size_bucket(size)];
        c.requests++;
        c.bytes += size;
    }
    if (r.find(effect_kind::resize)) {
        // In place: the block keeps the stack that placed it (or, crediting
        // the resizer, goes to this record's), its bytes placed anew.
        auto it = live_.find(r.value);
        if (it == live_.end())
            return;
        // Copied because the map's entry is overwritten next, while taking the bytes off needs the
        // old size, stack and birth. Growing 100 bytes to 120 takes off 100 and adds 120 born at
        // this record, so all 120 can count as grown, not just 20.
        block old = it->second;
        uint32_t to = options_.credit_resizer ? s : old.stack;
        it->second.size = size;
        it->second.born = r.seq;
        it->second.stack = to;
        it->second.tid = r.tid;
        change_live(old.stack, -static_cast<int64_t>(old.size), r.seq, old);
        count_block(old.stack, -1, r.seq);
        change_live(to, static_cast<int64_t>(size), r.seq, it->second);
        count_block(to, 1, r.seq);
        last_placed_[r.tid] = r.value;
        return;
    }
    place(r.value, size, r, s);
}

void stack_table::finish() {
    total_ = {};
    // Stacks unchanged since the last peak still lack their copy of it, so each is settled before
    // it is summed. Entry 0 is the shared zero one and is passed over.
    for (uint32_t at = 1; at < self_.size(); ++at) {
        settle_peak(at);
        total_ += self_[at];
    }
}

size_t stack_table::allocating_stacks() const {
    size_t n = 0;
    for (const figures &f : self_)
        n += f.allocations != 0;
    return n;
}

// The order matters: name_paths finds an address by binary search and uses its index to pick the
// name. Stack 0 has no frame and is skipped.
std::vector<uint64_t> stack_table::addresses() const {
    std::vector<uint64_t> out;
    out.reserve(stacks_.size());
    for (size_t s = 1; s < stacks_.size(); ++s)
        out.push_back(stacks_[s].address);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

} // namespace

std::vector<std::pair<frame, unsigned>> frames_of(const frame_name &name) {
    std::vector<std::pair<frame, unsigned>> out;
    if (name.locations.empty()) {
        frame f;
        f.text = name.text();
        f.module = name.module >= 0 ? name.module_path : "";
        out.emplace_back(std::move(f), 0);
        return out;
    }
    for (const source_location &l : name.locations) {
        frame f;
        f.function = l.function;
        f.file = l.file;
        f.module = name.module_path;
        if (!l.file.empty())
            f.text = (l.function.empty() ? "" : l.function + " at ") + l.file;
        else
            f.text = l.function + " in " + base_name(name.module_path);
        out.emplace_back(std::move(f), l.line);
    }
    return out;
}

// The text is the identity: a later frame with the same text gets the first one's index, and its
// own module and file are dropped.
uint32_t call_tree::frame_of(const frame &f) {
    auto [it, fresh] = frame_index.try_emplace(f.text, static_cast<uint32_t>(frames.size()));
    if (fresh)
        frames.push_back(f);
    return it->second;
}

uint32_t call_tree::child(uint32_t parent, uint32_t f) {
    uint64_t key = static_cast<uint64_t>(parent) << 32 | f;
    auto [it, fresh] = child_index.try_emplace(key, static_cast<uint32_t>(nodes.size()));
    if (fresh) {
        node made;
        made.frame = f;
        made.parent = parent;
        // This may move the nodes, so no reference to one may be held across a call to child();
        // the parent is reached by index afterwards.
        nodes.push_back(made);
        nodes[parent].children.push_back(it->second);
    }
    return it->second;
}

// The figures go into the total of each node on the path and the self of the last one, which in a
// bottom-up tree is the outermost caller.
void call_tree::add(const std::vector<frame_at> &innermost_first, const figures &f) {
    if (nodes.empty())
        nodes.emplace_back();
    uint32_t n = 0;
    nodes[0].total += f;
    auto step = [&](const frame_at &at) {
        n = child(n, at.frame);
        nodes[n].total += f;
        std::vector<unsigned> &lines = nodes[n].lines;
        auto where = std::lower_bound(lines.begin(), lines.end(), at.line);
        if (at.line && (where == lines.end() || *where != at.line))
            lines.insert(where, at.line);
    };
    if (dir == direction::bottom_up)
        std::for_each(innermost_first.begin(), innermost_first.end(), step);
    else
        std::for_each(innermost_first.rbegin(), innermost_first.rend(), step);
    nodes[n].self += f;
}

std::string call_tree::text(uint32_t n) const {
    const frame &f = frames[nodes[n].frame];
    std::string out = f.text;
    // Lines make sense after a file; a few are enough to find the calls.
    if (f.file.empty() || nodes[n].lines.empty())
        return out;
    const size_t shown = 4;
    for (size_t i = 0; i < nodes[n].lines.size() && i < shown; ++i)
        out += (i ? "," : ":") + std::to_string(nodes[n].lines[i]);
    if (nodes[n].lines.size() > shown)
        out += ",...";
    return out;
}

std::vector<uint32_t> call_tree::sorted_children(uint32_t n, weight w) const {
    std::vector<uint32_t> out = nodes[n].children;
    std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
        uint64_t wa = weigh(nodes[a].total, w), wb = weigh(nodes[b].total, w);
        if (wa != wb)
            return wa > wb;
        if (nodes[a].total.asked != nodes[b].total.asked)
            return nodes[a].total.asked > nodes[b].total.asked;
        // Siblings have different texts, since a frame exists once per text, so this settles every
        // remaining tie.
        return frames[nodes[a].frame].text < frames[nodes[b].frame].text;
    });
    return out;
}

namespace {

// Every allocating stack's frames, named, innermost first, end to end:
// path p is frames[start[p], start[p + 1]), of stack stack[p].
struct named_paths {
    std::vector<frame_at> frames;
    std::vector<size_t> start{0};
    std::vector<uint32_t> stack;
};

named_paths name_paths(const stack_table &table, const std::vector<uint64_t> &addresses,
                       const namer &names, call_tree *tree) {
    named_paths out;
    // Each address's frames, named once.
    std::vector<std::vector<frame_at>> named(addresses.size());
    std::vector<bool> done(addresses.size(), false);
    // `addresses` has to be sorted and hold every frame address of the table, as the search result
    // is used unchecked. The returned reference stays valid while others are named, because
    // `named` itself is not resized.
    auto frames_at = [&](uint64_t address) -> const std::vector<frame_at> & {
        size_t i = static_cast<size_t>(
            std::lower_bound(addresses.begin(), addresses.end(), address) - addresses.begin());
        if (!done[i]) {
            for (const auto &[f, line] : frames_of(names[i]))
                named[i].push_back({tree->frame_of(f), line});
            done[i] = true;
        }
        return named[i];
    };
    const auto &stacks = table.stacks();
    for (uint32_t s = 0; s < stacks.size(); ++s) {
        // Skips stacks that are only the outer part of others. The empty stack can have pinned
        // bytes without an allocation, hence the second test.
        if (table.self(s).allocations == 0 && table.self(s).pinned == 0)
            continue;
        size_t begin = out.frames.size();
        for (uint32_t at = s; at != stack_table::root; at = stacks[at].parent) {
            const std::vector<frame_at> &fs = frames_at(stacks[at].address);
            out.frames.insert(out.frames.end(), fs.begin(), fs.end());
        }
        // Only the empty stack adds no frames. This frame gives its path a length of 1, so its
        // figures appear under a node of their own.
        if (out.frames.size() == begin) {
            frame none;
            none.text = "(no caller frames)";
            out.frames.push_back({tree->frame_of(none), 0});
        }
        out.start.push_back(out.frames.size());
        out.stack.push_back(s);
    }
    return out;
}

// Makes the nodes of a view's tree from the paths, a level at a time.
struct shown_builder {
    const named_paths &paths;
    const stack_table &table;
    const tree_view &view;
    uint64_t least;
    call_tree *tree;

    size_t length(uint32_t p) const { return paths.start[p + 1] - paths.start[p]; }
    // Path p's frame `level` steps from the root, in the tree's direction.
    const frame_at &at(uint32_t p, size_t level) const {
        // For a path in frames 10 to 12 (start 10, next start 13), level 0 is 10 bottom-up and 13
        // - 1 - 0 = 12 top-down. `level` must be below length(p), or a neighbouring path is read.
        return tree->dir == direction::bottom_up ? paths.frames[paths.start[p] + level]
                                                 : paths.frames[paths.start[p + 1] - 1 - level];
    }

    // Node n, `level` steps from the root, with the paths through it
    // (reordered here): its own figures and its children, and under each
    // child the view shows, that child's.
    void expand(uint32_t n, std::vector<uint32_t> &through, size_t level) {
        // Paths that end at n go to the front, so that at() is called below only for paths that
        // have a frame at this level.
        auto ending = std::partition(through.begin(), through.end(),
                                     [&](uint32_t p) { return length(p) == level; });
        for (auto p = through.begin(); p != ending; ++p)
            tree->nodes[n].self += table.self(paths.stack[*p]);
        std::sort(ending, through.end(), [&](uint32_t a, uint32_t b) {
            return at(a, level).frame < at(b, level).frame;
        });
        // With levels = 2, the root's call has 1 < 2 and goes deeper, and the next has 2 < 2 and
        // does not: two levels of nodes under the root.
        bool deeper = !view.levels || level + 1 < view.levels;
        for (auto run = ending; run != through.end();) {
            uint32_t f = at(*run, level).frame;
            auto run_end = std::find_if(run, through.end(),
                                        [&](uint32_t p) { return at(p, level).frame != f; });
            uint32_t c = tree->child(n, f);
            // Taken after child() has appended, and not used once expand() recurses, which may
            // move the nodes.
            node &made = tree->nodes[c];
            for (auto p = run; p != run_end; ++p) {
                made.total += table.self(paths.stack[*p]);
                if (at(*p, level).line)
                    made.lines.push_back(at(*p, level).line);
            }
            std::sort(made.lines.begin(), made.lines.end());
            made.lines.erase(std::unique(made.lines.begin(), made.lines.end()), made.lines.end());
            if (deeper && shown(weigh(made.total, view.w), least, view.percent)) {
                std::vector<uint32_t> under(run, run_end);
                expand(c, under, level + 1);
            }
            run = run_end;
        }
    }
};

} // namespace

call_tree build_tree(const stack_table &table, const std::vector<uint64_t> &addresses,
                     const namer &names, direction dir) {
    call_tree tree;
    tree.dir = dir;
    // The root is made up front, so nodes[0] exists even when the table has no paths.
    tree.nodes.emplace_back();
    named_paths paths = name_paths(table, addresses, names, &tree);
    std::vector<frame_at> path;
    for (size_t p = 0; p < paths.stack.size(); ++p) {
        path.assign(paths.frames.begin() + static_cast<ptrdiff_t>(paths.start[p]),
                    paths.frames.begin() + static_cast<ptrdiff_t>(paths.start[p + 1]));
        tree.add(path, table.self(paths.stack[p]));
    }
    return tree;
}

call_tree build_shown_tree(const stack_table &table, const std::vector<uint64_t> &addresses,
                           const namer &names, direction dir, const tree_view &view) {
    call_tree tree;
    tree.dir = dir;
    tree.nodes.emplace_back();
    named_paths paths = name_paths(table, addresses, names, &tree);
    std::vector<uint32_t> all(paths.stack.size());
    for (uint32_t p = 0; p < all.size(); ++p) {
        all[p] = p;
        tree.nodes[0].total += table.self(paths.stack[p]);
    }
    // The root's total has to be complete here, as the threshold is a share of it: 1 % of 50000
    // bytes is 500.
    shown_builder build{paths, table, view,
                        threshold(weigh(tree.nodes[0].total, view.w), view.percent), &tree};
    build.expand(0, all, 0);
    return tree;
}

} // namespace map_view::calls
