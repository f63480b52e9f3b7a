// A history written out as text, in the format the allocator's recorder
// writes (docs/history-format.md, version 1): the header, the snapshot a
// child of fork starts from, module lines and records. map-view simulate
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

    // The header lines, then the snapshot when `h` has one.
    void start(const history &h);
    void module_line(const module &m);
    void record_line(const record &r);
    // Writes out what is left; false when any write failed.
    bool finish();

private:
    static constexpr size_t buffer_size = 1 << 16;
    void flush();
    void step() {
        if (buffer_.size() >= buffer_size)
            flush();
    }

    FILE *file_;
    std::string buffer_;
    bool failed_ = false;
};

} // namespace map_view::history

#endif
