// Two histories compared field by field, as map_view's reader reads them:
// the header (version included), the snapshot, the module lines, the stack
// table and every record's call, arguments, result, effects, search time and
// caller frames with the stack they name.
#ifndef TESTS_SIMULATE_COMPARE_H
#define TESTS_SIMULATE_COMPARE_H

#include <string>

#include "history.h"

struct history_difference {
    bool same = true;
    size_t record = 0;  // index of the first record that differs (records.size(): none)
    std::string what;   // what differs, for a failure message
};

// With `ignore_searched`, a mapping's searched= is left out of the records'
// comparison.
history_difference compare_histories(const map_view::history::history &expected,
                                     const map_view::history::history &actual,
                                     bool ignore_searched = false);

// The history at `path`, read by map-view's reader; a failure is a test failure.
map_view::history::history load_history(const std::string &path);

#endif
