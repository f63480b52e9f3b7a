/*
 * Formats a history as text with number and hex routines of its own, including the full layout of
 * a record line. start fixes the version, the stack table and the count of stack lines written,
 * all of which record_line reads, so it comes before any record. Text collects in one buffer that
 * is written out in large pieces between lines. Write errors are only noted along the way, and
 * finish, called last, returns them as a single result.
 */
#include "simulate_writer.h"

namespace map_view::history {

namespace {

// Digits come out lowest first and are then copied in reverse. 20 places hold the largest 64-bit
// value, 18446744073709551615, and the do loop runs once even for 0, which gives "0" and not an
// empty field.
void put_decimal(std::string &out, uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        out += digits[--n];
}

// Takes four bits a turn, so 16 places cover 64 bits. No zero padding is added: 4096 becomes
// 0x1000, and 0 becomes 0x0.
void put_hex(std::string &out, uint64_t value) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    out += "0x";
    while (n)
        out += digits[--n];
}

// " key=<decimal>", " key=0x<hex>", " key=\"...\"".
void put_number(std::string &out, const char *key, uint64_t value) {
    out += ' ';
    out += key;
    out += '=';
    put_decimal(out, value);
}

void put_address(std::string &out, const char *key, uint64_t value) {
    out += ' ';
    out += key;
    out += '=';
    put_hex(out, value);
}

void put_quoted(std::string &out, const char *key, const std::string &bytes) {
    out += ' ';
    out += key;
    out += '=';
    out += quote(bytes);
}

// `value` is written only for the pointer and number kinds; the other kinds are a fixed word. The
// errno name is independent of the kind and follows whichever result was written, left out when
// empty.
void put_result(std::string &out, const record &r) {
    out += " ->";
    switch (r.result) {
    case result_kind::pointer:
        out += ' ';
        put_hex(out, r.value);
        break;
    case result_kind::null:
        out += " null";
        break;
    case result_kind::ok:
        out += " ok";
        break;
    case result_kind::number:
        out += ' ';
        put_decimal(out, r.value);
        break;
    case result_kind::abort:
        out += " abort";
        break;
    case result_kind::failed:
        out += " failed";
        break;
    }
    if (!r.errno_name.empty()) {
        out += " errno=";
        out += r.errno_name;
    }
}

// The kind decides which member of the effect is read: `value` as a decimal or an address, `text`
// as a quoted string, or nothing but the key.
void put_effect(std::string &out, const effect &e) {
    const char *key = effect_name(e.kind);
    switch (e.kind) {
    case effect_kind::real:
    case effect_kind::id:
    case effect_kind::usage:
    case effect_kind::mmap_failed:
        put_number(out, key, e.value);
        break;
    case effect_kind::take:
    case effect_kind::split:
    case effect_kind::lead:
    case effect_kind::resize:
    case effect_kind::move:
    case effect_kind::free:
        put_address(out, key, e.value);
        break;
    // A mapping needs both its start and its extent, so the length follows the address after a
    // colon: value 4096 with length 8192 reads 0x1000:8192.
    case effect_kind::map:
    case effect_kind::unmap:
        put_address(out, key, e.value);
        out += ':';
        put_decimal(out, e.length);
        break;
    case effect_kind::name:
    case effect_kind::misuse:
        put_quoted(out, key, e.text);
        break;
    case effect_kind::refused:
        out += ' ';
        out += key;
        break;
    }
}

} // namespace

// Resets the stack line count, so a new history writes its nodes again from 1. The stack table is
// held by pointer and read later, as records arrive.
void history_writer::start(const history &h, const stack_table *stacks) {
    const header &head = h.head;
    version_ = head.version >= 2 ? 2 : 1;
    stacks_ = stacks ? stacks : &h.stacks;
    stacks_written_ = 0;
    buffer_ += "allocator-history ";
    put_decimal(buffer_, static_cast<uint64_t>(version_));
    buffer_ += "\npid ";
    put_decimal(buffer_, head.pid);
    buffer_ += "\nppid ";
    put_decimal(buffer_, head.ppid);
    buffer_ += "\nprogram " + quote(head.program) + "\npage-size ";
    put_decimal(buffer_, head.page_size);
    buffer_ += "\nstart " + head.start + "\nframes ";
    put_decimal(buffer_, head.frames);
    buffer_ += '\n';
    if (!h.has_snapshot)
        return;
    buffer_ += "snapshot";
    put_number(buffer_, "next-id", h.start.next_id);
    buffer_ += '\n';
    for (const snapshot_region &region : h.start.regions) {
        buffer_ += "region";
        put_address(buffer_, "base", region.base);
        put_number(buffer_, "len", region.length);
        buffer_ += '\n';
        for (const snapshot_block &b : region.blocks) {
            buffer_ += "block";
            put_address(buffer_, "at", b.at);
            put_number(buffer_, "size", b.size);
            put_number(buffer_, "usage", b.usage);
            put_number(buffer_, "id", b.id);
            put_quoted(buffer_, "name", b.name);
            buffer_ += '\n';
            // Checked after each block, so a snapshot with many blocks is passed on in pieces and
            // doesn't pile up in memory.
            step();
        }
    }
    buffer_ += "end-snapshot\n";
}

void history_writer::module_line(const module &m) {
    buffer_ += "module";
    put_address(buffer_, "base", m.base);
    buffer_ += " build-id=" + m.build_id;
    put_quoted(buffer_, "path", m.path);
    buffer_ += '\n';
    step();
}

// Node numbers start at 1, so the next one to write is the count so far plus one. After the loop
// the count is at least `innermost`, and a record whose stack is already covered writes no lines
// here.
void history_writer::stack_lines(uint32_t innermost) {
    for (; stacks_written_ < innermost; ++stacks_written_) {
        uint32_t id = stacks_written_ + 1;
        buffer_ += "stack ";
        put_decimal(buffer_, id);
        buffer_ += ' ';
        put_decimal(buffer_, stacks_->parent(id));
        buffer_ += ' ';
        put_hex(buffer_, stacks_->address(id));
        buffer_ += '\n';
        step();
    }
}

// The arguments in the order the format lists them, the result, the effects
// in the order they were made (searched= right before the mapping it
// preceded), and the caller frames: version 2's st= when the record has a
// stack of the table, else the frames inline.
void history_writer::record_line(const record &r) {
    // Must come before anything of the record is appended: both go into the same buffer, and a
    // stack line added later would land in the middle of the record's line.
    if (version_ >= 2 && r.stack)
        stack_lines(r.stack);
    std::string &out = buffer_;
    put_decimal(out, r.seq);
    out += ' ';
    // Version 2 carries the time in units of 1000 ns with the remainder dropped, so 1234567 ns is
    // written as 1234; version 1 keeps the full figure.
    put_decimal(out, version_ >= 2 ? r.ns / 1000 : r.ns);
    out += ' ';
    put_decimal(out, r.tid);
    out += ' ';
    out += r.name();
    if (r.has(has_ptr))
        put_address(out, "ptr", r.ptr);
    if (r.has(has_align))
        put_number(out, "align", r.align);
    if (r.has(has_count))
        put_number(out, "count", r.count);
    if (r.has(has_size))
        put_number(out, "size", r.size);
    if (r.has(has_label))
        put_quoted(out, "label", r.label);
    if (r.has(has_how)) {
        out += " how=";
        out += r.how_text;
    }
    if (r.has(has_asked))
        put_quoted(out, "asked", r.asked);
    if (r.has(has_base))
        put_address(out, "base", r.base);
    if (r.has(has_length))
        put_number(out, "len", r.length);
    if (r.has(has_via_realloc))
        out += " via=realloc";
    put_result(out, r);
    for (const effect &e : r.effects) {
        // Presence is a flag of its own, so a searched count of 0 is still written.
        if (r.has_searched && (e.kind == effect_kind::map || e.kind == effect_kind::mmap_failed))
            put_number(out, "searched", r.searched);
        put_effect(out, e);
    }
    // A record has st= or at=, not both. Version 1 ignores `stack` and lists the frames,
    // comma-separated; with no frames either, the line ends after the effects.
    if (version_ >= 2 && r.stack) {
        put_number(out, "st", r.stack);
    } else if (!r.frames.empty()) {
        out += " at=";
        for (size_t i = 0; i < r.frames.size(); ++i) {
            if (i)
                out += ',';
            put_hex(out, r.frames[i]);
        }
    }
    out += '\n';
    step();
}

// An empty buffer skips the write. A short write sets `failed_`, which nothing here clears again,
// so later successes can't hide it.
void history_writer::flush() {
    if (!buffer_.empty() && fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
        failed_ = true;
    buffer_.clear();
}

// fflush comes after the last fwrite because the C library may still hold the bytes, and an error
// can first show there. The file stays open.
bool history_writer::finish() {
    flush();
    if (fflush(file_) != 0)
        failed_ = true;
    return !failed_ && !ferror(file_);
}

} // namespace map_view::history
