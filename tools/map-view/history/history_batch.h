// A batch: one piece of a history's decompressed input and the records
// decoded from it, the unit the history reader (history.cpp) hands between
// its threads. The reader fills a batch's input, a decoder turns it into
// records, and the reader hands those out in order, applying the stack and
// module lines between them and holding each record against the ones before
// (its number, its stack). parse_text_batch is the decoder of the text.
#ifndef MAP_VIEW_HISTORY_BATCH_H
#define MAP_VIEW_HISTORY_BATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "history.h"

namespace map_view::history {

// A line between records that the reader applies in its place: a stack
// line (most of them), or a module line, whose module is kept apart.
struct between {
    size_t before = 0; // the index in the batch of the record it precedes
    line_kind kind = line_kind::module;
    uint32_t module_at = 0; // a module line's, in the batch's modules
    size_t line = 0;   // within the batch, from 1
    uint64_t id = 0, parent = 0, address = 0;
};

struct batch {
    std::string text;            // the input: whole lines
    // After them, a line that runs past line_limit with no newline: the
    // text ends there.
    bool too_long = false;
    // The records decoded, [0, count): the vector keeps its records from
    // batch to batch, so that their strings and vectors are reused.
    std::vector<record> records;
    size_t count = 0;
    std::vector<between> lines;  // stack and module lines, in order
    std::vector<module> modules; // of the module lines, in order
    size_t line_count = 0;       // lines in the text
    // The first line that could not be read: the records before it are good.
    bool failed = false;
    bool failed_in_record = false; // it is (or starts as) a record
    size_t failed_line = 0;        // within the batch, from 1
    std::string why;
};

// Decodes b->text, whole lines of a history after its header and snapshot,
// into b's records and lines; stops at the first line that cannot be read.
void parse_text_batch(const header &head, batch *b);

} // namespace map_view::history

#endif
