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

// A history named on the command line, for a command that reads it more
// than once. A regular file is opened again for each reading; input that
// cannot be read twice (standard input, a pipe, a fifo, a device) is read
// from once, by the first reading, which keeps its bytes for the others.
struct history_input {
    explicit history_input(std::string named);
    // The name a reader gives it in messages ("<stdin>" for "-").
    std::string name() const { return path == "-" ? "<stdin>" : path; }
    std::string path;
    bool once;          // it cannot be read twice
    std::string kept;   // its bytes, as far as the first reading read them
    bool begun = false; // the first reading has opened it
};

// Opens the history at `path`, or the next reading of `input` when given;
// the exit status on failure, with its one line on standard error (1 not a
// history, 2 I/O), else 0.
int open_history(const std::string &path, history::history_reader *reader,
                 history_input *input = nullptr);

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
