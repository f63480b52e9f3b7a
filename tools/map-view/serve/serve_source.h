// The history file as map-view serve reads it: its header once, then its
// records a stretch at a time from a known byte offset, so that the server
// never holds more than a stretch of records and can re-read any step's
// records from the nearest offset it kept. The file may still be growing
// (a program still recording): only whole lines are read, and a read that
// finds no whole line returns no records.
//
// A version 2 history's stack table only grows, so the table as read so far
// serves a stretch from any earlier offset: a stack line met again there is
// accepted when it is the same node. Reads may run on several threads at
// once; the table is shared between them under a lock.
#ifndef MAP_VIEW_SERVE_SOURCE_H
#define MAP_VIEW_SERVE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "history.h"
#include "serve_compact.h"

namespace map_view::serve {

// Where a record's line starts, and the record's number there.
struct position {
    uint64_t offset = 0; // byte offset of the line
    uint64_t before = 0; // records before it
    size_t line = 0;     // 1-based line number of the line
};

// What precedes the records: the header, and the snapshot a child of fork
// starts from.
struct preamble {
    history::header head;
    bool has_snapshot = false;
    history::snapshot start;
    position first; // where the records begin
};

class history_file {
public:
    history_file() = default;
    ~history_file();
    history_file(const history_file &) = delete;
    history_file &operator=(const history_file &) = delete;

    // Opens the file, plain or in the compact form (whose offsets are those
    // of the text it decodes into); false with "cannot open h: reason" in
    // *error, or with what to do when it is compressed text (stretches are
    // read again from byte offsets, which compressed text does not have).
    bool open(const std::string &path, std::string *error);
    const std::string &name() const { return name_; }
    // The file's size now; for the compact form, its text's as far as it
    // is known.
    uint64_t size() const;
    // The file's own size now, and its first `count` bytes (fewer when it
    // is shorter): what tells that it was cut and written anew.
    uint64_t file_bytes() const;
    std::string first_bytes(size_t count) const;
    // Forgets what was learnt of the file's form; read_preamble comes next.
    void restart();

    // Reads the header and the snapshot. False with *error empty when the
    // file does not hold them whole yet (whether a snapshot follows the
    // header is known once the line after it is whole), with the message
    // when it is not a history.
    bool read_preamble(preamble *out, std::string *error);

    // Reads the records from `from` on, up to `max_records` of them and
    // about `max_bytes` of text (at least one whole line when there is
    // one), appending them to *out with where each starts in *starts; *end
    // is where the next read goes on. False with the whole message
    // ("h: record 17 (line 25): ...") when a line is not a record of the
    // format, or does not follow: the records before it are appended
    // still, and *end is that line's position.
    bool read_records(const position &from, size_t max_records, size_t max_bytes,
                      std::vector<history::record> *out, std::vector<position> *starts,
                      position *end, std::string *error) const;

    // The module lines read so far, in file order: what the callers' frames
    // are named from.
    std::vector<history::module> modules() const;

private:
    // About `length` bytes of the file from `offset`, cut after the last
    // newline (more, up to the first newline, when there is none in them);
    // empty when the file holds no whole line there.
    bool read_lines(uint64_t offset, size_t length, std::string *text, std::string *error) const;

    struct line_slice;
    // Adds the stretch's stack lines to the table, in order, and its module
    // lines not read before to the modules; false with the index of the
    // line that does not fit and why.
    bool add_stacks(const std::string &text, std::vector<line_slice> *lines, size_t *bad,
                    std::string *why) const;
    // A stretch read: its lines cut and checked for the record numbers,
    // then its records parsed.
    struct stretch;
    static void slice_lines(const std::string &text, const position &from, size_t max_records,
                            stretch *out);
    void parse_records(const std::string &text, size_t bytes, stretch *in,
                       std::vector<history::record> *out, std::vector<position> *starts) const;

    int fd_ = -1;
    std::string name_;
    std::unique_ptr<compact_file> compact_; // a compact history
    // The header and the stack table read so far, which every stretch is
    // parsed with; the stack lines of the first reading add to it.
    mutable history::line_state state_;
    mutable std::shared_mutex state_lock_;
    // Under the same lock: the modules, and the file offset past the last
    // module line among them (a stretch read again holds them again).
    mutable std::vector<history::module> modules_;
    mutable uint64_t modules_end_ = 0;
};

} // namespace map_view::serve

#endif
