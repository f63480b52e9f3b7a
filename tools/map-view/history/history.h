// A history as the allocator writes it under ALLOCATOR_HISTORY (the format is
// described in docs/history-format.md), read into records: the header, the
// snapshot a child of fork starts from, the module lines, the stack table,
// and one record per operation with its arguments, result, effects in order
// and caller frames. Versions 1 and 2 are read, plain or zstd-compressed
// (told apart by the zstd magic number, not by the name), and version 3, the
// compact form, through the text it decodes into.
//
// Three ways in:
//  - history_reader streams a file: it holds the header, the snapshot, the
//    modules and the stack table, and hands out one record at a time, reading
//    and decompressing in chunks (and parsing them on several threads for a
//    large file; history_batch.h). Its memory does not grow with the records.
//  - read_history reads a whole file into a history, on top of the reader.
//  - parse_line parses one line given the state the lines before it left (the
//    header and the stack table), so that a tool which noted a record's file
//    offset can read it again on its own (plain files only: a compressed one
//    has no offsets into its text).
//
// Record lines are read by a one-pass scanner (history_scan.h); a line it
// does not take is parsed again field by field, which says what is wrong.
// The reader is strict: anything the format does not allow (an unknown
// version, a line that is not a record, a gap in the sequence numbers, an
// unknown call, argument or effect, a stack node out of turn) is reported as
// one message naming the file, the record and its line, and what is wrong:
//
//     h.txt: record 17 (line 25): unknown effect 'spilt=0x7f3a5c000000'
//
// A partial last line is not an error: a history still being written, or cut
// by a crash, is read up to its last whole line, and `cut` says so.
//
// Addresses, sizes and ids are kept as uint64_t, labels and names as their
// decoded bytes.
#ifndef MAP_VIEW_HISTORY_H
#define MAP_VIEW_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace map_view::history {

// The newest version this reader knows; it reads every version from 1.
constexpr int format_version = 6;

enum class call_kind : uint8_t {
    malloc,
    malloc_name,
    calloc,
    realloc,
    reallocarray,
    posix_memalign,
    aligned_alloc,
    memalign,
    valloc,
    pvalloc,
    free,
    malloc_usable_size,
    reuse,
    print_memory,
    exit,
    munmap, // version 2: the kernel refused to unmap a released region
};

// The call's name as the history writes it ("malloc", "posix_memalign", ...).
const char *call_name(call_kind call);

// Whether the call places a block (the allocation family, realloc included).
bool allocates(call_kind call);
// posix_memalign, aligned_alloc, memalign, valloc, pvalloc.
bool is_aligned_call(call_kind call);

// `how=`: the strategy the call read from ALLOCATOR_ALGORITHM. Any value
// other than the three strategies means no reuse, as in the allocator.
enum class strategy : uint8_t { first_fit, best_fit, worst_fit, none };

const char *strategy_name(strategy how);

enum class result_kind : uint8_t {
    pointer, // 0x...: the pointer returned; for reuse, the header picked or 0x0
    null,    // null, possibly followed by errno=
    ok,      // free, print_memory, exit
    number,  // malloc_usable_size
    abort,   // misuse: the process aborts
    failed,  // munmap: followed by errno=
};

enum class effect_kind : uint8_t {
    real,        // real=R                value = R
    take,        // take=B                value = B
    split,       // split=B               value = B
    map,         // map=B:L               value = B, length = L
    name,        // name="N"              text = N
    lead,        // lead=A                value = A
    id,          // id=I                  value = I
    usage,       // usage=U               value = U
    resize,      // resize=B              value = B
    move,        // move=B                value = B
    free,        // free=B                value = B
    unmap,       // unmap=B:L             value = B, length = L
    refused,     // refused
    mmap_failed, // mmap-failed=L         value = L
    misuse,      // misuse="W"            text = W
};

// The effect's key as the history writes it ("real", "mmap-failed", ...).
const char *effect_name(effect_kind kind);

struct effect {
    effect_kind kind = effect_kind::real;
    uint64_t value = 0;
    uint64_t length = 0;
    std::string text;
};

// Which arguments a record carries.
enum argument_bits : uint16_t {
    has_size = 1 << 0,
    has_count = 1 << 1,
    has_align = 1 << 2,
    has_ptr = 1 << 3,
    has_label = 1 << 4,
    has_how = 1 << 5,
    has_via_realloc = 1 << 6,
    has_asked = 1 << 7, // version 2, after how=none
    has_base = 1 << 8,  // munmap
    has_length = 1 << 9,
};

struct record {
    // What a reader and a tool following the list look at in every record,
    // in its first cache line: the rest is parsed on other cores, and most
    // of it is not looked at by them.
    uint64_t seq = 0, ns = 0, tid = 0;
    call_kind call = call_kind::malloc;
    bool via_realloc = false;         // free via=realloc
    // st=: the stack table's node of the innermost frame (frames holds the
    // whole path expanded); 0 when the record has none (no frames, or at=).
    uint32_t stack = 0;
    size_t line = 0; // 1-based line of the file
    std::vector<effect> effects;      // in the order the call made them

    // Arguments; `arguments` says which are present.
    uint16_t arguments = 0;
    uint64_t size = 0, count = 0, align = 0, ptr = 0;
    std::string label;                // the label's bytes, before any cut
    strategy how = strategy::first_fit;
    std::string how_text;             // the value as written
    std::string asked;                // asked=: ALLOCATOR_ALGORITHM as read
    uint64_t base = 0, length = 0;    // munmap base= len=

    // Result.
    result_kind result = result_kind::ok;
    uint64_t value = 0;               // the pointer or the number
    std::string errno_name;           // "ENOMEM", "EINVAL", "EINVAL" of munmap, or empty

    // searched=S, before a map= or mmap-failed=: the search that found no
    // block ran when S records had been written; the records after S are
    // other threads', made while the kernel mapped.
    bool has_searched = false;
    uint64_t searched = 0;
    std::vector<uint64_t> frames;     // return addresses, innermost first

    const char *name() const { return call_name(call); }
    bool has(argument_bits bit) const { return (arguments & bit) != 0; }
    // The first effect of this kind, or null.
    const effect *find(effect_kind kind) const;
};

// The bytes a placement asked for: its size, or count times size (at most
// the largest number) for calloc and reallocarray.
uint64_t requested(const record &r);

struct header {
    int version = 0; // 1 or 2
    uint64_t pid = 0, ppid = 0;
    std::string program;
    uint64_t page_size = 0;
    std::string start; // as written: 2026-12-22T09:10:11.123456Z
    uint64_t frames = 0;
};

struct snapshot_block {
    uint64_t at = 0, size = 0, usage = 0, id = 0;
    std::string name; // the name field's bytes up to its first NUL
};

struct snapshot_region {
    uint64_t base = 0, length = 0;
    std::vector<snapshot_block> blocks; // in list (address) order
};

// A list as a whole: the one a child of fork inherited, or a checkpoint a
// replay takes of its own state.
struct snapshot {
    uint64_t next_id = 0;
    std::vector<snapshot_region> regions; // in list order
};

struct module {
    uint64_t base = 0;
    std::string build_id; // hexadecimal, or "-" when the file has none
    std::string path;
    size_t before_record = 0; // index into records of the first record after it
    size_t line = 0;
};

// The stack lines of a version 2 history: a tree of frames, each node a
// return address and the node of its caller. Node ids count from 1.
class stack_table {
public:
    size_t size() const { return nodes_.size(); }
    bool has(uint32_t id) const { return id >= 1 && id <= nodes_.size(); }
    uint64_t address(uint32_t id) const { return nodes_[id - 1].address; }
    uint32_t parent(uint32_t id) const { return nodes_[id - 1].parent; }
    // The number of frames of the stack whose innermost node is `id`.
    uint32_t depth(uint32_t id) const { return nodes_[id - 1].depth; }
    // The frames of the deepest stack in the table.
    uint32_t deepest() const { return deepest_; }
    // The frames of the stack whose innermost node is `id`, innermost first.
    void frames(uint32_t id, std::vector<uint64_t> *out) const;
    // Adds node `id` (the next one, or one already there with the same
    // parent and address, for a line read again); false with the reason.
    bool add(uint64_t id, uint64_t parent, uint64_t address, std::string *why);
    void clear() {
        nodes_.clear();
        deepest_ = 0;
    }

private:
    struct node {
        uint64_t address;
        uint32_t parent, depth;
    };
    std::vector<node> nodes_;
    uint32_t deepest_ = 0;
};

struct history {
    std::string name; // the file name used in messages
    header head;
    bool has_snapshot = false;
    snapshot start; // empty, next id 0, when the history has none
    std::vector<module> modules;   // in file order
    stack_table stacks;            // version 2's stack lines
    std::vector<record> records;   // records[i].seq == i + 1
    bool cut = false;              // the file ended inside a line
};

// What a line after the header is.
enum class line_kind : uint8_t { record, module, stack };

// What parse_line needs from the lines before: the header, and the stack
// table so far (a stack line adds to it).
struct line_state {
    header head;
    stack_table stacks;
};

// Parses one line (without its newline) that follows the header and the
// snapshot: a record into *r (st= expanded into r->frames), a module line
// into *m, or a stack line into state->stacks. The record's sequence number
// is read but not held against the records before (r->line is left alone).
// False with what is wrong in *why ("unknown effect 'spilt=0x...'"). Reusing
// one record for many lines allocates nothing once its strings and vectors
// have grown.
bool parse_line(std::string_view line, line_state *state, line_kind *kind, record *r, module *m,
                std::string *why);

// A piece of a history's text after its header, as the reader read it:
// whole lines, and how many of its records it handed out (all, but at an
// error or a stop inside it). The reader is done with the text: whoever
// it is given to may take it, leaving a string of its own (whose room the
// reader reuses) in its place.
struct text_piece {
    std::string &text;
    size_t base_line = 0;     // the file's lines before it
    uint64_t first_record = 0; // records handed out before it
    uint64_t records = 0;      // its own, handed out
};

// A history read as a stream.
class history_reader {
public:
    history_reader();
    ~history_reader();
    history_reader(const history_reader &) = delete;
    history_reader &operator=(const history_reader &) = delete;

    // Opens the file at `path` ("-" for standard input) and reads its header
    // and snapshot. False with the whole message in error(); io_error() is
    // then set when the file could not be read rather than parsed. With
    // `copy`, every byte read from the file is appended to *copy as well:
    // input that cannot be read twice (a pipe, a fifo) read once and kept
    // for the readings after, through open_text.
    bool open(const std::string &path, std::string *copy = nullptr);
    // The same from a descriptor open already (closed with the reader unless
    // it is standard input), whose first bytes, `first`, were read from it
    // to see what it holds. `name` is used in messages.
    bool open_descriptor(int fd, std::string_view first, const std::string &name,
                         std::string *copy = nullptr);
    // Whether the file can be opened again by its name and read the same: a
    // regular file, not a pipe, a fifo, a device or text in memory.
    bool rereadable() const;
    // The same, over text in memory (plain or compressed); `name` is used in
    // messages. The text must outlive the reader.
    bool open_text(std::string_view text, const std::string &name);

    // Whether records by st= get their frames expanded (the default). A tool
    // that never looks at frames turns it off: record.stack still names the
    // stack, record.frames stays empty for such records.
    void expand_frames(bool expand);

    // The pieces the text is parsed in: whole lines of at most this many
    // bytes (256 KiB), or one line when a line is longer. Set before open.
    void set_piece_bytes(size_t bytes);

    // For a caller that reads records again on other threads: `done` is
    // called with every piece of the text once the reader has handed out
    // its records, before the next piece's first record (or at the end).
    void on_piece_done(std::function<void(const text_piece &)> done);

    // A rule every record is held to before it is handed out (replay/'s
    // follow_list: the list the records before it left must allow it).
    // False with what is wrong in *why ends the reading at that record, as a
    // line that is not a record does: error() is then "h.txt: record 17
    // (line 25): <why>".
    void hold_records(std::function<bool(const record &, std::string *why)> rule);

    // The next record, valid until the next call; null at the end of the
    // history, or on an error (error() is then set).
    const record *next();
    // A record still to come, `n` after the next one, when it is in the
    // piece being handed out (parsed, not yet held against the ones before
    // it): for asking for the memory it will need ahead of it.
    const record *peek(size_t n) const;
    // The same into *r, which may be reused from call to call.
    bool next(record *r);

    const std::string &name() const;
    const header &head() const;
    bool has_snapshot() const;
    const snapshot &start() const;
    // The module lines read so far, before_record counting the records.
    const std::vector<module> &modules() const;
    const stack_table &stacks() const;
    // Records handed out so far.
    uint64_t records() const;
    // At the end: the file ended inside a line, which was not read.
    bool cut() const;
    const std::string &error() const;
    bool io_error() const;
    // How far the reading has gone: bytes of the file read, and the file's
    // size (0 when it is not known, as for a pipe).
    uint64_t bytes_read() const;
    uint64_t bytes_total() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// Reads `text` (plain or compressed) as a history. `name` is the file name used in messages. On
// error returns false and sets *error to the whole message, without the
// "map-view: " prefix: "h.txt: record 17 (line 25): unknown effect '...'"
// (or "h.txt: line 3: ..." for a line before the first record).
bool parse_history(std::string_view text, const std::string &name, history *out,
                   std::string *error);

// Reads the file at `path` ("-" for standard input) and parses it. On error
// returns false with the message in *error; *io_error is set when the file
// could not be read (a usage or I/O error, exit status 2) rather than parsed.
bool read_history(const std::string &path, history *out, std::string *error,
                  bool *io_error = nullptr);

// The text of the file at `path` ("-" for standard input): a compressed one
// decompressed, a compact one decoded into the text it was made from. Hands
// it to `sink` a piece at a time (false from the sink stops the reading).
// False with the message in *error (*io_error when the file could not be
// read); *cut when the file ends inside a frame or an item.
// The cores this process may run on: those of its affinity mask (taskset,
// a container's cpuset), which may be fewer than the machine has.
size_t usable_cores();

bool read_history_text(const std::string &path,
                       const std::function<bool(std::string_view)> &sink, std::string *error,
                       bool *io_error, bool *cut);

// "h.txt: record 17 (line 25)", the start of a message about records[index].
std::string where(const history &h, size_t index);

// The record's line as a history of `version` writes it (re-encoded from the
// fields: version 2 gives the time in microseconds), without its newline:
// appended to `out`, or as a string for messages.
void append_record(std::string &out, const record &r, int version = 1);
std::string format_record(const record &r, int version = 1);

// One effect as the history writes it: "split=0x7f3a5c000000", "refused".
void append_effect(std::string &out, const effect &e);
std::string effect_text(const effect &e);

// A quoted string value as the history writes it, quotes included.
void append_quoted(std::string &out, std::string_view bytes);
std::string quote(std::string_view bytes);

} // namespace map_view::history

#endif
