// A history written out as text, in the format the allocator's recorder
// writes (docs/history-format.md), in the version of the history it was
// made from: the header, the snapshot a child of fork starts from, module
// lines, stack lines and records. map-view simulate
// writes its simulated runs through it, so that replay, check, callers and
// the timeline read them as they read a recorded history. Every line of the
// format is made here and nowhere else, so that a new version of the format
// changes this file alone.
#ifndef MAP_VIEW_SIMULATE_WRITER_H
#define MAP_VIEW_SIMULATE_WRITER_H

#include <cstdio>
#include <string>

#include "history.h"

namespace map_view::history {

class history_writer {
public:
    // Writes to `file`, which stays the caller's to close.
    explicit history_writer(FILE *file) : file_(file) { buffer_.reserve(buffer_size * 2); }

    // The header lines, then the snapshot when `h` has one. The version is
    // `h`'s; a version 2 record's st= names a node of `stacks` (a reader's
    // table, which grows as it reads; `h.stacks` when none is given), which
    // must outlive the writer.
    void start(const history &h, const stack_table *stacks = nullptr);
    void module_line(const module &m);
    // Version 2: the stack lines the record's st= needs that are not written
    // yet, then the record.
    void record_line(const record &r);
    // Writes out what is left; false when any write failed.
    bool finish();

private:
    static constexpr size_t buffer_size = 1 << 16;
    void flush();
    void stack_lines(uint32_t innermost);
    void step() {
        if (buffer_.size() >= buffer_size)
            flush();
    }

    FILE *file_;
    std::string buffer_;
    int version_ = 1;
    const stack_table *stacks_ = nullptr;
    // Nodes 1 to stacks_written_ are written. A node comes after its parent
    // and a record's innermost node is the newest its stack added, so the
    // nodes up to it are the lines the recorder wrote before the record.
    uint32_t stacks_written_ = 0;
    bool failed_ = false;
};

} // namespace map_view::history

#endif
