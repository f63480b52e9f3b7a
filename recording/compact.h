// The compact form of a history (version 6): the same lines as the text
// form, each turned into a binary item that a reader turns back into the
// very same line. A record's line becomes the number of its shape (the line
// with its values taken out, written once when first used) and its values,
// most of them as small differences from the record before, and the values
// a reader can work out from the line itself (the sequence number, a
// freed block's header, real=, usage=, id=, st= of a new stack, the block
// a placement hands out) as nothing at all. After the first frame, the
// times, the addresses and the stack deltas of a frame's records stand
// apart from the rest, each in a column of its own ahead of the frame:
// values of one kind side by side compress better than interleaved. The
// times are range coded there, each as what it misses a guess by: the
// time its pair of stacks took last (compact_pace).
//
// Plain records and functions, nothing that allocates: the recorder encodes
// each line with its lock held. map-view packs text histories with the same
// code, so there is one encoder.
#ifndef ALLOCATOR_COMPACT_H
#define ALLOCATOR_COMPACT_H

#include <stddef.h>
#include <stdint.h>

#include "lock/lock.h"
#include "recording/compact_rules.h"
#include "recording/history_record.h"

// The first line of a compact history, in plain text; items follow it.
#define COMPACT_FIRST_LINE "allocator-history 6\n"
// Version 5 is version 6 with times and stacks as differences from the
// record before's, version 4 version 5 without recent blocks, version 3
// version 4 without columns; a reader takes all four.
#define COMPACT_FIRST_LINE_5 "allocator-history 5\n"
#define COMPACT_FIRST_LINE_4 "allocator-history 4\n"
#define COMPACT_FIRST_LINE_3 "allocator-history 3\n"

// Item tags: the first byte of every item after the first line.
enum compact_tag : uint8_t {
    compact_text = 0x00,   // varint length, then a line's bytes, sent as they are
    compact_stack = 0x01,  // a stack node: varint (id - parent), varint address delta
    compact_shape = 0x02,  // varint length, then a shape: defines the next shape number
    compact_sync = 0x03,   // the registers, after a line sent as text changed them
    compact_record = 0x04, // varint shape number, then the values
    compact_frame = 0x05,  // a frame starts: the registers, and no shapes yet
    // The columns of the records after it, up to the next columns item:
    // for the time, the addresses and the stack deltas in turn, a varint
    // length and that many bytes, the values those slots would hold inline.
    // It goes ahead of its frame's frame item, which leaves it in force.
    compact_columns_item = 0x06,
    // Version 5's columns: the same, and a fourth, of recent block indexes.
    compact_columns_item_5 = 0x07,
    // Version 6's: the same four columns, of records whose times and
    // stacks are told from the stacks before them (compact_pace).
    compact_columns_item_6 = 0x08,
    // 0x10 + n: a record of shape n, for n below 0xf0 - 0x10.
    compact_record_short = 0x10,
};
constexpr uint32_t compact_short_shapes = 0xf0 - 0x10;

// Inside a shape: the line's bytes, with each value replaced by one of these
// (a line's text never holds a byte below 0x20: quoted strings escape them).
enum compact_slot : uint8_t {
    slot_seq = 0x01,          // the sequence number: the one before + 1
    slot_time = 0x02,         // zigzag varint difference from the record before
    slot_tid = 0x03,          // varint thread id
    slot_same_tid = 0x04,     // the record before's thread id
    slot_decimal = 0x05,      // varint
    slot_predicted = 0x06,    // a decimal worked out from the line (by its key)
    slot_seq_back = 0x07,     // decimal: the sequence number minus a varint
    slot_address = 0x08,      // hexadecimal: an address delta from the last address
    slot_header_of_ptr = 0x09,// hexadecimal: the record's ptr= minus 80
    slot_placed = 0x0a,       // hexadecimal: the placed block's header + 80
    slot_same_ptr = 0x0b,     // hexadecimal: the record's ptr=
    slot_string = 0x0c,       // varint length, then the bytes of a quoted value
    slot_stack_delta = 0x0d,  // decimal: zigzag varint difference from the last st=
    slot_frames = 0x0e,       // at=: varint count, then zigzag frame deltas
    slot_recent = 0x0f,       // hexadecimal: a recent block's, by varint index
    slot_cut = 0x10,          // hexadecimal: a split's result, from the block split
};

// The most shapes a history may define; records of other shapes go out as
// text. A g++ compile uses some thirty.
constexpr uint32_t compact_shape_capacity = 1024;
constexpr size_t compact_shape_bytes = 255;
// The time, address, stack-delta and recent-block columns, and what each
// may hold. Version 4 has the first three.
constexpr uint32_t compact_columns = 4;
constexpr uint32_t compact_columns_4 = 3;
constexpr size_t compact_column_capacity = 256 * 1024;

// What the writer and the reader both hold, item by item. The reader keeps
// the same registers (see the format document), so these are the whole
// state a sync item carries.
struct compact_registers {
    uint64_t seq;       // the last record's sequence number
    uint64_t time;      // its time
    uint64_t tid;       // its thread
    uint64_t address;   // the last address value written (not predicted ones)
    uint64_t next_id;   // one past the last id= seen
    uint64_t stack;     // the last st=
    uint64_t node;      // the last stack node's id
    uint64_t node_address;
};

// The range coder of a frame's time column (version 6): the low end of the
// range, its width, and the byte held back, with the 0xff bytes after it,
// until a carry can no longer reach them.
struct compact_range_encoder {
    uint64_t low;
    uint32_t range;
    uint8_t held;
    uint64_t held_count; // the held byte and the 0xff bytes after it
};

struct compact_shape_entry {
    uint16_t length;
    uint8_t bytes[compact_shape_bytes];
};

struct compact_writer {
    compact_registers registers;
    bool need_sync;   // a sync item goes before the next shaped item
    bool frame_start; // the next item starts a frame
    uint32_t shape_count;
    compact_shape_entry *shapes;   // mapped: compact_shape_capacity entries
    uint16_t *shape_index;         // mapped: twice as many slots, 0 free, else n + 1
    uint8_t *scratch;              // mapped: a record's values while its shape is found
    bool in_columns;               // a frame after the first: its values go to the columns
    uint8_t *column[compact_columns]; // mapped: compact_column_capacity bytes each
    size_t column_length[compact_columns];
    compact_recent recent;            // the frame's recent blocks
    compact_pace pace;                // what the frame's stacks tell of the next record
    compact_time_model time_model;    // the frame's time coder's probabilities
    compact_range_encoder time_coder;
    uint8_t version;                  // 6, or 5 to write the form before (6 from compact_reset)
};

// The longest line compact_encode turns into a record or a stack item;
// longer ones go out as text.
constexpr size_t compact_line_limit = 16384;

// Maps the shape table; false when the kernel refuses.
ALLOCATOR_INTERNAL bool compact_open(compact_writer *writer);

// Starts a new history of version 6: no shapes, every register zero.
ALLOCATOR_INTERNAL void compact_reset(compact_writer *writer);

// The next item starts a frame that a reader may decode on its own: a frame
// item (the registers) goes before it, and the shapes start anew.
ALLOCATOR_INTERNAL void compact_mark_frame(compact_writer *writer);

// The most bytes compact_encode writes for a line of `length` bytes.
constexpr size_t compact_bound(size_t length) { return 2 * length + 400; }

// Encodes one line (without its newline) into `out`, which must hold
// compact_bound(length) bytes; returns the bytes written.
ALLOCATOR_INTERNAL size_t compact_encode(compact_writer *writer, const char *line,
                                         size_t length, uint8_t *out);

// Encodes a record from its values into `out`, which must hold
// compact_bound of its line's length: the very items compact_encode gives
// for the line history_put_record makes of it. False when only the line's
// encoding can give them (a number out of turn, frames inline, a shape too
// long, the shape table full): then *written bytes went out first (the
// frame or sync item due), nothing else changed, and the line follows
// through compact_encode.
ALLOCATOR_INTERNAL bool compact_encode_record(compact_writer *writer,
                                              const history_record *record, uint8_t *out,
                                              size_t *written);

// The same for the stack node `id` (its line: stack <id> <parent> <address>).
ALLOCATOR_INTERNAL bool compact_encode_stack_node(compact_writer *writer, uint32_t id,
                                                  uint32_t parent, uint64_t address,
                                                  uint8_t *out, size_t *written);

// The fewest bytes free in any column: a record of `length` bytes needs
// compact_bound(length) in each.
ALLOCATOR_INTERNAL size_t compact_column_room(const compact_writer *writer);

// The most bytes compact_take_columns writes now.
ALLOCATOR_INTERNAL size_t compact_columns_bytes(const compact_writer *writer);

// The columns of the records encoded since the last call, as the item that
// goes ahead of them (none, 0 bytes, in the first frame); empties them.
ALLOCATOR_INTERNAL size_t compact_take_columns(compact_writer *writer, uint8_t *out);

#endif
