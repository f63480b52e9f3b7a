/*
 * Turns a history held in memory into lines of text. start has to run first, since it sets the
 * version and the stack table that record_line depends on; module and record lines follow, and
 * finish comes last. They all append to one buffer, which goes to the file whenever a finished
 * line leaves it at 65536 bytes or more. A failed write doesn't stop the run: it is remembered
 * until finish reports it.
 */
#include "simulate_writer.h"

#include "text.h"

namespace map_view::history {

namespace {

// " key=<decimal>", " key=0x<hex>", " key=\"...\"".
void put_number(std::string &out, const char *key, uint64_t value) {
    out += ' ';
    out += key;
    out += '=';
    append_decimal(out, value);
}

void put_address(std::string &out, const char *key, uint64_t value) {
    out += ' ';
    out += key;
    out += '=';
    append_hex_address(out, value);
}

void put_quoted(std::string &out, const char *key, const std::string &bytes) {
    out += ' ';
    out += key;
    out += '=';
    append_quoted(out, bytes);
}

} // namespace

// Any version from 2 up is written as 2, anything lower as 1. Only a pointer to the stack table is
// kept, so when `stacks` is null `h` itself has to stay alive while records are written.
void history_writer::start(const history &h, const stack_table *stacks) {
    const header &head = h.head;
    version_ = head.version >= 2 ? 2 : 1;
    stacks_ = stacks ? stacks : &h.stacks;
    stacks_written_ = 0;
    buffer_ += "allocator-history ";
    append_decimal(buffer_, static_cast<uint64_t>(version_));
    buffer_ += "\npid ";
    append_decimal(buffer_, head.pid);
    buffer_ += "\nppid ";
    append_decimal(buffer_, head.ppid);
    buffer_ += "\nprogram " + quote(head.program) + "\npage-size ";
    append_decimal(buffer_, head.page_size);
    buffer_ += "\nstart " + head.start + "\nframes ";
    append_decimal(buffer_, head.frames);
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

// Catches up to `innermost`, one line per node, parents by number. With 3 nodes written and
// `innermost` 5, nodes 4 and 5 go out; a later record naming node 4 then adds nothing.
void history_writer::stack_lines(uint32_t innermost) {
    for (; stacks_written_ < innermost; ++stacks_written_) {
        uint32_t id = stacks_written_ + 1;
        buffer_ += "stack ";
        append_decimal(buffer_, id);
        buffer_ += ' ';
        append_decimal(buffer_, stacks_->parent(id));
        buffer_ += ' ';
        append_hex_address(buffer_, stacks_->address(id));
        buffer_ += '\n';
        step();
    }
}

// Version 2's st= names a node of the stack table, whose lines go out first.
void history_writer::record_line(const record &r) {
    if (version_ >= 2 && r.stack)
        stack_lines(r.stack);
    append_record(buffer_, r, version_);
    buffer_ += '\n';
    step();
}

// The buffer is emptied even after a short write, so the lost text isn't retried and memory stays
// bounded.
void history_writer::flush() {
    if (!buffer_.empty() && fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
        failed_ = true;
    buffer_.clear();
}

bool history_writer::finish() {
    flush();
    if (fflush(file_) != 0)
        failed_ = true;
    return !failed_ && !ferror(file_);
}

} // namespace map_view::history
