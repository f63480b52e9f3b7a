/*
 * Turns a compact history, fed in pieces of whatever length, back into lines of text. Bytes not
 * yet used wait in carry_ and are decoded an item at a time; an item whose end has not arrived is
 * undone and tried again on the next feed. Some items write a line, while others set up what later
 * ones lean on: shapes, which are line templates with slots, columns of values, and registers
 * holding the last values so that the next can be differences. A record names a shape and fills
 * its slots from its own bytes, the columns, the registers and what it has given so far. Items
 * must therefore be decoded in order, and state that the undo does not restore may change only
 * once an item is whole.
 */
#include "compact_decode.h"

#include <algorithm>
#include <cstring>

#include "recording/compact_rules.h"
#include "text.h"

namespace map_view::history {

namespace {

// Each version's first line, by its version less 3.
constexpr std::string_view first_lines[] = {COMPACT_FIRST_LINE_3, COMPACT_FIRST_LINE_4,
                                            COMPACT_FIRST_LINE_5, COMPACT_FIRST_LINE};
// Also the length by which version_of and feed cut the start, whatever the version, hence the
// check below.
constexpr std::string_view first_line = COMPACT_FIRST_LINE;
static_assert(first_lines[0].size() == first_line.size() &&
                  first_lines[1].size() == first_line.size() &&
                  first_lines[2].size() == first_line.size(),
              "one length for every first line");

// The version a first line names, 0 for none.
int version_of(std::string_view start) {
    // A start shorter than a first line gives a shorter head, which matches none, so the answer is
    // 0 until the whole line is there.
    std::string_view head = start.substr(0, first_line.size());
    for (int k = 0; k < 4; ++k)
        if (head == first_lines[k])
            return 3 + k;
    return 0;
}
// What the decoded text starts with: the same history, as text.
constexpr std::string_view text_first_line = "allocator-history 2\n";

// The key of the field a slot at shape[at] stands in: the bytes before '='
// in its field, or "->" for the result.
std::string_view slot_key(std::string_view shape, size_t field_start, size_t at,
                          bool result) {
    // The field after "->" has no '=' to name it, so the arrow itself serves as its key.
    if (result)
        return "->";
    // For a field "size=" followed by a slot the key is "size". An '=' that is missing, or that
    // only comes after the slot, leaves the key empty.
    size_t equals = shape.find('=', field_start);
    if (equals == std::string::npos || equals >= at)
        return {};
    return shape.substr(field_start, equals - field_start);
}

} // namespace

// Reads an item's bytes; `short_` once they run out before its end.
struct compact_decoder::cursor {
    // Points into a buffer it does not own, so it must not outlive a change to carry_ or to the
    // column it reads.
    const uint8_t *at, *end;
    bool short_ = false;

    // Seven bits a byte, lowest first, with the top bit set on all but the last: ac 02 is 0x2c +
    // (2 << 7) = 300. A short read returns 0, so callers must look at short_ before they trust the
    // value.
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at == end) {
                short_ = true;
                return 0;
            }
            uint8_t b = *at++;
            value |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80))
                return value;
        }
        short_ = true; // over ten bytes is no varint: the item is never whole, read as cut
        return 0;
    }
    // An address as a step from `last`. An even first varint holds the step in units of eight
    // bytes: 4 gives 4 >> 1 = 2, which unzigzags to 1, so 8 bytes on. An odd one says that the
    // exact step in bytes follows in a second varint. The sum is unsigned, so steps back wrap as
    // they should.
    uint64_t address(uint64_t last) {
        uint64_t v = varint();
        if (v & 1)
            return last + static_cast<uint64_t>(compact_unzigzag(varint()));
        return last + (static_cast<uint64_t>(compact_unzigzag(v >> 1)) << 3);
    }
    // The length is compared with what is left, not added to `at`, since a length read from the
    // input could take the pointer past its range. On failure *out is left as it was.
    bool bytes(size_t n, std::string_view *out) {
        if (static_cast<size_t>(end - at) < n) {
            short_ = true;
            return false;
        }
        *out = std::string_view(reinterpret_cast<const char *>(at), n);
        at += n;
        return true;
    }
};

bool is_compact(std::string_view start) { return version_of(start) != 0; }

// True for a proper prefix of a first line, the empty one too: the caller cannot tell yet and
// needs more bytes. Once there are enough bytes for a first line, is_compact decides.
bool could_be_compact(std::string_view start) {
    if (start.size() >= first_line.size())
        return false;
    for (std::string_view line : first_lines)
        if (line.substr(0, start.size()) == start)
            return true;
    return false;
}

// Readies the decoder for input that begins at a frame, not at a first line: started_ is set, so
// none is looked for and no text first line is written. Version 0 stands for unknown, which
// columns_item allows for. The time model is not cleared here; a frame item does that.
void compact_decoder::resume() {
    carry_.clear();
    carry_at_ = 0;
    started_ = true;
    registers_ = compact_registers{};
    compiled_.clear();
    in_columns_ = false;
    compact_recent_clear(&recent_);
    compact_pace_clear(&pace_);
    version_ = 0;
    paced_ = false;
}

// *error must be empty on entry, as that is how a cut item is told from a bad one. Returns true
// when it merely needs more bytes.
bool compact_decoder::feed(std::string_view piece, std::string *out, std::string *error) {
    if (carry_at_ == carry_.size()) {
        carry_.clear();
        carry_at_ = 0;
    } else if (carry_at_ > (1u << 20)) {
        // Erasing moves all that is left, so used bytes are let pile up to 1 MiB before they are
        // dropped. It is done here, before a cursor points into carry_.
        carry_.erase(0, carry_at_);
        carry_at_ = 0;
    }
    carry_.append(piece);
    if (!started_) {
        // Even the first line may come in pieces; nothing is judged until there are enough bytes
        // for it.
        if (carry_.size() < first_line.size())
            return true;
        if (!is_compact(carry_)) {
            *error = "not a compact history";
            return false;
        }
        out->append(text_first_line);
        version_ = version_of(carry_);
        paced_ = false;
        carry_at_ = first_line.size();
        started_ = true;
    }
    while (carry_at_ < carry_.size()) {
        // A false with no error means that the last item is cut: its bytes stay in carry_ from
        // carry_at_ on, and the next feed decodes it again from its tag.
        if (!item(out, error))
            return error->empty();
    }
    return true;
}

bool compact_decoder::item(std::string *out, std::string *error) {
    cursor c{reinterpret_cast<const uint8_t *>(carry_.data()) + carry_at_,
             reinterpret_cast<const uint8_t *>(carry_.data()) + carry_.size()};
    // There is a byte to read, since feed calls this only while carry_at_ is before the end.
    uint8_t tag = *c.at++;
    size_t out_before = out->size();
    // The registers are the one lasting state a record changes slot by slot, so they alone need a
    // copy. Shapes, columns, recent blocks and the pace change only after their item's bytes are
    // all there.
    compact_registers saved = registers_;
    if (!item_of_kind(tag, &c, out, error))
        return false;
    if (c.short_) {
        // Not all there yet: undo and wait for more.
        out->resize(out_before);
        registers_ = saved;
        return false;
    }
    // The item counts as used only from here on.
    carry_at_ = static_cast<size_t>(c.at - reinterpret_cast<const uint8_t *>(carry_.data()));
    return true;
}

// Returns false only with *error set. Running out of bytes is no error here: it returns true with
// short_ set, and item then undoes the work.
bool compact_decoder::item_of_kind(uint8_t tag, cursor *c, std::string *out,
                                   std::string *error) {
    switch (tag) {
    case compact_text: {
        uint64_t n = c->varint();
        std::string_view bytes;
        if (!c->short_ && c->bytes(n, &bytes)) {
            out->append(bytes);
            out->push_back('\n');
        }
        // True even when the text was cut: short_ tells item so.
        return true;
    }
    case compact_stack:
        return stack_item(c, out, error);
    case compact_shape:
        return shape_item(c, error);
    case compact_columns_item:
    case compact_columns_item_5:
    case compact_columns_item_6:
        return columns_item(tag, c, error);
    case compact_sync:
    case compact_frame:
        registers_item(tag, c);
        return true;
    default:
        return record_item(tag, c, out, error);
    }
}

// A node's id is not stored, being one more than the last node's. The parent is stored as a
// distance back: after node 4, a back of 2 makes node 5 with parent 3, and a back of 5 gives
// parent 0.
bool compact_decoder::stack_item(cursor *c, std::string *out, std::string *error) {
    uint64_t back = c->varint();
    uint64_t delta = c->varint();
    if (c->short_)
        return true;
    uint64_t id = registers_.node + 1;
    // A back of 0 would make the node its own parent, and one above the id would wrap below zero.
    if (back == 0 || back > id) {
        *error = "stack node " + std::to_string(id) + " has no parent before it";
        return false;
    }
    registers_.node = id;
    // The address is a step from that of the node before, so every node must be decoded, even if
    // no record uses it.
    registers_.node_address += static_cast<uint64_t>(compact_unzigzag(delta));
    out->append("stack ");
    append_decimal(*out, id);
    out->push_back(' ');
    append_decimal(*out, id - back);
    out->push_back(' ');
    append_hex_address(*out, registers_.node_address);
    out->push_back('\n');
    return true;
}

bool compact_decoder::shape_item(cursor *c, std::string *error) {
    uint64_t n = c->varint();
    // Checked before the bytes are waited for; otherwise a wrong length would have feed gather
    // input for a shape that never ends.
    if (!c->short_ && n > compact_shape_bytes) {
        *error = "a shape of " + std::to_string(n) + " bytes";
        return false;
    }
    std::string_view bytes;
    // Shapes carry no number: a shape's place in compiled_ is the one records name. A shape must
    // thus be added exactly once, when whole, and a faulty one still takes its place.
    if (!c->short_ && c->bytes(n, &bytes))
        compiled_.push_back(compile(bytes));
    return true;
}

bool compact_decoder::columns_item(uint8_t tag, cursor *c, std::string *error) {
    // A frame resumed knows no first line: its columns item says.
    if (version_ == 3 || (tag == compact_columns_item_6 && version_ != 0 && version_ != 6)) {
        *error = "unknown item " + std::to_string(tag);
        return false;
    }
    // The views point into carry_, and a column the item does not have stays an empty view.
    std::string_view column[compact_columns];
    // The oldest columns item holds compact_columns_4 columns, the later two hold compact_columns.
    uint32_t columns = tag == compact_columns_item ? compact_columns_4 : compact_columns;
    for (uint32_t k = 0; k < columns && !c->short_; ++k)
        c->bytes(c->varint(), &column[k]);
    if (c->short_)
        return true;
    // Copied, because records read the columns in later feeds, when carry_ may have moved. All are
    // assigned, so a column this item lacks is emptied and does not keep the last item's bytes.
    for (uint32_t k = 0; k < compact_columns; ++k) {
        column_[k].assign(column[k]);
        column_at_[k] = 0;
    }
    in_columns_ = true;
    paced_ = tag == compact_columns_item_6;
    // The range decoder starts with the full range and the column's first five bytes, high byte
    // first. A column too short for that only sets time_short_ here; a record that follows then
    // fails.
    time_code_ = 0;
    time_range_ = 0xffffffffu;
    time_short_ = false;
    if (paced_)
        for (int i = 0; i < 5; ++i)
            time_code_ = time_code_ << 8 | time_byte();
    return true;
}

// A sync item sets the registers; a frame item also begins a frame, which
// defines its own shapes.
void compact_decoder::registers_item(uint8_t tag, cursor *c) {
    // Read into a copy and taken over only when whole, so a cut item leaves the registers alone.
    compact_registers r;
    r.seq = c->varint();
    r.time = c->varint();
    r.tid = c->varint();
    r.address = c->varint();
    r.next_id = c->varint();
    r.stack = c->varint();
    r.node = c->varint();
    r.node_address = c->varint();
    if (c->short_)
        return;
    registers_ = r;
    // Shape numbers start again from 0, and the recent blocks, pace and time model from nothing.
    // The columns are kept, so a columns item read ahead of the frame item still serves the
    // records after it.
    if (tag == compact_frame) {
        compiled_.clear();
        compact_recent_clear(&recent_);
        compact_pace_clear(&pace_);
        compact_time_model_clear(&time_model_);
    }
}

bool compact_decoder::record_item(uint8_t tag, cursor *c, std::string *out,
                                  std::string *error) {
    uint64_t number;
    // The first compact_short_shapes shapes have a tag of their own, which saves the number: a tag
    // of compact_record_short + 2 is a record of shape 2. Other shapes give the number as a
    // varint.
    if (tag >= compact_record_short && tag < compact_record_short + compact_short_shapes)
        number = tag - compact_record_short;
    else if (tag == compact_record)
        number = c->varint();
    else {
        *error = "unknown item " + std::to_string(tag);
        return false;
    }
    if (c->short_)
        return true;
    if (number >= compiled_.size()) {
        *error = "record of shape " + std::to_string(number) + ", which is not defined";
        return false;
    }
    // A shape's fault is reported here, when a record uses it, so a faulty shape that no record
    // names does no harm.
    if (!compiled_[number].error.empty()) {
        *error = compiled_[number].error;
        return false;
    }
    size_t at = static_cast<size_t>(c->at - reinterpret_cast<const uint8_t *>(carry_.data()));
    if (!record(compiled_[number], &at, out, error)) {
        // record returns false both for a fault and for running out; only the first sets *error.
        // The second is passed on as short_, so that item undoes the record and waits.
        if (!error->empty())
            return false;
        c->short_ = true;
    } else {
        c->at = reinterpret_cast<const uint8_t *>(carry_.data()) + at;
    }
    return true;
}

// Splits a shape into its plain text and its slots, so that records need not parse it again. Bytes
// from 0x20 up are text, lower ones are slot codes. With S for a slot, "a b=S c=S" gives the text
// "a b= c=" and slots with text_end 4 and 7.
compact_decoder::compiled compact_decoder::compile(std::string_view shape) {
    compiled out;
    size_t field_start = 0, field = 0;
    bool result = false;
    for (size_t i = 0; i < shape.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(shape[i]);
        if (b == ' ') {
            std::string_view text(shape.data() + field_start, i - field_start);
            // Fields count from 0, so this is the fourth, and it is looked at only when a space
            // ends it.
            if (field == 3)
                out.aligned = compact_aligned_call(text.data(), text.size());
            // Set for the one field after the arrow; the next space clears it again.
            result = text == "->";
            ++field;
            field_start = i + 1;
        }
        if (b >= 0x20) {
            out.text.push_back(static_cast<char>(b));
            continue;
        }
        // Relies on the slot codes being consecutive from slot_seq to slot_cut.
        if (b < slot_seq || b > slot_cut) {
            out.error = "unknown slot " + std::to_string(b) + " in a shape";
            return out;
        }
        std::string_view name = slot_key(shape, field_start, i, result);
        compact_key key = compact_classify(name.data(), name.size());
        // These four keys are the ones predicted() has rules for; its last branch takes whatever
        // is left to be st, which holds only because of this check.
        if (b == slot_predicted && key != compact_key_real && key != compact_key_usage &&
            key != compact_key_id && key != compact_key_st) {
            out.error = "a shape works out a value it gives no rule for";
            return out;
        }
        out.slots.push_back({static_cast<uint32_t>(out.text.size()), b, key});
    }
    return out;
}


namespace {

// Digits written from the end of a 20-byte room; returns where they start.
char *decimal_digits(char *end, uint64_t value) {
    // Runs at least once, so 0 gives "0". The largest 64-bit value has 20 digits.
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    return end;
}

char *hex_digits_of(char *end, uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    // Written backwards, so the "0x" comes last: 255 gives 0xff and 0 gives 0x0. At most 18 bytes.
    do {
        *--end = digits[value & 15];
        value >>= 4;
    } while (value);
    *--end = 'x';
    *--end = '0';
    return end;
}

} // namespace

// The time, addresses and stack deltas come from the columns, which move
// on only once the record is whole, or inline from the item's own bytes.
struct compact_decoder::record_line {
    // This cursor and the columns' are copies; the decoder's own places move only in finish, so a
    // record given up halfway leaves them as they were.
    cursor c;
    cursor column[compact_columns];
    bool in_columns;
    // Each points at its column, or at c when there are no columns, so the slots read the same way
    // in both forms.
    cursor *times, *addresses, *stacks, *recents;
    // A reference: slots change the decoder's registers at once, and item puts them back if the
    // record is cut.
    compact_registers &r;
    const compact_recent &recent;
    // Blocks this record names, kept apart from `recent` until the record is whole.
    compact_fresh_blocks fresh;
    compact_record_facts facts;
    size_t placed_at;   // where the placed block's address goes, or npos
    size_t cut_at;      // where a split's result goes, or npos
    size_t time_at;     // where a time read last goes (version 6), or npos
    uint64_t miss = 0;  // then what its guess missed by (zigzag),
    int64_t delta = 0;  // and its difference from the record before's
    bool paced;
    compact_pace &pace;
    // One more than the last; the register itself moves only when the shape has a slot_seq.
    uint64_t seq;
    // The decoder's buffer, used again for each record, so n and not its size says how much is
    // this line's.
    std::vector<char> &line;
    size_t n;           // the line's bytes so far

    // The record's item starts at carry_[at].
    record_line(compact_decoder &d, size_t at)
        : in_columns(d.in_columns_), r(d.registers_), recent(d.recent_), fresh{}, facts{},
          placed_at(std::string::npos), cut_at(std::string::npos), time_at(std::string::npos),
          paced(d.paced_), pace(d.pace_), seq(d.registers_.seq + 1), line(d.line_), n(0) {
        auto carry = reinterpret_cast<const uint8_t *>(d.carry_.data());
        c = cursor{carry + at, carry + d.carry_.size()};
        for (uint32_t k = 0; k < compact_columns; ++k) {
            auto start = reinterpret_cast<const uint8_t *>(d.column_[k].data());
            column[k] = in_columns ? cursor{start + d.column_at_[k], start + d.column_[k].size()}
                                   : c;
        }
        times = in_columns ? &column[0] : &c;
        addresses = in_columns ? &column[1] : &c;
        stacks = in_columns ? &column[2] : &c;
        recents = in_columns ? &column[3] : &c;
    }
    record_line(const record_line &) = delete; // the cursors point into it

    // The record is whole: the item's bytes are read up to *at, and the
    // columns move on past its values.
    void finish(compact_decoder &d, size_t *at) const {
        *at = static_cast<size_t>(c.at - reinterpret_cast<const uint8_t *>(d.carry_.data()));
        // A coded time column moves on as it is decoded.
        if (in_columns)
            for (uint32_t k = paced ? 1 : 0; k < compact_columns; ++k)
                d.column_at_[k] = static_cast<size_t>(
                    column[k].at - reinterpret_cast<const uint8_t *>(d.column_[k].data()));
    }

    // Room for `extra` more bytes of the line.
    char *room(size_t extra) {
        // At least doubles, so that long lines do not grow it at every put. Growing may move the
        // buffer: a pointer from an earlier call no longer holds.
        if (n + extra > line.size())
            line.resize(std::max(line.size() * 2, n + extra));
        return line.data() + n;
    }
    void put(const char *bytes, size_t length) {
        memcpy(room(length), bytes, length);
        n += length;
    }
    void put_hex(uint64_t value) {
        char digits[24];
        char *end = digits + sizeof digits, *from = hex_digits_of(end, value);
        put(from, static_cast<size_t>(end - from));
    }

    // `number` leaves the value for record to write, `written` means the slot put its own bytes or
    // only noted its place, and `failed` comes with *error set.
    enum outcome { number, written, failed };
    // A slot's number into *value (hex unless *decimal), or for the slots
    // that stand for text, their bytes straight into the line.
    // Inlined into the record's loop, as the switch it is.
    __attribute__((always_inline)) outcome slot(const compiled::slot &s, uint64_t *value,
                                                bool *decimal, std::string *error) {
        switch (s.kind) {
        case slot_seq:
            *value = seq;
            r.seq = seq;
            return number;
        case slot_time:
            // Only the place is kept: the guess for the time depends on the stack, which may come
            // later in the line. insert_time fills it in.
            if (paced) {
                time_at = n;
                return written;
            }
            r.time += static_cast<uint64_t>(compact_unzigzag(times->varint()));
            *value = r.time;
            return number;
        case slot_tid:
            r.tid = c.varint();
            *value = r.tid;
            return number;
        case slot_same_tid:
            *value = r.tid;
            return number;
        case slot_decimal:
            *value = c.varint();
            return number;
        case slot_predicted:
            return predicted(s.key, value, error) ? number : failed;
        // A distance back to an earlier record: 3 in record 100 names 97.
        case slot_seq_back:
            *value = seq - c.varint();
            return number;
        case slot_stack_delta:
            *value = r.stack + static_cast<uint64_t>(compact_unzigzag(stacks->varint()));
            return number;
        case slot_address:
            // One register serves all address slots, so each steps from the last one read, in this
            // record or an earlier one.
            r.address = addresses->address(r.address);
            return named(s.key, r.address, decimal, value);
        // Needs the record's ptr, so that slot must come before this one in the shape, as it must
        // for slot_same_ptr.
        case slot_header_of_ptr:
            return named(s.key, facts.ptr - compact_header_bytes, decimal, value);
        case slot_same_ptr:
            return named(s.key, facts.ptr, decimal, value);
        case slot_recent:
            return recent_block(s.key, value, decimal, error);
        // The block is named only later in the line, so the place is noted and insert_result
        // writes the address there.
        case slot_placed:
            placed_at = n;
            return written;
        case slot_cut:
            cut_at = n;
            return written;
        case slot_string:
            put_string();
            return written;
        default: // slot_frames
            put_frames();
            return written;
        }
    }

    // An address, noted among the record's blocks when it names one.
    outcome named(compact_key key, uint64_t address, bool *decimal, uint64_t *value) {
        *value = address;
        uint64_t block;
        if (compact_block_of(key, address, &block))
            compact_fresh_add(recent, &fresh, block);
        *decimal = false;
        return number;
    }

    outcome recent_block(compact_key key, uint64_t *value, bool *decimal, std::string *error) {
        uint64_t index = recents->varint(), block;
        // The value is not set; record sees short_ right after and does not use it.
        if (recents->short_)
            return number;
        if (!compact_recent_at(recent, fresh, index, &block)) {
            *error = "record " + std::to_string(seq) + " names recent block " +
                     std::to_string(index) + ", which it does not have";
            return failed;
        }
        // The list holds block addresses, where the header is. A ptr or a result names the memory
        // after the header, so the header's size is added for these.
        bool user = key == compact_key_ptr || key == compact_key_result;
        return named(key, user ? block + compact_header_bytes : block, decimal, value);
    }

    // A value the shape works out from what the record gave before it.
    bool predicted(compact_key key, uint64_t *value, std::string *error) {
        if (key == compact_key_real) {
            if (compact_predicted_real(facts, value))
                return true;
            *error = "real= cannot be worked out in record " + std::to_string(seq);
            return false;
        }
        if (key == compact_key_usage) {
            // usage= is taken to equal the real size, which therefore has to be known by then.
            if (!facts.has_real) {
                *error = "usage= cannot be worked out in record " + std::to_string(seq);
                return false;
            }
            *value = facts.real;
        } else if (key == compact_key_id) {
            *value = r.next_id;
        } else {
            *value = r.node;
        }
        return true;
    }

    void put_string() {
        uint64_t length = c.varint();
        std::string_view bytes;
        if (!c.short_ && c.bytes(length, &bytes))
            put(bytes.data(), bytes.size());
    }

    // The frames: a count, then each address as its step from the one
    // before, written comma-separated.
    void put_frames() {
        uint64_t count = c.varint();
        uint64_t frame = 0;
        // The test of short_ ends the loop when the bytes run out, however large the count claims
        // to be.
        for (uint64_t k = 0; k < count && !c.short_; ++k) {
            // Steps start from 0, so the first is the address itself: 0x1000 then 0x20 gives
            // 0x1000,0x1020.
            frame += static_cast<uint64_t>(compact_unzigzag(c.varint()));
            if (k)
                put(",", 1);
            put_hex(frame);
        }
    }

    // Writes a slot's number, and keeps what later slots and records work
    // out from it.
    void put_number(compact_key key, uint64_t value, bool decimal) {
        if (!decimal) {
            put_hex(value);
            if (key == compact_key_result) {
                facts.has_result = true;
                facts.result = value;
            }
            if (key == compact_key_placing) {
                facts.has_placed = true;
                facts.placed = value;
            }
        } else {
            char digits[24];
            char *end = digits + sizeof digits, *from = decimal_digits(end, value);
            put(from, static_cast<size_t>(end - from));
            // The next predicted id is one past this one, whether this one was itself predicted or
            // read.
            if (key == compact_key_id)
                r.next_id = value + 1;
            else if (key == compact_key_st) {
                // The register is the base of the next record's stack delta; the facts hold it for
                // this record's time guess.
                r.stack = value;
                facts.has_stack = true;
                facts.stack = value;
            }
        }
        compact_note(&facts, key, value);
    }

    // Version 6's time, decoded from the time column once the record has
    // said its stack, goes where its slot stood.
    bool insert_time(compact_decoder &d, std::string *error) {
        if (time_at == std::string::npos)
            return true;
        // A record that names no stack is guessed under stack 0, and record commits its pace under
        // 0 too; the two must agree.
        uint64_t stack = facts.has_stack ? facts.stack : 0;
        compact_time_guess guess = compact_guess_time(pace, stack);
        if (!d.time_miss(guess.context, &miss)) {
            *error = "record " + std::to_string(seq) + " has a time its column cannot give";
            return false;
        }
        // The miss says how far the guess was off: a guess of 50 and a miss that unzigzags to -3
        // give a step of 47. Added as unsigned, so that it wraps without overflow.
        delta = static_cast<int64_t>(static_cast<uint64_t>(compact_unzigzag(miss)) + guess.delta);
        r.time += static_cast<uint64_t>(delta);
        char digits[24];
        char *end = digits + sizeof digits, *from = decimal_digits(end, r.time);
        size_t length = static_cast<size_t>(end - from);
        // Room comes first, as it may move the buffer. With time_at 3, n 10 and four digits, bytes
        // 3 to 9 then move to 7 to 13, the digits fill 3 to 6 and n becomes 14.
        room(length);
        memmove(line.data() + time_at + length, line.data() + time_at, n - time_at);
        memcpy(line.data() + time_at, from, length);
        n += length;
        return true;
    }

    // The result worked out from a later field goes where its slot stood,
    // now that the record has said which block it places or splits; its
    // block is then noted, last.
    bool insert_result(std::string *error) {
        size_t at = placed_at != std::string::npos ? placed_at : cut_at;
        if (at == std::string::npos)
            return true;
        // Right for a placed block; for a split, compact_predicted_cut is handed the variable to
        // give the result instead.
        uint64_t result = facts.placed + compact_header_bytes;
        bool known = placed_at != std::string::npos
                         ? facts.has_placed
                         : compact_predicted_cut(recent, fresh, facts, &result);
        if (!known) {
            *error = "record " + std::to_string(seq) +
                     (placed_at != std::string::npos ? " places no block"
                                                     : " splits no block of a known usage");
            return false;
        }
        char digits[24];
        char *end = digits + sizeof digits;
        char *from = hex_digits_of(end, result);
        size_t length = static_cast<size_t>(end - from);
        room(length);
        memmove(line.data() + at + length, line.data() + at, n - at);
        memcpy(line.data() + at, from, length);
        n += length;
        facts.has_result = true;
        facts.result = result;
        compact_fresh_add(recent, &fresh, result - compact_header_bytes);
        return true;
    }
};

// Fills a shape's slots in order and appends the line only when all of it is known. False with an
// empty *error means that the item's bytes ran out and the record should be tried again; with
// *error set it is a fault.
bool compact_decoder::record(const compiled &shape, size_t *at, std::string *out,
                             std::string *error) {
    record_line p(*this, *at);
    p.facts.aligned = shape.aligned;
    uint32_t text_at = 0;
    for (const compiled::slot &s : shape.slots) {
        // The text between the slot before and this one, which is empty when two slots touch.
        p.put(shape.text.data() + text_at, s.text_end - text_at);
        text_at = s.text_end;
        uint64_t value = 0;
        bool decimal = true;
        record_line::outcome got = p.slot(s, &value, &decimal, error);
        if (got == record_line::failed)
            return false;
        if (got == record_line::written)
            continue;
        // The columns came whole in an item of their own, so more input cannot lengthen them:
        // running out is a fault here, whereas the item's own bytes may still come.
        if (in_columns_ &&
            (p.times->short_ || p.addresses->short_ || p.stacks->short_ || p.recents->short_)) {
            *error = "record " + std::to_string(p.seq) + " runs past its frame's columns";
            return false;
        }
        if (p.c.short_)
            return false;
        p.put_number(s.key, value, decimal);
    }
    // Slots that write their own bytes skip the check in the loop, so a string or frame list cut
    // at the end is caught here. Nothing past this point reads the item's bytes.
    if (p.c.short_)
        return false;
    p.put(shape.text.data() + text_at, shape.text.size() - text_at);
    // The result goes in before the time, since filling in a time that stands earlier in the line
    // would shift the noted places of the result.
    if (!p.insert_result(error))
        return false;
    // Decoding a time moves the range decoder and its model, which item cannot undo. It must thus
    // wait until the record is known to be whole, or a retry would read the column twice.
    if (!p.insert_time(*this, error))
        return false;
    // Past its end the column reads as zeros, so a time made from them looks like any other; the
    // flag rejects the record before its line is appended.
    if (paced_ && time_short_) {
        *error = "record " + std::to_string(p.seq) + " runs past its frame's columns";
        return false;
    }
    p.put("\n", 1);
    out->append(line_.data(), p.n);
    p.finish(*this, at);
    // From here on the record counts: its blocks, and below its pace, become what later records
    // are decoded against.
    compact_fresh_finish(&p.fresh, p.facts);
    compact_recent_commit(&recent_, p.fresh);
    if (paced_ && p.time_at != std::string::npos)
        compact_pace_commit(&pace_, p.facts.has_stack ? p.facts.stack : 0, p.delta, p.miss);
    return true;
}

// The time column's range decoder, as the recorder's coder writes it.
uint8_t compact_decoder::time_byte() {
    std::string &column = column_[0];
    // Returns 0 and sets the flag in place of failing, so the bit decoding needs no error path;
    // record looks at the flag.
    if (column_at_[0] == column.size()) {
        time_short_ = true;
        return 0;
    }
    return static_cast<uint8_t>(column[column_at_[0]++]);
}

uint32_t compact_decoder::time_bit(compact_probability *p) {
    // Splits the range in proportion to the chance of a 0. A code below the bound is a 0 and keeps
    // the lower part; otherwise it is a 1 and the bound is taken off both code and range.
    uint32_t bound = (time_range_ >> compact_probability_bits) * p->zero;
    uint32_t bit = time_code_ >= bound;
    if (bit) {
        time_code_ -= bound;
        time_range_ -= bound;
    } else {
        time_range_ = bound;
    }
    // Learned after the bit is decoded, as the coder could use only what it knew before it. A
    // difference here would garble all later times in the frame.
    compact_probability_learn(p, bit);
    // Keeps the range at 2^24 or more, so the next split still has enough bits; each step brings
    // in one more byte of the column.
    while (time_range_ < (1u << 24)) {
        time_range_ <<= 8;
        time_code_ = time_code_ << 8 | time_byte();
    }
    return bit;
}

bool compact_decoder::time_miss(uint32_t context, uint64_t *miss) {
    compact_probability *tree = time_model_.node[context];
    uint32_t length = 1;
    // The token's length comes first, as a run of 1 bits ended by a 0 or by the longest length
    // allowed.
    while (length < compact_token_lengths && time_bit(&tree[length - 1]))
        ++length;
    uint32_t value = 1;
    // The bits after the leading 1, each with the probability of its node. The run 1, 1, 0 gives
    // length 3, then bits 0 and 1 take the value from 1 to 2 to 5, which is token 4.
    for (uint32_t i = 1; i < length; ++i)
        value = value * 2 + time_bit(&tree[compact_token_node(length, value)]);
    uint32_t token = value - 1, extra_bits;
    // A token without a meaning is turned down here, and insert_time reports it.
    if (!compact_token_extra_bits(token, &extra_bits))
        return false;
    uint64_t extra = 0;
    // The low part of the miss, high bit first, each bit an even halving of the range with no
    // probability learned: bits 1, 0, 1 give 5.
    for (uint32_t i = 0; i < extra_bits; ++i) {
        time_range_ >>= 1;
        uint32_t bit = time_code_ >= time_range_;
        if (bit)
            time_code_ -= time_range_;
        extra = extra << 1 | bit;
        while (time_range_ < (1u << 24)) {
            time_range_ <<= 8;
            time_code_ = time_code_ << 8 | time_byte();
        }
    }
    *miss = compact_token_miss(token, extra);
    return true;
}

} // namespace map_view::history
