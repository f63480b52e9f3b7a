// Progress on standard error for the history commands, as the field's
// command-line tools show it: nothing for work that takes less than a
// second, nor when standard error is not a terminal; else one line, rewritten
// in place, with the records read and how far into the file that is.
#ifndef MAP_VIEW_PROGRESS_H
#define MAP_VIEW_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "history.h"

namespace map_view {

class progress {
public:
    // `what` starts the line: "check h.txt".
    explicit progress(std::string what);
    ~progress() { done(); }

    // After each record; looks at the clock once every 64Ki records.
    void step(const history::history_reader &reader) {
        if (shown_ && (reader.records() & 0xffff) == 0)
            show(reader);
    }
    // Clears the line, when one was shown.
    void done();

private:
    void show(const history::history_reader &reader);

    std::string what_;
    bool shown_; // a terminal: the line may be shown
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// Opens the history at `path`, or reads `text` (standard input's bytes, read
// already) when given; the exit status on failure, with its one line on
// standard error (1 not a history, 2 I/O), else 0.
int open_history(const std::string &path, history::history_reader *reader,
                 const std::string *text = nullptr);

// After the last record: the status of the reading (1 not a history, 2 I/O,
// 0 read to its end), with a cut last line warned of when `warn` is set.
int finish_reading(const history::history_reader &reader, bool warn = true);

// "map-view: warning: h.txt: history cut after record N" on standard error,
// when the reader met a partial last line.
void warn_if_cut(const history::history_reader &reader);
// The same for a history read whole.
void warn_if_cut(const history::history &h);

} // namespace map_view

#endif
