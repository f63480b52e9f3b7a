// map-view check on several threads. This thread reads the history and
// follows the list at the least cost (list_skeleton), cutting the records
// into segments at pieces of the text the reader read, each segment with
// the checkpoint it starts from; checkers on other threads parse their
// segment's text again and check its records from there, as check_stream
// does. A segment is cut only while the list is followed: once a record
// names a block that is not there, the segment it is in runs to the end,
// and its checker stops at that record or before it.
//
// The outcome and the report are check_stream's: the first record in the
// history that breaks a rule. Memory is bounded by the segments in flight
// (their checkpoints and the text queued for them), not by the records.
#ifndef MAP_VIEW_CHECK_PARALLEL_H
#define MAP_VIEW_CHECK_PARALLEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "check.h"
#include "history.h"

namespace map_view::history {

struct parallel_check {
    size_t checkers = 2;
    // A segment is cut after at most segment_records and at least
    // least_records (and a quarter of the list's blocks), within those as
    // the history's size makes it; least_records 0 lets it be cut after
    // any piece.
    uint64_t segment_records = 1 << 17, least_records = 1 << 12;
    size_t queued_bytes = 64 << 20; // text read and not yet checked, at most
    size_t list_bytes = 512 << 20;  // the lists of the segments in flight, about
};

check_outcome check_in_parallel(history_reader &reader, const std::string &path,
                                const parallel_check &how,
                                const std::function<void()> &each = {});

} // namespace map_view::history

#endif
