// Who holds each block in use, as the page's flame graph counts it: the
// stack of the record that placed the block (a resize in place keeps it),
// the bytes that record asked for and the record's number; and per stack,
// the bytes and blocks asked for so far. The page counts these over the
// records it holds; serve keeps them over the whole history, so that a
// stretch of a large one starts from what the records before it left.
//
// The reader applies every record; every so many records the holdings are
// packed and compressed, in runs of 16 each against the one before it (of a
// synthetic history, 4,000 blocks held that turn over within a few
// thousand records and 4,096 stacks all in use: some 39 KB each, 55 KB
// alone), and when they hold too much every other one is dropped. A
// stretch's holdings are those of the nearest before it, with the records
// between applied again.
#ifndef MAP_VIEW_SERVE_HOLDS_H
#define MAP_VIEW_SERVE_HOLDS_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"

namespace map_view::serve {

struct hold {
    uint32_t stack = 0;  // the placing record's, in the store's table
    uint64_t bytes = 0;  // asked for, by the placement or the last resize
    uint64_t placed = 0; // the placing record
};

struct stack_total {
    uint64_t bytes = 0, blocks = 0;
};

// A resize in place of a block held: its record, and that record's stack.
struct resize_in_place {
    uint64_t record = 0;
    uint32_t stack = 0;
};

struct holdings {
    std::unordered_map<uint64_t, hold> by_header; // the blocks held, by header
    // Of the blocks held that were resized in place, each resize in turn.
    std::unordered_map<uint64_t, std::vector<resize_in_place>> resized;
    std::vector<stack_total> asked;               // per stack, up to `after`
    uint64_t after = 0;                           // records applied
};

// Each distinct stack once, innermost frame first as records hold them.
struct stack_table {
    struct frames_hash {
        size_t operator()(const std::vector<uint64_t> &frames) const;
    };
    std::unordered_map<std::vector<uint64_t>, uint32_t, frames_hash> ids;
    std::vector<const std::vector<uint64_t> *> frames; // by id, keys of `ids`

    uint32_t intern(const std::vector<uint64_t> &stack);
};

// What record r does to *h; `stack` is r's stack's id.
void apply_hold(holdings *h, const history::record &r, uint32_t stack);

std::string pack_holdings(const holdings &h);
bool unpack_holdings(const std::string &packed, holdings *h);

struct holds_limits {
    uint64_t first_stretch = 8192; // records between kept holdings, at first
    // For all of them, compressed: with serve's checkpoints of the list
    // (512 MiB at most) and the rest, under a gigabyte. At 10^8 records of
    // a synthetic history, one every 65,536 records, 58 MB.
    uint64_t bytes = 96ull << 20;
};

class holds_store {
public:
    explicit holds_store(holds_limits limits = {})
        : limits_(limits), stretch_(std::max<uint64_t>(1, limits.first_stretch)) {}

    // The reader's: each record in turn, from the first.
    void add(const history::record &r);
    void reset();

    // The nearest kept holdings at or before record `at`.
    bool kept_before(uint64_t at, holdings *out) const;
    // Record r applied to *h, as add applies it (its stack interned before).
    void apply(holdings *h, const history::record &r) const;
    // The blocks held after the last record added (*after) that a record up
    // to `last` placed: what is still live at the end, as read so far.
    std::vector<hold> still_held(uint64_t last, uint64_t *after) const;
    // The frames of each stack named.
    std::vector<std::vector<uint64_t>> stacks(const std::vector<uint32_t> &ids) const;
    uint64_t kept_bytes() const;

private:
    struct kept {
        uint64_t after;
        std::shared_ptr<const std::string> packed;
        bool alone; // compressed alone, or against the one before it
    };
    void keep();
    void thin();
    holds_limits limits_;
    mutable std::mutex lock_;
    stack_table table_;
    holdings live_;
    std::vector<kept> kept_;
    std::string last_list_; // the newest one kept, packed
    uint64_t stretch_;
    uint64_t kept_bytes_ = 0;
};

} // namespace map_view::serve

#endif
