#include "recording/compact.h"

#include <string.h>
#include <sys/mman.h>

#include "recording/compact_rules.h"
#include "report/line_format.h"

// Must be a power of two, since the probe in find_shape wraps with a mask. With 2 x 1024 = 2048
// slots for at most 1024 shapes, half stay free, so a probe is sure to meet a free slot and end.
static const uint32_t index_slots = 2 * compact_shape_capacity;
static const size_t scratch_bytes = compact_bound(compact_line_limit);

bool compact_open(compact_writer *writer) {
    if (!writer->shapes) {
        size_t bytes = sizeof(compact_shape_entry) * compact_shape_capacity +
                       sizeof(uint16_t) * index_slots + scratch_bytes +
                       compact_columns * compact_column_capacity;
        void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (memory == MAP_FAILED)
            return false;
        writer->shapes = static_cast<compact_shape_entry *>(memory);
        writer->shape_index = reinterpret_cast<uint16_t *>(writer->shapes + compact_shape_capacity);
        writer->scratch = reinterpret_cast<uint8_t *>(writer->shape_index + index_slots);
        for (uint32_t k = 0; k < compact_columns; ++k)
            writer->column[k] = writer->scratch + scratch_bytes + k * compact_column_capacity;
    }
    compact_reset(writer);
    return true;
}

// Clearing the index is enough: the old entries can no longer be reached and are overwritten as
// numbers are handed out again from 0.
static void forget_shapes(compact_writer *writer) {
    writer->shape_count = 0;
    memset(writer->shape_index, 0, sizeof(uint16_t) * index_slots);
}

// A frame after the first starts its pairs, probabilities and coder anew
// (the first frame has no coded column: a process of a few records does
// without them).
static void start_time_column(compact_writer *writer) {
    compact_pace_clear(&writer->pace);
    compact_time_model_clear(&writer->time_model);
    writer->time_coder = compact_range_encoder{0, 0xffffffffu, 0, 1};
}

void compact_reset(compact_writer *writer) {
    memset(&writer->registers, 0, sizeof writer->registers);
    writer->need_sync = false;
    writer->frame_start = false;
    writer->in_columns = false;
    for (uint32_t k = 0; k < compact_columns; ++k)
        writer->column_length[k] = 0;
    forget_shapes(writer);
    compact_recent_clear(&writer->recent);
    writer->version = 6;
}

// Writes nothing itself. The frame item goes out with the next line encoded, so two marks in a row
// start one frame.
void compact_mark_frame(compact_writer *writer) { writer->frame_start = true; }

namespace {

struct token {
    const char *text;
    size_t length;
};

// A line's fields, parted by spaces outside quotes.
const size_t max_tokens = 96;

// The tokens point into the line, which must outlive them. Two spaces in a row give an empty token
// between them, which keeps the second space. A line of more than 96 tokens gives 0, and so goes
// out as text.
size_t split_tokens(const char *line, size_t length, token *tokens) {
    size_t count = 0, i = 0;
    while (i < length) {
        if (count == max_tokens)
            return 0;
        size_t start = i;
        bool quoted = false;
        while (i < length && (quoted || line[i] != ' ')) {
            if (line[i] == '"')
                quoted = !quoted;
            ++i;
        }
        tokens[count++] = token{line + start, i - start};
        ++i;
    }
    return count;
}

// The key of a field: the bytes before its '=', none for a bare word.
size_t key_length(const token &t) {
    // A quote before the '=' means that the '=' belongs to quoted text, so the token counts as a
    // bare word.
    const char *equals = static_cast<const char *>(memchr(t.text, '=', t.length));
    const char *quote = static_cast<const char *>(memchr(t.text, '"', t.length));
    if (!equals || (quote && quote < equals))
        return 0;
    return static_cast<size_t>(equals - t.text);
}

// "B:L" with a canonical address and a canonical decimal.
bool region_value(const char *text, size_t length, uint64_t *base, uint64_t *bytes,
                  size_t *colon) {
    const char *c = static_cast<const char *>(memchr(text, ':', length));
    if (!c)
        return false;
    *colon = static_cast<size_t>(c - text);
    // For "0x1000:64" the colon is at 6, the base is 0x1000 and the remaining 9 - 6 - 1 = 2 bytes
    // are the decimal 64.
    return compact_hex(text, *colon, base) &&
           compact_decimal(c + 1, length - *colon - 1, bytes);
}

// Most of what a record copies is a few bytes (a key, a record's values),
// fewer than a call to memcpy costs.
// Up to 16 bytes as two moves that may overlap.
inline void copy_bytes(void *to, const void *from, size_t n) {
    uint8_t *t = static_cast<uint8_t *>(to);
    const uint8_t *f = static_cast<const uint8_t *>(from);
    if (n > 16) {
        memcpy(t, f, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        __builtin_memcpy(&head, f, 8);
        __builtin_memcpy(&tail, f + n - 8, 8);
        __builtin_memcpy(t, &head, 8);
        __builtin_memcpy(t + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        __builtin_memcpy(&head, f, 4);
        __builtin_memcpy(&tail, f + n - 4, 4);
        __builtin_memcpy(t, &head, 4);
        __builtin_memcpy(t + n - 4, &tail, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            t[i] = f[i];
    }
}

struct output {
    uint8_t *bytes;
    size_t length;
    void byte(uint8_t b) { bytes[length++] = b; }
    void varint(uint64_t v) { length += compact_put_varint(bytes + length, v); }
    void raw(const void *p, size_t n) {
        copy_bytes(bytes + length, p, n);
        length += n;
    }
};

// Where a record's values go: the time, addresses, stack deltas and recent
// block indexes to the frame's columns when it has them, else all inline
// with the rest.
struct value_streams {
    output *rest, *time, *address, *stack, *recent;
};

// The record's blocks as its values name them (see compact_recent).
struct record_blocks {
    const compact_recent *table;
    compact_fresh_blocks fresh;
    bool deferred; // the result is worked out from a later field: its block is noted last
};

struct shape_builder {
    uint8_t bytes[compact_shape_bytes];
    size_t length;
    bool overflow;
    void add(const void *p, size_t n) {
        if (n > compact_shape_bytes - length) {
            overflow = true;
            return;
        }
        copy_bytes(bytes + length, p, n);
        length += n;
    }
    void slot(uint8_t s) {
        if (length == compact_shape_bytes) {
            overflow = true;
            return;
        }
        bytes[length++] = s;
    }
};

// Eight bytes at a time: the recorder hashes every record's shape.
uint32_t shape_hash(const uint8_t *bytes, size_t length) {
    uint64_t h = length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        __builtin_memcpy(&word, bytes + i, 8);
        h = (h ^ word) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    for (size_t k = 0; i + k < length; ++k)
        tail |= static_cast<uint64_t>(bytes[i + k]) << (8 * k);
    h = (h ^ tail) * 0x9e3779b97f4a7c15ull;
    return static_cast<uint32_t>(h >> 32);
}

// The shape's number, adding it when new (*added); false when the table is full.
bool find_shape(compact_writer *writer, const shape_builder &shape, uint32_t *number,
                bool *added) {
    uint32_t slot = shape_hash(shape.bytes, shape.length) & (index_slots - 1);
    for (;;) {
        // The index holds number + 1, so that 0 can mean a free slot: shape 0 is stored as 1.
        // Single shapes are not removed, so a free slot ends the search and is also where a new
        // shape belongs.
        uint16_t entry = writer->shape_index[slot];
        if (entry == 0)
            break;
        const compact_shape_entry &known = writer->shapes[entry - 1];
        if (known.length == shape.length && memcmp(known.bytes, shape.bytes, shape.length) == 0) {
            *number = entry - 1u;
            *added = false;
            return true;
        }
        slot = (slot + 1) & (index_slots - 1);
    }
    if (writer->shape_count == compact_shape_capacity)
        return false;
    compact_shape_entry &fresh = writer->shapes[writer->shape_count];
    fresh.length = static_cast<uint16_t>(shape.length);
    memcpy(fresh.bytes, shape.bytes, shape.length);
    writer->shape_index[slot] = static_cast<uint16_t>(++writer->shape_count);
    *number = writer->shape_count - 1;
    *added = true;
    return true;
}

// Writes the registers as they stand before the coming line. Since it also clears need_sync, a
// frame item takes the place of a sync that was still due.
void put_sync(compact_writer *writer, output *out, uint8_t tag) {
    const compact_registers &r = writer->registers;
    out->byte(tag);
    out->varint(r.seq);
    out->varint(r.time);
    out->varint(r.tid);
    out->varint(r.address);
    out->varint(r.next_id);
    out->varint(r.stack);
    out->varint(r.node);
    out->varint(r.node_address);
    writer->need_sync = false;
}

void put_text(output *out, const char *line, size_t length) {
    out->byte(compact_text);
    out->varint(length);
    out->raw(line, length);
}

// The stack node item, when the node follows the last one: false, and
// nothing changed, otherwise.
bool encode_stack_node(compact_writer *writer, uint64_t id, uint64_t parent, uint64_t address,
                       output *out) {
    compact_registers &r = writer->registers;
    if (id != r.node + 1 || parent >= id)
        return false;
    out->byte(compact_stack);
    out->varint(id - parent);
    out->varint(compact_zigzag(static_cast<int64_t>(address - r.node_address)));
    r.node = id;
    r.node_address = address;
    return true;
}

// A stack line; a node out of turn goes out as text, its registers in a
// sync item after it.
bool encode_stack(compact_writer *writer, const token *tokens, size_t count, output *out) {
    uint64_t id, parent, address;
    if (count != 4 || !compact_decimal(tokens[1].text, tokens[1].length, &id) ||
        !compact_decimal(tokens[2].text, tokens[2].length, &parent) ||
        !compact_hex(tokens[3].text, tokens[3].length, &address))
        return false;
    if (encode_stack_node(writer, id, parent, address, out))
        return true;
    writer->registers.node = id;
    writer->registers.node_address = address;
    writer->need_sync = true;
    return false;
}

// A field's value as the per-value step takes it, read from a line's text
// or given by a record's field.
enum value_kind : uint8_t {
    value_literal,   // bytes that go into the shape as they are
    value_decimal,   // number
    value_address,   // number
    value_region,    // number:length
    value_quoted,    // the bytes between the quotes, escaped as the line has them
    value_unescaped, // the bytes a quoted value holds, to be escaped
};

struct field_value {
    value_kind kind;
    uint64_t number;
    uint64_t length;
    const char *bytes;
};

// A value of a line, by what its text reads as.
field_value read_value(const char *text, size_t length) {
    field_value v{value_literal, 0, length, text};
    size_t colon;
    if (length >= 3 && text[0] == '"' && text[length - 1] == '"')
        v = field_value{value_quoted, 0, length - 2, text + 1};
    else if (compact_hex(text, length, &v.number))
        v.kind = value_address;
    else if (compact_decimal(text, length, &v.number))
        v.kind = value_decimal;
    else if (region_value(text, length, &v.number, &v.length, &colon))
        v.kind = value_region;
    return v;
}

// A quoted value's bytes as the line escapes them, after their length.
void put_escaped(output *values, const char *bytes, size_t length) {
    static const char hex[] = "0123456789abcdef";
    size_t escaped = length;
    for (size_t i = 0; i < length; ++i)
        if (quoted_as_escape(static_cast<unsigned char>(bytes[i])))
            escaped += 3;
    values->varint(escaped);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (quoted_as_escape(c)) {
            values->byte('\\');
            values->byte('x');
            values->byte(static_cast<uint8_t>(hex[c >> 4]));
            values->byte(static_cast<uint8_t>(hex[c & 15]));
        } else {
            values->byte(c);
        }
    }
}

// Notes the block an address names, if it names one.
void note_block(record_blocks *blocks, compact_key key, uint64_t address) {
    uint64_t block;
    if (compact_block_of(key, address, &block))
        compact_fresh_add(*blocks->table, &blocks->fresh, block);
}

// An address nothing predicts: a recent block's index when it names one,
// else its difference from the last address.
void encode_unpredicted_address(compact_registers *r, record_blocks *blocks, compact_key key,
                                uint64_t address, shape_builder *shape,
                                const value_streams &streams) {
    uint64_t block;
    uint32_t index;
    if (compact_block_of(key, address, &block) &&
        compact_recent_find(*blocks->table, blocks->fresh, block, &index)) {
        shape->slot(slot_recent);
        streams.recent->varint(index);
    } else {
        shape->slot(slot_address);
        output *addresses = streams.address;
        addresses->length +=
            compact_put_address(addresses->bytes + addresses->length, address, r->address);
        r->address = address;
    }
    note_block(blocks, key, address);
}

void encode_address(compact_registers *r, compact_record_facts *facts, record_blocks *blocks,
                    compact_key key, uint64_t number, shape_builder *shape,
                    const value_streams &streams) {
    bool result = key == compact_key_result;
    uint64_t cut;
    if (result && facts->has_ptr && number == facts->ptr) {
        shape->slot(slot_same_ptr);
        note_block(blocks, key, number);
    } else if (result && facts->has_placed && number == facts->placed + compact_header_bytes) {
        shape->slot(slot_placed);
        blocks->deferred = true;
    } else if (result && compact_predicted_cut(*blocks->table, blocks->fresh, *facts, &cut) &&
               cut == number) {
        shape->slot(slot_cut);
        blocks->deferred = true;
    } else if (key == compact_key_header && facts->has_ptr &&
               number == facts->ptr - compact_header_bytes) {
        shape->slot(slot_header_of_ptr);
        note_block(blocks, key, number);
    } else {
        encode_unpredicted_address(r, blocks, key, number, shape, streams);
    }
    if (result) {
        facts->has_result = true;
        facts->result = number;
    }
    compact_note(facts, key, number);
}

void encode_decimal(compact_registers *r, compact_record_facts *facts, compact_key key,
                    uint64_t number, uint64_t seq, shape_builder *shape,
                    const value_streams &streams) {
    uint64_t real;
    if (key == compact_key_real && compact_predicted_real(*facts, &real) && real == number) {
        shape->slot(slot_predicted);
    } else if (key == compact_key_usage && facts->has_real && facts->real == number) {
        shape->slot(slot_predicted);
    } else if (key == compact_key_id && number == r->next_id) {
        shape->slot(slot_predicted);
    } else if (key == compact_key_st && number == r->node) {
        shape->slot(slot_predicted);
    } else if (key == compact_key_st) {
        shape->slot(slot_stack_delta);
        streams.stack->varint(compact_zigzag(static_cast<int64_t>(number - r->stack)));
    } else if (key == compact_key_searched && number <= seq) {
        shape->slot(slot_seq_back);
        streams.rest->varint(seq - number);
    } else {
        shape->slot(slot_decimal);
        streams.rest->varint(number);
    }
    if (key == compact_key_id)
        r->next_id = number + 1;
    if (key == compact_key_st) {
        r->stack = number;
        facts->has_stack = true;
        facts->stack = number;
    }
    compact_note(facts, key, number);
}

void encode_region(compact_registers *r, record_blocks *blocks, compact_key key, uint64_t base,
                   uint64_t bytes, shape_builder *shape, const value_streams &streams) {
    encode_unpredicted_address(r, blocks, key, base, shape, streams);
    shape->add(":", 1);
    shape->slot(slot_decimal);
    streams.rest->varint(bytes);
}

// The value of one field into the shape and the values, by its key's class
// (compact_key_result for the field after "->"): the one step both a line's
// fields and a record's go through.
void encode_value(compact_registers *r, compact_record_facts *facts, record_blocks *blocks,
                  compact_key key, const field_value &v, uint64_t seq, shape_builder *shape,
                  const value_streams &streams) {
    switch (v.kind) {
    case value_quoted:
    case value_unescaped:
        shape->add("\"", 1);
        shape->slot(slot_string);
        shape->add("\"", 1);
        if (v.kind == value_unescaped) {
            put_escaped(streams.rest, v.bytes, v.length);
        } else {
            streams.rest->varint(v.length);
            streams.rest->raw(v.bytes, v.length);
        }
        break;
    case value_address:
        encode_address(r, facts, blocks, key, v.number, shape, streams);
        break;
    case value_decimal:
        encode_decimal(r, facts, key, v.number, seq, shape, streams);
        break;
    case value_region:
        encode_region(r, blocks, key, v.number, v.length, shape, streams);
        break;
    case value_literal:
        shape->add(v.bytes, v.length);
        break;
    }
}

// at=: every frame a canonical address, parted by commas.
bool encode_frames(const char *value, size_t length, shape_builder *shape, output *values) {
    uint64_t frame = 0;
    size_t count = 0, start = 0;
    // This first pass only checks and counts. Nothing is written until the whole list is known to
    // fit, so that on false the caller can still encode the value another way. Running to i ==
    // length lets the end of the value close the last frame.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && value[i] != ',')
            continue;
        if (!compact_hex(value + start, i - start, &frame))
            return false;
        ++count;
        start = i + 1;
    }
    shape->slot(slot_frames);
    values->varint(count);
    // Starting from 0 sends the first frame whole: "0x1000,0x1010" writes the count 2, then the
    // zigzag forms of 0x1000 and 0x10.
    uint64_t last = 0;
    start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && value[i] != ',')
            continue;
        compact_hex(value + start, i - start, &frame);
        values->varint(compact_zigzag(static_cast<int64_t>(frame - last)));
        last = frame;
        start = i + 1;
    }
    return true;
}

// The last take=, map= or lead= address of the line, and its split=: what
// the results of slots placed and cut are worked out from.
void find_placement(const token *tokens, size_t count, compact_record_facts *facts) {
    for (size_t i = 4; i < count; ++i) {
        size_t k = key_length(tokens[i]);
        compact_key key = k ? compact_classify(tokens[i].text, k) : compact_key_other;
        uint64_t split;
        if (key == compact_key_split &&
            compact_hex(tokens[i].text + k + 1, tokens[i].length - k - 1, &split)) {
            facts->has_split = true;
            facts->split = split;
        }
        if (key != compact_key_placing)
            continue;
        const char *value = tokens[i].text + k + 1;
        size_t length = tokens[i].length - k - 1;
        uint64_t address, bytes;
        size_t colon;
        if (compact_hex(value, length, &address) ||
            region_value(value, length, &address, &bytes, &colon)) {
            facts->has_placed = true;
            facts->placed = address;
        }
    }
}

// Once a record's fields are read: the block of a result worked out from a
// later field is noted last, as a reader learns it, and the result's block
// takes the record's usage.
void finish_blocks(record_blocks *blocks, const compact_record_facts &facts) {
    if (blocks->deferred)
        compact_fresh_add(*blocks->table, &blocks->fresh, facts.result - compact_header_bytes);
    compact_fresh_finish(&blocks->fresh, facts);
}

// The fields after the record's thread: the call word as it is, then each
// field's value into the shape and the values.
void encode_fields(const token *tokens, size_t count, uint64_t seq, compact_registers *r,
                   compact_record_facts *facts, record_blocks *blocks, shape_builder *shape,
                   const value_streams &streams) {
    facts->aligned = compact_aligned_call(tokens[3].text, tokens[3].length);
    find_placement(tokens, count, facts);
    bool after_arrow = false;
    for (size_t i = 3; i < count; ++i) {
        const token &t = tokens[i];
        shape->add(" ", 1);
        if (after_arrow) {
            after_arrow = false;
            encode_value(r, facts, blocks, compact_key_result, read_value(t.text, t.length), seq,
                         shape, streams);
            continue;
        }
        size_t k = key_length(t);
        if (t.length == 2 && memcmp(t.text, "->", 2) == 0)
            after_arrow = true;
        if (i == 3 || !k) {
            shape->add(t.text, t.length);
            continue;
        }
        shape->add(t.text, k + 1);
        const char *value = t.text + k + 1;
        size_t length = t.length - k - 1;
        if (compact_key_is(t.text, k, "at") && encode_frames(value, length, shape, streams.rest))
            continue;
        encode_value(r, facts, blocks, compact_classify(t.text, k), read_value(value, length),
                     seq, shape, streams);
    }
    finish_blocks(blocks, *facts);
}

// The record item: its shape first when the frame has not had it, then the
// shape's number and the values. False when the shape table is full.
bool put_record(compact_writer *writer, const shape_builder &shape, const output &values,
                output *out) {
    uint32_t number;
    bool added;
    if (!find_shape(writer, shape, &number, &added))
        return false;
    if (added) {
        out->byte(compact_shape);
        out->varint(shape.length);
        out->raw(shape.bytes, shape.length);
    }
    if (number < compact_short_shapes) {
        out->byte(static_cast<uint8_t>(compact_record_short + number));
    } else {
        out->byte(compact_record);
        out->varint(number);
    }
    out->raw(values.bytes, values.length);
    return true;
}

// Whether the records' times go to the time coder: in version 6's frames
// after the first. The first frame's go out as version 5's do, in the
// record's own values: its records may go out one at a time.
bool time_coded(const compact_writer *writer) {
    return writer->version == 6 && writer->in_columns;
}

// A record under way: its registers, values, blocks and the ends of the
// columns its values go to, kept only if the record is.
struct record_encoding {
    compact_registers r;
    compact_record_facts facts;
    int64_t delta; // the time's difference from the record before's
    output values;
    output column[compact_columns];
    value_streams streams;
    record_blocks blocks;
    shape_builder shape;
};

// The record's first three slots: its number, time and thread.
void begin_record(compact_writer *writer, record_encoding *e, uint64_t seq, uint64_t time,
                  uint64_t tid) {
    e->r = writer->registers;
    bool same_tid = tid == e->r.tid;
    e->r.seq = seq;
    e->r.time = time;
    e->r.tid = tid;
    e->values = output{writer->scratch, 0};
    for (uint32_t k = 0; k < compact_columns; ++k)
        e->column[k] = output{writer->column[k] + writer->column_length[k], 0};
    e->streams = value_streams{&e->values, &e->values, &e->values, &e->values, &e->values};
    if (writer->in_columns)
        e->streams = value_streams{&e->values, &e->column[0], &e->column[1], &e->column[2],
                                   &e->column[3]};
    e->blocks.table = &writer->recent;
    e->blocks.fresh.count = 0;
    e->blocks.deferred = false;
    e->shape.length = 0;
    e->shape.overflow = false;
    e->shape.slot(slot_seq);
    e->shape.add(" ", 1);
    e->shape.slot(slot_time);
    e->delta = static_cast<int64_t>(time - writer->registers.time);
    e->facts = compact_record_facts{};
    if (!time_coded(writer))
        e->streams.time->varint(compact_zigzag(e->delta));
    e->shape.add(" ", 1);
    e->shape.slot(same_tid ? slot_same_tid : slot_tid);
    if (!same_tid)
        e->values.varint(tid);
}

// The range coder's bytes go to the end of the time column. A byte is held
// back while a carry from the bytes after it could still change it.
void shift_low(compact_writer *writer) {
    compact_range_encoder &c = writer->time_coder;
    if (static_cast<uint32_t>(c.low) < 0xff000000u || (c.low >> 32) != 0) {
        uint8_t carry = static_cast<uint8_t>(c.low >> 32);
        uint8_t byte = c.held;
        uint8_t *column = writer->column[0];
        do {
            column[writer->column_length[0]++] = static_cast<uint8_t>(byte + carry);
            byte = 0xff;
        } while (--c.held_count != 0);
        c.held = static_cast<uint8_t>(c.low >> 24);
    }
    ++c.held_count;
    c.low = (c.low & 0x00ffffffu) << 8;
}

void code_bit(compact_writer *writer, compact_probability *p, uint32_t bit) {
    compact_range_encoder &c = writer->time_coder;
    uint32_t bound = (c.range >> compact_probability_bits) * p->zero;
    if (bit) {
        c.low += bound;
        c.range -= bound;
    } else {
        c.range = bound;
    }
    compact_probability_learn(p, bit);
    while (c.range < (1u << 24)) {
        c.range <<= 8;
        shift_low(writer);
    }
}

// Bits at even odds, the highest first.
void code_even_bits(compact_writer *writer, uint64_t bits, uint32_t count) {
    compact_range_encoder &c = writer->time_coder;
    while (count-- > 0) {
        c.range >>= 1;
        if ((bits >> count) & 1)
            c.low += c.range;
        while (c.range < (1u << 24)) {
            c.range <<= 8;
            shift_low(writer);
        }
    }
}

void code_miss(compact_writer *writer, uint32_t context, uint64_t miss) {
    uint32_t extra_bits;
    uint32_t token = compact_miss_token(miss, &extra_bits);
    compact_probability *tree = writer->time_model.node[context];
    uint32_t value = token + 1, length = 32 - static_cast<uint32_t>(__builtin_clz(value));
    for (uint32_t passed = 1; passed < compact_token_lengths; ++passed) {
        code_bit(writer, &tree[passed - 1], length > passed);
        if (length == passed)
            break;
    }
    uint32_t prefix = 1;
    for (uint32_t i = length - 1; i-- > 0;) {
        uint32_t bit = (value >> i) & 1;
        code_bit(writer, &tree[compact_token_node(length, prefix)], bit);
        prefix = prefix * 2 + bit;
    }
    code_even_bits(writer, miss, extra_bits);
}

// Version 6 codes a frame's times once the record has said its stack: its
// difference less the one guessed from the stacks.
void put_time(compact_writer *writer, const record_encoding &e) {
    uint64_t stack = e.facts.has_stack ? e.facts.stack : 0;
    compact_time_guess guess = compact_guess_time(writer->pace, stack);
    uint64_t miss =
        compact_zigzag(static_cast<int64_t>(static_cast<uint64_t>(e.delta) - guess.delta));
    code_miss(writer, guess.context, miss);
    compact_pace_commit(&writer->pace, stack, e.delta, miss);
}

// The record item out, its blocks, columns and registers kept; false, and
// nothing kept, when its shape is too long or the table full.
bool end_record(compact_writer *writer, const record_encoding &e, output *out) {
    if (e.shape.overflow || !put_record(writer, e.shape, e.values, out))
        return false;
    if (time_coded(writer))
        put_time(writer, e);
    compact_recent_commit(&writer->recent, e.blocks.fresh);
    if (writer->in_columns)
        for (uint32_t k = 0; k < compact_columns; ++k)
            writer->column_length[k] += e.column[k].length;
    writer->registers = e.r;
    return true;
}

// A record whose number does not follow the last one's goes out as text,
// and a sync item ahead of the next line carries its registers.
bool encode_record(compact_writer *writer, const token *tokens, size_t count, output *out) {
    uint64_t seq, time, tid;
    if (count < 4 || !compact_decimal(tokens[0].text, tokens[0].length, &seq) ||
        !compact_decimal(tokens[1].text, tokens[1].length, &time) ||
        !compact_decimal(tokens[2].text, tokens[2].length, &tid))
        return false;
    if (seq != writer->registers.seq + 1) {
        writer->registers.seq = seq;
        writer->registers.time = time;
        writer->registers.tid = tid;
        writer->need_sync = true;
        return false;
    }
    record_encoding e;
    begin_record(writer, &e, seq, time, tid);
    encode_fields(tokens, count, seq, &e.r, &e.facts, &e.blocks, &e.shape, e.streams);
    return end_record(writer, e, out);
}

// A line fit to encode: a record or stack line of printable bytes (a shape
// marks its values with the bytes below 0x20).
bool encodable(const char *line, size_t length) {
    // The length limit also protects the scratch buffer, which is sized for a line of
    // compact_line_limit bytes.
    if (length == 0 || length > compact_line_limit)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20)
            return false;
    return true;
}

// A frame starts with the registers and defines the shapes it uses, so
// that a reader may decode it on its own; a line sent as text that changed
// the registers is followed by them.
void begin_item(compact_writer *writer, output *o) {
    if (writer->frame_start) {
        writer->frame_start = false;
        forget_shapes(writer);
        compact_recent_clear(&writer->recent);
        start_time_column(writer);
        writer->in_columns = true;
        put_sync(writer, o, compact_frame);
    }
    if (writer->need_sync)
        put_sync(writer, o, compact_sync);
}

// A record's field, as encode_fields takes the same field of its line.
void encode_field(record_encoding *e, compact_record_facts *facts, const history_field &field,
                  uint64_t seq) {
    e->shape.add(field.key, field.key_length);
    field_value v{value_literal, field.value, field.length, field.text};
    switch (field.kind) {
    case history_word:
        return;
    case history_decimal:
        v.kind = value_decimal;
        break;
    case history_address:
        v.kind = value_address;
        break;
    case history_region:
        v.kind = value_region;
        break;
    case history_quoted:
        // The line's empty quotes are not a string but two bytes of its shape.
        v = field.length ? field_value{value_unescaped, 0, field.length, field.text}
                         : field_value{value_literal, 0, 2, "\"\""};
        break;
    }
    // The key without its space and '='; the result's has neither.
    compact_key key = field.key_length ? compact_classify(field.key + 1, field.key_length - 2u)
                                       : compact_key_result;
    encode_value(&e->r, facts, &e->blocks, key, v, seq, &e->shape, e->streams);
}

// What the line's find_placement would note: the last placing effect, and
// the split.
void note_placement(const history_record &record, compact_record_facts *facts) {
    for (int i = 0; i < record.effect_count; ++i) {
        const history_field &f = record.effects[i];
        if ((f.kind != history_address && f.kind != history_region) || f.key_length <= 2)
            continue;
        compact_key key = compact_classify(f.key + 1, f.key_length - 2u);
        if (key == compact_key_split && f.kind == history_address) {
            facts->has_split = true;
            facts->split = f.value;
        } else if (key == compact_key_placing) {
            facts->has_placed = true;
            facts->placed = f.value;
        }
    }
}

// The record from its values, as encode_record takes its line.
bool encode_record_values(compact_writer *writer, const history_record &record, output *out) {
    if (record.seq != writer->registers.seq + 1 || (!record.stack_node && record.frame_count))
        return false;
    record_encoding e;
    begin_record(writer, &e, record.seq, record.time, record.tid);
    size_t call_length = strlen(record.call);
    e.shape.add(" ", 1);
    e.shape.add(record.call, call_length);
    compact_record_facts *facts = &e.facts;
    facts->aligned = compact_aligned_call(record.call, call_length);
    note_placement(record, facts);
    for (int i = 0; i < record.argument_count; ++i)
        encode_field(&e, facts, record.arguments[i], record.seq);
    e.shape.add(" -> ", 4);
    encode_field(&e, facts, record.result, record.seq);
    for (int i = 0; i < record.effect_count; ++i)
        encode_field(&e, facts, record.effects[i], record.seq);
    if (record.stack_node) {
        e.shape.add(" st=", 4);
        encode_decimal(&e.r, facts, compact_key_st, record.stack_node, record.seq, &e.shape,
                       e.streams);
    }
    finish_blocks(&e.blocks, *facts);
    return end_record(writer, e, out);
}

} // namespace

size_t compact_encode(compact_writer *writer, const char *line, size_t length, uint8_t *out) {
    output o{out, 0};
    begin_item(writer, &o);
    size_t start = o.length;
    token tokens[max_tokens];
    size_t count = encodable(line, length) ? split_tokens(line, length, tokens) : 0;
    bool encoded = false;
    if (count && line[0] >= '1' && line[0] <= '9')
        encoded = encode_record(writer, tokens, count, &o);
    else if (count && length > 6 && memcmp(line, "stack ", 6) == 0)
        encoded = encode_stack(writer, tokens, count, &o);
    if (!encoded) {
        o.length = start;
        put_text(&o, line, length);
    }
    return o.length;
}

bool compact_encode_record(compact_writer *writer, const history_record *record, uint8_t *out,
                           size_t *written) {
    output o{out, 0};
    begin_item(writer, &o);
    size_t start = o.length;
    bool encoded = encode_record_values(writer, *record, &o);
    *written = encoded ? o.length : start;
    return encoded;
}

bool compact_encode_stack_node(compact_writer *writer, uint32_t id, uint32_t parent,
                               uint64_t address, uint8_t *out, size_t *written) {
    output o{out, 0};
    begin_item(writer, &o);
    size_t start = o.length;
    bool encoded = encode_stack_node(writer, id, parent, address, &o);
    *written = encoded ? o.length : start;
    return encoded;
}

// The time coder's held bytes and the five its end writes count as the
// time column's.
static size_t column_used(const compact_writer *writer, uint32_t k) {
    return writer->column_length[k] + (k == 0 ? writer->time_coder.held_count + 5 : 0);
}

size_t compact_column_room(const compact_writer *writer) {
    size_t room = compact_column_capacity;
    for (uint32_t k = 0; k < compact_columns; ++k)
        if (compact_column_capacity - column_used(writer, k) < room)
            room = compact_column_capacity - column_used(writer, k);
    return room;
}

size_t compact_columns_bytes(const compact_writer *writer) {
    if (!writer->in_columns)
        return 0;
    size_t bytes = 1 + compact_columns * 10;
    for (uint32_t k = 0; k < compact_columns; ++k)
        bytes += column_used(writer, k);
    return bytes;
}

size_t compact_take_columns(compact_writer *writer, uint8_t *out) {
    if (!writer->in_columns)
        return 0;
    output o{out, 0};
    if (writer->version == 6) {
        for (int i = 0; i < 5; ++i)
            shift_low(writer);
        writer->time_coder = compact_range_encoder{0, 0xffffffffu, 0, 1};
    }
    o.byte(writer->version == 5 ? compact_columns_item_5 : compact_columns_item_6);
    for (uint32_t k = 0; k < compact_columns; ++k) {
        o.varint(writer->column_length[k]);
        o.raw(writer->column[k], writer->column_length[k]);
        writer->column_length[k] = 0;
    }
    return o.length;
}
