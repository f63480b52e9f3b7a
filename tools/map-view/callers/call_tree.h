// Call trees of what a history allocated: the figures of every distinct
// stack, gathered one record at a time, and the trees of named frames built
// from them, from the allocating frame out (bottom-up) or from the outermost
// frame in (top-down).
//
// Gathering keeps, per distinct stack of return addresses, its figures, and
// per live block its size, stack and birth: memory in proportion to the
// distinct stacks and the live blocks, not to the records. Naming comes
// after, once per distinct address, and a frame's inlined calls become frames
// of their own, so that two stacks whose addresses differ but whose names
// agree (two runs of one program, its libraries loaded elsewhere) meet in one
// node.
#ifndef MAP_VIEW_CALL_TREE_H
#define MAP_VIEW_CALL_TREE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "history.h"
#include "symbolise.h"

namespace map_view::calls {

// What a stack, or a node with everything under it, allocated. Bytes are the
// bytes asked for (calloc's count times size), not the allocator's blocks.
struct figures {
    uint64_t allocations = 0; // placements, reallocs included
    uint64_t asked = 0;       // bytes asked for by them
    uint64_t live = 0;        // bytes live after the chosen step
    uint64_t peak = 0;        // bytes live at the record where all live bytes peaked
    uint64_t end = 0;         // bytes live after the last record: leaks, when it is the exit
    uint64_t grown = 0;       // bytes placed after the `since` step and live at the chosen one
    uint64_t temporary = 0;   // blocks freed before their thread placed another
    uint64_t pinned = 0;      // mapped bytes in no block's use, charged to the blocks keeping them mapped
    uint64_t live_blocks = 0; // blocks live after the chosen step
    uint64_t end_blocks = 0;  // blocks live after the last record
    uint64_t left_out = 0;    // bytes live at the end that the suppressions left out of `end`

    figures &operator+=(const figures &o);
    figures &operator-=(const figures &o);
};

enum class weight { allocations, asked, live, peak, end, grown, temporary, pinned };

uint64_t weigh(const figures &f, weight w);
// "allocations", "asked", "live", "peak", "end", "grown", "temporary",
// "pinned"; false when none.
bool weight_from_name(const std::string &name, weight *out);
const char *weight_name(weight w);
// "bytes asked for", "allocations", ...: the weight in words.
const char *weight_text(weight w);

struct gather_options {
    uint64_t at = UINT64_MAX; // the step whose live bytes count (a record's seq)
    uint64_t since = 0;       // growth counts blocks placed by records after this one
    // A realloc that resizes in place gives its block to its own stack, as a
    // moving one does, instead of leaving it with the stack that placed it.
    bool credit_resizer = false;
    bool sizes = false; // keep each stack's requests by size
};

// Requests by size, in powers of two: bucket 0 holds requests of 0 bytes,
// bucket b > 0 those from 2^(b-2) + 1 up to 2^(b-1) bytes (1: 1 byte, 2: 2,
// 3: 3 and 4, 4: 5 to 8, ...).
unsigned size_bucket(uint64_t size);
uint64_t bucket_top(unsigned bucket); // the largest size in the bucket
struct size_count {
    uint64_t requests = 0, bytes = 0;
};

// The distinct stacks of a history's records and their figures, fed one
// record at a time in order. A block belongs to the stack of the record that
// placed it, and a realloc in place places its bytes anew at the old block's
// stack; blocks a child of fork inherited belong to none and are not counted.
class stack_table {
public:
    explicit stack_table(const gather_options &options = {});

    // `stacks` is the reader's stack table, when the record's stack may be
    // given by its id only (record.stack, frames not expanded): a stack the
    // table named before is then found by its id, without its frames.
    void add(const history::record &r, const history::stack_table *stacks = nullptr);
    // After the last record: settles the figures of the peak.
    void finish();

    // Charges `bytes` of pinned memory to the live block at user pointer
    // `ptr`, or to the empty stack when no record placed it (a child of
    // fork's inherited block, or a region that no block in use holds).
    void charge_pinned(uint64_t ptr, uint64_t bytes);
    // Leaves the stack's bytes live at the end out of `end` (they go to
    // `left_out`), before finish().
    void leave_out_of_end(uint32_t stack);

    static constexpr uint32_t root = 0;
    struct stack {
        uint32_t parent = root; // the stack one frame shorter (its outer frames)
        // Its figures in self_, or 0: most stacks are only the outer part of
        // longer ones, and no record allocates from them.
        uint32_t figures_at = 0;
        uint64_t address = 0; // its innermost frame
    };
    // stacks()[0] is the empty stack, of records without frames.
    const std::vector<stack> &stacks() const { return stacks_; }
    // The figures of records whose whole stack is `s` (all 0 for none).
    const figures &self(uint32_t s) const { return self_[stacks_[s].figures_at]; }
    // Every frame address, each once, sorted.
    std::vector<uint64_t> addresses() const;

    // The distinct stacks records allocated from (not their shorter prefixes).
    size_t allocating_stacks() const;
    const figures &total() const { return total_; }
    uint64_t records() const { return records_; }
    uint64_t peak_record() const { return peak_seq_; } // 0: nothing was live
    uint64_t peak_ns() const { return peak_ns_; }
    // With gather_options.sizes: (stack << 8 | bucket) -> the stack's
    // placements of that size.
    const std::unordered_map<uint64_t, size_count> &sizes() const { return sizes_; }
    // Whether the last record was the process's exit, so that what is live
    // at the end is what it never released.
    bool exited() const { return exited_; }

private:
    struct block {
        uint64_t size;
        uint64_t born; // the seq of the record that placed it
        uint32_t stack;
        uint64_t tid; // the thread that placed it
    };
    uint32_t stack_of(const std::vector<uint64_t> &frames);
    uint32_t stack_of(uint32_t id, const history::stack_table &stacks);
    uint32_t insert_stack(const std::vector<uint64_t> &frames);
    // The stack one frame longer than `s`, made when missing.
    uint32_t child_of(uint32_t s, uint64_t address);
    bool is_stack(uint32_t stack, const std::vector<uint64_t> &frames) const;
    void place(uint64_t ptr, uint64_t size, const history::record &r, uint32_t stack);
    void release(uint64_t ptr, uint64_t seq);
    void change_live(uint32_t stack, int64_t by, uint64_t seq, const block &b);
    void count_block(uint32_t stack, int64_t by, uint64_t seq);
    void settle_peak(uint32_t figures_at);
    // The stack's figures to change, made when it has none yet; its peak
    // settled.
    figures &self_of(uint32_t stack);

    gather_options options_;
    std::vector<stack> stacks_;
    std::vector<figures> self_; // self_[0] stays all 0, for stacks without figures
    struct key_hash {
        size_t operator()(const std::pair<uint32_t, uint64_t> &k) const {
            return std::hash<uint64_t>()(k.second * 0x9e3779b97f4a7c15ull ^ k.first);
        }
    };
    // (the stack one frame shorter, the frame's address) -> stack
    std::unordered_map<std::pair<uint32_t, uint64_t>, uint32_t, key_hash> children_;
    // A record's frames hashed whole -> the stack last found for them: one
    // lookup instead of one a frame for a stack seen before.
    std::unordered_map<uint64_t, uint32_t> whole_;
    // The reader's stack id -> the stack, 0 until first met.
    std::vector<uint32_t> by_id_;
    std::vector<uint32_t> scratch_ids_;
    std::unordered_map<uint64_t, block> live_;
    std::unordered_map<uint64_t, size_count> sizes_;
    // Each thread's last block placed (its user pointer), while it is live:
    // freed before the thread places another, it was a temporary one.
    std::unordered_map<uint64_t, uint64_t> last_placed_;
    // For each of self_, the peak whose bytes its `peak` holds: a stack's
    // live bytes are copied there when they first change after a new peak.
    std::vector<uint64_t> peak_epoch_;
    uint64_t epoch_ = 0;
    uint64_t live_now_ = 0, peak_bytes_ = 0, peak_seq_ = 0, peak_ns_ = 0, now_ns_ = 0;
    uint64_t records_ = 0;
    bool exited_ = false;
    figures total_;
};

enum class direction { bottom_up, top_down };

// A named frame: a function (in its source file, or in its module without
// one), or where the address is when nothing names it. Stacks through one
// function from different lines meet in one node, which keeps the lines.
struct frame {
    std::string text;     // "f(int) at a.cpp", "xmalloc in cc1plus", "cc1plus+0x1a2b", "0x7f00..."
    std::string function; // empty when unknown
    std::string file;     // empty without line information
    std::string module;   // the module's path, empty outside every module
};

// A frame of one stack: which frame, and the line it was at (0: unknown).
struct frame_at {
    uint32_t frame;
    unsigned line;
};

struct node {
    uint32_t frame = 0;  // index into call_tree::frames; unused at the root
    uint32_t parent = 0; // the root is its own parent
    figures total;       // this node and everything under it
    figures self;        // of stacks that end here
    std::vector<unsigned> lines; // the lines its stacks were at, sorted
    std::vector<uint32_t> children;
};

struct call_tree {
    direction dir = direction::bottom_up;
    std::vector<frame> frames; // each distinct text once
    std::vector<node> nodes;   // nodes[0] is the root, its figures the history's
    std::unordered_map<std::string, uint32_t> frame_index;
    std::unordered_map<uint64_t, uint32_t> child_index; // (parent << 32 | frame) -> node

    uint32_t frame_of(const frame &f);
    // The child of `parent` for the frame, made when missing.
    uint32_t child(uint32_t parent, uint32_t frame);
    // Adds a stack of frames, innermost first, with its figures.
    void add(const std::vector<frame_at> &innermost_first, const figures &f);
    // The node's frame with its lines: "f(int) at a.cpp:12,30".
    std::string text(uint32_t node) const;
    // The node's children, the largest by the weight first (ties by text).
    std::vector<uint32_t> sorted_children(uint32_t node, weight w) const;
};

// Names every address of the table (`names[i]` names `table.addresses()[i]`).
using namer = std::vector<frame_name>;

// The tree of the table's stacks, their addresses named.
call_tree build_tree(const stack_table &table, const std::vector<uint64_t> &addresses,
                     const namer &names, direction dir);

// The least weight a node is shown with: `percent` % of the whole.
inline uint64_t threshold(uint64_t total, double percent) {
    return static_cast<uint64_t>(static_cast<double>(total) * percent / 100.0);
}
// Whether a node of weight w is shown, or summed into "other".
inline bool shown(uint64_t w, uint64_t least, double percent) {
    return w >= least && (w > 0 || percent == 0);
}

// What a view of the tree shows: the nodes of `percent` % of the whole by
// the weight or more, `levels` deep under the root (0: every level).
struct tree_view {
    weight w = weight::asked;
    double percent = 1;
    uint64_t levels = 0;
};

// The same tree as build_tree, but a node has its children only when the
// view shows it: a hidden node keeps its figures (for "other") and nothing
// under it. A bottom-up tree of deep stacks holds a node for every distinct
// run of callers, where the view shows a few hundred of them.
call_tree build_shown_tree(const stack_table &table, const std::vector<uint64_t> &addresses,
                           const namer &names, direction dir, const tree_view &view);

// The named frames of one address, innermost inlined call first, each with
// its line.
std::vector<std::pair<frame, unsigned>> frames_of(const frame_name &name);

} // namespace map_view::calls

#endif
