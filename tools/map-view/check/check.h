// map-view check: every record of a history replayed and held against the
// rules the allocator follows (allocator.cpp): the block the recorded
// strategy must choose, taking a free block whole and splitting one in use,
// a region of the real size in whole pages when nothing fits, the aligned
// block cut where allocate_aligned cuts it, the real sizes, ids counting up
// by one, a region unmapped exactly when its last block in use is released,
// realloc in place exactly when the new real size fits the block, a moving
// realloc followed by the release of its old block, misuse caught, and every
// record consistent with the list. Version 2 records say more, and are held
// to it: the name each placement gives, and the strategy the environment
// asked for when none was used.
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
#include <functional>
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
    size_t index = 0;     // into history::records (the record's number less one)
    std::string record_text; // the record as the history writes it
    std::string rule;     // the rule it broke
    std::string expected; // what the rule makes the allocator do
    std::string recorded; // what the record says it did
    std::vector<uint64_t> blocks; // headers of the blocks involved
    bool contradiction = false;   // the record contradicts the list (replay refuses it)

    // When every rule holds: the realloc (its record number) whose move was
    // still awaiting the release of its old block where the history stops,
    // or 0. The process was killed there, is still running, or ended while
    // the thread was between the two records; the history is cut.
    uint64_t cut_move = 0;

    // The whole report map-view check prints: the record, the rule, expected
    // and recorded, and the replayed list near the blocks involved; or the
    // one-line summary when every rule holds.
    std::string report;
};

check_outcome check_history(const history &h);

// Checks a history as the reader hands out its records, holding only the
// list and one record. When a record contradicts the list, the list before
// it for the report is rebuilt by reading the file at `path` again, when it
// can be read again; the reader is left where the check stopped. A history
// that stops between a move and its release holds, with cut_move set. `each`, when given, is called
// after every record (for a progress line).
check_outcome check_stream(history_reader &reader, const std::string &path,
                           const std::function<void()> &each = {});

// Writes outcome->report for a check of the history `reader` reads that
// stopped at outcome->index, its record_text set, on `line`. `before` is
// the list the records before it left; when it
// is not known (a contradiction leaves the list part-way), it is rebuilt by
// reading the file at `path` again, when it can be read again.
void report_stream_failure(const history_reader &reader, const std::string &path, size_t line,
                           const replay_state *before, check_outcome *outcome);

// "check: N records, all rules hold\n".
std::string all_rules_hold(uint64_t records);

// A moving realloc whose release is awaited, one at most per thread.
struct awaited_move {
    bool active = false;
    uint64_t header = 0; // the block moved out of
    size_t index = 0;    // the realloc's
    record realloc;
};

// Where a check stands between two records: the list, the moves awaited,
// and each thread's last record (its number), so that another checker can
// go on from there.
struct check_checkpoint {
    list_checkpoint list; // list.applied: the records checked before
    std::unordered_map<uint64_t, awaited_move> moves; // by thread
    std::unordered_map<uint64_t, uint64_t> last_of_thread;
};

// Checks records one at a time, for a caller that steps through a history
// (each record is checked against the list the ones before it left).
class checker {
public:
    explicit checker(const history &h);
    checker(const header &head, const snapshot &start);
    // It points into itself (the thread at hand).
    checker(const checker &) = delete;
    checker &operator=(const checker &) = delete;

    // Starts over from the history's snapshot; false with a message when the
    // snapshot itself is not a list.
    bool start(std::string *error);
    // Starts from a checkpoint instead: the next record is the one after
    // the checkpoint's.
    bool start(const check_checkpoint &from, std::string *error);
    // Checks records[index] (the next one) and applies it. False when it
    // breaks a rule: *outcome then says which and how (its report is left
    // empty; check_history writes it). Only for a checker made from a
    // history.
    bool next(check_outcome *outcome, step *out = nullptr);
    // The same for the next record given on its own.
    bool next(const record &r, check_outcome *outcome, step *out = nullptr);
    // After the last record: the first realloc whose release is still
    // awaited, into outcome->cut_move (0 when none is).
    void finish(check_outcome *outcome) const;
    size_t position() const { return next_; }
    const replay_state &state() const { return state_; }

    using pending_move = awaited_move;

private:
    const history *h_ = nullptr;
    header head_;
    const snapshot *start_;
    replay_state state_;
    size_t next_ = 0;
    std::unordered_map<uint64_t, pending_move> pending_moves_; // by thread, while awaited
    std::unordered_map<uint64_t, uint64_t> last_of_thread_;   // thread -> its last record
    // The last record's thread and its entry in last_of_thread_ (entries
    // of an unordered_map stay where they are).
    uint64_t thread_ = 0;
    uint64_t *thread_last_ = nullptr;
};

} // namespace map_view::history

#endif
