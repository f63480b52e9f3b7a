/*
 * Draws the progress line on a terminal, and gives commands one way to open a history, end its
 * reading and turn a reader's error into an exit status. open_history comes before the first
 * record is taken and finish_reading after the last. Input that cannot be read twice goes through
 * a history_input: the first reading fills its kept bytes, and later readings are served from
 * them.
 */
#include "progress.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace map_view {

progress::progress(std::string what)
    : what_(std::move(what)), shown_(isatty(2) == 1), start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void progress::show(const history::history_reader &reader) {
    auto now = std::chrono::steady_clock::now();
    // Drawing needs both a second since the start and 200 ms since the last drawing: after one at
    // 1.5 s, the next comes at 1.7 s or later.
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200))
        return;
    last_ = now;
    uint64_t total = reader.bytes_total();
    if (total)
        fprintf(stderr, "\rmap-view: %s: %llu records (%.0f%%)", what_.c_str(),
                static_cast<unsigned long long>(reader.records()),
                100.0 * static_cast<double>(reader.bytes_read()) / static_cast<double>(total));
    else
        fprintf(stderr, "\rmap-view: %s: %llu records", what_.c_str(),
                static_cast<unsigned long long>(reader.records()));
    drawn_ = true;
}

void progress::done() {
    if (drawn_)
        fputs("\r\033[K", stderr);
    // The destructor calls this again: with drawn_ unset it writes nothing, and with shown_ unset
    // a later step draws nothing.
    drawn_ = false;
    shown_ = false;
}

history_input::history_input(std::string named) : path(std::move(named)) {
    // Standard input is read once even when it is a file: a second reading
    // would start where the first one ended. A file that cannot be looked at
    // is opened, and reported, as it is.
    struct stat st;
    once = path == "-" || (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
}

int open_history(const std::string &path, history::history_reader *reader,
                 history_input *input) {
    bool opened;
    if (!input || !input->once) {
        opened = reader->open(path);
    } else if (!input->begun) {
        // Set before the open, so that even after a failed one the path is not opened again.
        input->begun = true;
        opened = reader->open(path, &input->kept);
    } else {
        opened = reader->open_text(input->kept, input->name());
    }
    if (opened)
        return 0;
    fprintf(stderr, "map-view: %s\n", reader->error().c_str());
    return reader->io_error() ? 2 : 1;
}

int finish_reading(const history::history_reader &reader, bool warn) {
    if (!reader.error().empty()) {
        fprintf(stderr, "map-view: %s\n", reader.error().c_str());
        return reader.io_error() ? 2 : 1;
    }
    // A cut last line is no error: it is warned of and the status stays 0.
    if (warn)
        warn_if_cut(reader);
    return 0;
}

void warn_if_cut(const history::history_reader &reader) {
    if (reader.cut())
        fprintf(stderr, "map-view: warning: %s: history cut after record %llu\n",
                reader.name().c_str(), static_cast<unsigned long long>(reader.records()));
}

void warn_if_cut(const history::history &h) {
    if (h.cut)
        fprintf(stderr, "map-view: warning: %s: history cut after record %llu\n", h.name.c_str(),
                static_cast<unsigned long long>(h.records.size()));
}

} // namespace map_view
