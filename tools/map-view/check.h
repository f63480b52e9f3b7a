// map-view check: every record of a history replayed and held against the
// rules the allocator follows (allocator.cpp): the block the recorded
// strategy must choose, taking a free block whole and splitting one in use,
// a region of the real size in whole pages when nothing fits, the aligned
// block cut where allocate_aligned cuts it, the real sizes, ids counting up
// by one, a region unmapped exactly when its last block in use is released,
// realloc in place exactly when the new real size fits the block, misuse
// caught, and every record consistent with the list.
//
// Each record is held against the list the records before it left, with one
// allowance: the allocator drops its lock while the kernel maps a region, so
// a search that found nothing can precede other threads' records that make a
// block fit. A map stands when every block that fits was changed after the
// same thread's previous record, and is wrong when one fit all along.
#ifndef MAP_VIEW_CHECK_H
#define MAP_VIEW_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "replay.h"

namespace map_view::history {

struct check_outcome {
    bool ok = true;
    size_t checked = 0; // records that held (all of them when ok)

    // The first record that broke a rule, when !ok.
    size_t index = 0;     // into history::records
    std::string rule;     // the rule it broke
    std::string expected; // what the rule makes the allocator do
    std::string recorded; // what the record says it did
    std::vector<uint64_t> blocks; // headers of the blocks involved

    // The whole report map-view check prints: the record, the rule, expected
    // and recorded, and the replayed list near the blocks involved; or the
    // one-line summary when every rule holds.
    std::string report;
};

check_outcome check_history(const history &h);

// Checks records one at a time, for a caller that steps through a history
// (each record is checked against the list the ones before it left).
class checker {
public:
    explicit checker(const history &h);

    // Starts over from the history's snapshot; false with a message when the
    // snapshot itself is not a list.
    bool start(std::string *error);
    // Checks records[index] (the next one) and applies it. False when it
    // breaks a rule: *outcome then says which and how (its report is left
    // empty; check_history writes it).
    bool next(check_outcome *outcome, step *out = nullptr);
    size_t position() const { return next_; }
    const replay_state &state() const { return state_; }

private:
    const history &h_;
    replay_state state_;
    size_t next_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> pending_moves_; // (thread, header)
    std::unordered_map<uint64_t, uint64_t> last_of_thread_;   // thread -> its last record
};

} // namespace map_view::history

#endif
