#include "recording/history.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "heap.h"
#include "process_files/process_file.h"
#include "report/log.h"
#include "recording/compact.h"
#include "recording/compress.h"
#include "recording/mapped_frame.h"
#include "recording/modules.h"
#include "recording/stack_table.h"

// The header and a snapshot's lines are built in this much.
static const size_t line_capacity = 1024;

// A record with the stack lines it brings: a line per frame at the most
// (`stack <id> <parent> 0x<address>`), and the record itself with its
// call, effects and, when the stack table is full, every frame inline.
static const size_t record_room = history_max_frames * 48 + 1024;

static bool g_recording;
static bool g_unbuffered;

// A process's first records go out one at a time: a short process killed by
// a signal, which no handler sees, still leaves its whole history. Longer
// runs are buffered, and written out at exit, _exit, _Exit, quick_exit and
// before exec. In the compact form the records written one at a time are
// blocks of one zstd frame, which is written again whole once it ends.
static const unsigned long unbuffered_records = 1000;
static int g_fd = -1;
static int g_frames = history_default_frames;
static unsigned long g_sequence;
static uint64_t g_start_us;
static char g_name[process_file_name_capacity];
static size_t g_used;
// Text goes out in 64 KiB; the compact form once 256 KiB are full, with
// room beyond for the record that fills them. Each compact buffer is a zstd
// frame with shapes of its own: a larger one compresses better and repeats
// its shapes less often.
static const size_t text_fill = 64 * 1024;
static const size_t compact_fill = 256 * 1024;
static char g_buffer[compact_fill + compact_bound(record_room)];
// The columns item that goes ahead of a compact buffer's items.
static uint8_t g_columns_item[compact_columns * compact_column_capacity + 64];
// The file name ends in .zst: the compact form, compressed.
static bool g_compact;
static compact_writer g_writer;
// A record's line, built here before it is encoded.
static char g_line[record_room];

static __thread int t_tid __attribute__((tls_model("initial-exec")));

unsigned long history_sequence() { return g_sequence; }

bool history_recording() { return __atomic_load_n(&g_recording, __ATOMIC_RELAXED); }

static uint64_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

static int thread_id() {
    if (!t_tid)
        t_tid = static_cast<int>(gettid());
    return t_tid;
}

// The file the descriptor was opened on: a program may close descriptors it
// did not open (some close every one before exec), and the number may come
// back for a file of its own, which must never receive records.
static dev_t g_device;
static ino_t g_inode;

static bool still_our_file() {
    struct stat now;
    return fstat(g_fd, &now) == 0 && now.st_dev == g_device && now.st_ino == g_inode;
}

// A write that fails part way (a full disk) ends the recording; the program
// goes on.
static void stop_recording(const char *reason, bool ours) {
    __atomic_store_n(&g_recording, false, __ATOMIC_RELAXED);
    mapped_frame_forget();
    if (ours)
        close(g_fd);
    g_fd = -1;
    g_used = 0;
    log_line("allocator: cannot write the history to %s: %s; recording stopped\n", g_name,
            reason);
}

// `block`: the compact form's bytes go out as a block of a frame that stays
// open, for records written one at a time; otherwise the frame ends.
static bool g_frame_open; // blocks went out, and their frame has not ended

// Records written one at a time would cost a zstd flush each, and blocks
// flushed one by one compress some three times worse than the same items
// compressed whole: for a short process, the whole of its history. So in a
// regular file such a frame goes out as zstd's raw blocks, its items copied
// as they are and kept, and once it ends it is written again in its place,
// compressed whole. A zstd skippable frame covers what is left of the raw
// blocks until the file is cut to the new end: a process killed at any
// point leaves a history that reads. Elsewhere the blocks are zstd's,
// flushed one by one.
static bool g_seekable;           // the history is a regular file
static uint64_t g_written;        // bytes of the file so far
static uint64_t g_frame_offset;   // where the open frame starts in the file
static size_t g_frame_length;     // the open raw frame's items, all in g_frame_items
static uint8_t g_frame_items[compact_fill];
static char g_raw[compact_fill + 64];
static const size_t skippable_header = 8;
// A frame of raw blocks: no content size, a window of 128 KiB, the most a
// block may hold.
static const unsigned char raw_frame_header[] = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};
static const size_t raw_block_most = 128 * 1024;

static bool write_to_file(const char *bytes, size_t length) {
    if (!still_our_file()) {
        stop_recording("the program closed its descriptor", false);
        return false;
    }
    if (!write_fully(g_fd, bytes, length)) {
        stop_recording(strerror(errno), true);
        return false;
    }
    g_written += length;
    return true;
}

static void put_le32(char *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(value >> (8 * i));
}

// The ended raw frame compressed whole in its place. A failure leaves the
// raw blocks, which read.
static void rewrite_frame() {
    uint64_t old_bytes = g_written - g_frame_offset;
    const char *frame;
    size_t n = compress_whole(g_frame_items, g_frame_length, skippable_header, &frame);
    if (n == 0 || n + skippable_header > old_bytes || !still_our_file())
        return;
    char *header = const_cast<char *>(frame) + n;
    put_le32(header, 0x184D2A50u);
    put_le32(header + 4, static_cast<uint32_t>(old_bytes - n - skippable_header));
    off_t at = static_cast<off_t>(g_frame_offset);
    size_t length = n + skippable_header;
    if (pwrite(g_fd, frame, length, at) != static_cast<ssize_t>(length) ||
        ftruncate(g_fd, at + static_cast<off_t>(n)) != 0 ||
        lseek(g_fd, at + static_cast<off_t>(n), SEEK_SET) < 0)
        return;
    g_written = g_frame_offset + n;
}

static size_t put_raw_block(char *out, const uint8_t *bytes, size_t length, bool last) {
    uint32_t header = static_cast<uint32_t>(length) << 3 | (last ? 1u : 0u);
    out[0] = static_cast<char>(header);
    out[1] = static_cast<char>(header >> 8);
    out[2] = static_cast<char>(header >> 16);
    if (length)
        memcpy(out + 3, bytes, length);
    return 3 + length;
}

// Whether the columns and items waiting fit the raw frame, open or new.
static bool raw_fits(size_t length) {
    return (g_frame_open ? g_frame_length : 0) + length <= sizeof g_frame_items;
}

// Whether the raw frame's blocks after its first go through a mapping of
// the file: tried once a history, after the first.
static bool g_mapping_tried;

// The raw blocks in `bytes` placed after the frame's last ones: through the
// mapping while it holds, otherwise written. When the frame ends, the file
// is cut back to its blocks first and the last goes out written.
static bool place_raw(const char *bytes, size_t length, bool block) {
    if (mapped_frame_active()) {
        if (block && mapped_frame_append(bytes, length)) {
            g_written = mapped_frame_end();
            return true;
        }
        if (!mapped_frame_stop()) {
            bool ours = still_our_file();
            stop_recording(ours ? "cannot cut the file back to its records"
                                : "the program closed its descriptor",
                           ours);
            return false;
        }
    }
    if (!write_to_file(bytes, length))
        return false;
    if (block && !g_mapping_tried) {
        g_mapping_tried = true;
        mapped_frame_start(g_fd, g_written, still_our_file);
    }
    return true;
}

// The columns and items waiting, kept and written as the raw frame's next
// blocks; unless `block`, the frame ends and is written again whole.
static void write_raw(size_t columns, size_t used, bool block) {
    size_t n = 0;
    if (!g_frame_open) {
        g_frame_offset = g_written;
        g_frame_length = 0;
        memcpy(g_raw, raw_frame_header, sizeof raw_frame_header);
        n = sizeof raw_frame_header;
    }
    size_t from = g_frame_length;
    memcpy(g_frame_items + g_frame_length, g_columns_item, columns);
    memcpy(g_frame_items + g_frame_length + columns, g_buffer, used);
    g_frame_length += columns + used;
    for (size_t at = from; at < g_frame_length;) {
        size_t piece = g_frame_length - at < raw_block_most ? g_frame_length - at : raw_block_most;
        n += put_raw_block(g_raw + n, g_frame_items + at, piece, false);
        at += piece;
    }
    if (!block)
        n += put_raw_block(g_raw + n, nullptr, 0, true);
    g_frame_open = block;
    if (!block)
        compact_mark_frame(&g_writer);
    if (place_raw(g_raw, n, block) && !block)
        rewrite_frame();
}

static void write_out(bool block = false) {
    bool end_frame = g_compact && !block && g_frame_open;
    if (!history_recording() || (g_used == 0 && !end_frame))
        return;
    size_t used = g_used;
    g_used = 0;
    if (!g_compact) {
        write_to_file(g_buffer, used);
        return;
    }
    size_t columns = compact_take_columns(&g_writer, g_columns_item);
    // make_room keeps an open raw frame within what it keeps; a frame too
    // large to keep from the start goes out whole, as any buffer.
    if (g_seekable && (block || g_frame_open) && raw_fits(columns + used)) {
        write_raw(columns, used, block);
        return;
    }
    const char *bytes;
    used = compress_bytes(g_columns_item, columns, g_buffer, used, block && !g_seekable, &bytes);
    if (used == 0) {
        stop_recording("the compressor failed", true);
        return;
    }
    g_frame_open = block && !g_seekable;
    if (!g_frame_open)
        compact_mark_frame(&g_writer);
    write_to_file(bytes, used);
}

static void report_modules();

// Makes room for `length` more bytes, writing the buffer out when it lacks
// them: the buffer always goes out at the end of a line.
static void make_room(size_t length) {
    if (g_used + length > (g_compact ? sizeof g_buffer : text_fill) ||
        (g_compact && compact_column_room(&g_writer) < length) ||
        (g_compact && g_frame_open && g_seekable &&
         !raw_fits(compact_columns_bytes(&g_writer) + g_used + length))) {
        write_out();
        report_modules();
    }
}

// One line, without its newline, into the buffer, which has room for it.
static void put_line(const char *line, size_t length) {
    if (g_compact) {
        g_used += compact_encode(&g_writer, line, length,
                                 reinterpret_cast<uint8_t *>(g_buffer + g_used));
        return;
    }
    memcpy(g_buffer + g_used, line, length);
    g_buffer[g_used + length] = '\n';
    g_used += length + 1;
}

// Whole lines of text.
static void append(const char *bytes, size_t length) {
    while (length > 0) {
        const char *end = static_cast<const char *>(memchr(bytes, '\n', length));
        size_t line = end ? static_cast<size_t>(end - bytes) : length;
        make_room(g_compact ? compact_bound(line) : line + 1);
        if (!history_recording())
            return;
        put_line(bytes, line);
        size_t used = end ? line + 1 : line;
        bytes += used;
        length -= used;
    }
}

static bool g_reporting_modules;

// Module lines stand between records, never inside a snapshot, which can
// fill the buffer more than once; the lines wait for the snapshot's end.
static bool g_writing_snapshot;

static void emit_module(void *, const char *line, size_t length) { append(line, length); }

// Modules loaded since the buffer last went out are listed whenever it does,
// so that the addresses the written records hold can be named from the file.
static void report_modules() {
    if (g_reporting_modules || g_writing_snapshot || !history_recording())
        return;
    g_reporting_modules = true;
    report_new_modules(emit_module, nullptr);
    g_reporting_modules = false;
}

void history_flush() {
    write_out();
    report_modules();
    write_out();
}

static void append_line(line_builder *line) {
    put_char(line, '\n');
    append(line->buffer, line->length);
}

// The file, its compressor and the stack table; false when there is no
// file to write to.
static bool create_history_file(const char *path_template) {
    g_fd = create_process_file(path_template, g_name, sizeof g_name);
    if (g_fd < 0) {
        log_line("allocator: cannot write the history to %s: %s\n", g_name,
                strerror(errno));
        return false;
    }
    g_fd = keep_descriptor(g_fd, &g_device, &g_inode);
    struct stat file;
    g_seekable = fstat(g_fd, &file) == 0 && S_ISREG(file.st_mode);
    g_written = 0;
    g_sequence = 0;
    g_used = 0;
    g_start_us = monotonic_us();
    size_t path_length = strlen(g_name);
    g_compact = path_length > 4 && strcmp(g_name + path_length - 4, ".zst") == 0;
    g_frame_open = false;
    g_mapping_tried = false;
    if (g_compact && (!compress_open(sizeof g_buffer + sizeof g_columns_item) ||
                      !compact_open(&g_writer))) {
        log_line("allocator: cannot compress the history %s: no memory for zstd\n",
                g_name);
        close(g_fd);
        g_fd = -1;
        return false;
    }
    if (!stack_table_open())
        log_line("allocator: no memory for the stack table of %s: every record "
                        "carries its frames\n", g_name);
    return true;
}

// The header's lines go out in one piece, in a room of `capacity`.
static void write_header(char *text, size_t capacity) {
    line_builder line = make_line(text, capacity);
    if (g_compact) {
        memcpy(g_buffer, COMPACT_FIRST_LINE, sizeof COMPACT_FIRST_LINE - 1);
        g_used = sizeof COMPACT_FIRST_LINE - 1;
    } else {
        put_text(&line, "allocator-history 2\n");
    }
    put_text(&line, "pid ");
    put_decimal(&line, static_cast<uint64_t>(getpid()));
    put_text(&line, "\nppid ");
    put_decimal(&line, static_cast<uint64_t>(getppid()));
    put_text(&line, "\nprogram ");
    put_program(&line);
    put_text(&line, "\npage-size ");
    put_decimal(&line, static_cast<uint64_t>(getpagesize()));
    put_text(&line, "\nstart ");
    put_wall_clock(&line);
    put_text(&line, "\nframes ");
    put_decimal(&line, static_cast<uint64_t>(g_frames));
    put_char(&line, '\n');
    append(line.buffer, line.length);
}

static void write_snapshot_block(const mem_block *block, char *text, size_t capacity) {
    line_builder line = make_line(text, capacity);
    put_text(&line, "block at=");
    put_address(&line, block);
    put_text(&line, " size=");
    put_decimal(&line, block->size);
    put_text(&line, " usage=");
    put_decimal(&line, block->usage);
    put_text(&line, " id=");
    put_decimal(&line, block->alloc_id);
    put_text(&line, " name=");
    put_quoted(&line, block->name, name_length(block));
    append_line(&line);
}

// A child's inherited list: each block, with a region line before the
// first block of each region.
static void write_snapshot(const heap_list *snapshot, char *text, size_t capacity) {
    g_writing_snapshot = true;
    line_builder line = make_line(text, capacity);
    put_text(&line, "snapshot next-id=");
    put_decimal(&line, snapshot->next_id);
    append_line(&line);
    const mem_block *region = nullptr;
    for (const mem_block *block = snapshot->head; block; block = block->next) {
        if (block->region_start != region) {
            region = block->region_start;
            line = make_line(text, capacity);
            put_text(&line, "region base=");
            put_address(&line, region);
            put_text(&line, " len=");
            put_decimal(&line, region->region_size);
            append_line(&line);
        }
        write_snapshot_block(block, text, capacity);
    }
    append("end-snapshot\n", 13);
    g_writing_snapshot = false;
}

// The header, and the snapshot of a child's inherited list, go out at once,
// as the first blocks of the first frame: a process that execs right away
// still leaves a history that reads.
static bool open_history(const char *path_template, const heap_list *snapshot) {
    if (!create_history_file(path_template))
        return false;
    __atomic_store_n(&g_recording, true, __ATOMIC_RELAXED);
    char text[line_capacity + 4200];
    write_header(text, sizeof text);
    if (snapshot)
        write_snapshot(snapshot, text, sizeof text);
    write_out(true);
    report_modules();
    write_out(true);
    return history_recording();
}

// ALLOCATOR_HISTORY is a template for the history's file name; it is ignored
// in a process running with raised privileges. ALLOCATOR_HISTORY_FRAMES sets
// how many caller frames each record carries. Both are read once, before
// the program can change its environment; a child of fork uses the same.
static file_template g_template;
static const char *g_frames_setting;
static char g_frames_text[16];

void history_read_setting() {
    read_file_template("ALLOCATOR_HISTORY", &g_template);
    const char *frames = getenv("ALLOCATOR_HISTORY_FRAMES");
    g_frames_setting = nullptr;
    if (frames && *frames) {
        size_t length = strnlen(frames, sizeof g_frames_text);
        // Too long for any number in range: kept as a value that reads as none.
        if (length == sizeof g_frames_text)
            length = sizeof g_frames_text - 1;
        memcpy(g_frames_text, frames, length);
        g_frames_text[length] = '\0';
        g_frames_setting = g_frames_text;
    }
}

static const char *history_template() {
    return g_template.set && !g_template.too_long ? g_template.text : nullptr;
}

void history_start() {
    if (g_template.set && g_template.too_long) {
        log_line("allocator: cannot write the history to %s: %s\n", g_template.text,
                 strerror(ENAMETOOLONG));
        return;
    }
    const char *path_template = history_template();
    if (!path_template)
        return;
    if (g_frames_setting) {
        char *end;
        long n = strtol(g_frames_setting, &end, 10);
        if (*end == '\0' && n >= 1 && n <= history_max_frames)
            g_frames = static_cast<int>(n);
        else
            log_line("allocator: ALLOCATOR_HISTORY_FRAMES must be 1 to %d; using %d\n",
                    history_max_frames, g_frames);
    }
    unwind_prepare();
    open_history(path_template, nullptr);
}

void history_restart_in_child(const heap_list *inherited) {
    t_tid = 0;
    if (!history_recording())
        return;
    // The parent's file, mapped if its first frame was open: never written.
    mapped_frame_forget();
    close(g_fd);
    __atomic_store_n(&g_recording, false, __ATOMIC_RELAXED);
    forget_modules();
    stack_table_reset();
    const char *path_template = history_template();
    if (path_template)
        open_history(path_template, inherited);
}

int history_frame_limit() { return g_frames; }

void history_begin_fields(history_op *op, const char *call) {
    op->call = call;
    op->argument_count = 0;
    op->effect_count = 0;
    op->quoted_length = 0;
    op->frames = nullptr;
    op->frame_count = 0;
}

void history_begin_like(history_op *op, const char *call, const history_op *model) {
    op->on = model->on && history_recording();
    if (!op->on)
        return;
    history_begin_fields(op, call);
    op->frames = model->frames;
    op->frame_count = model->frame_count;
}

// The compact form's items go straight into the buffer, which has room.
static uint8_t *compact_end() { return reinterpret_cast<uint8_t *>(g_buffer + g_used); }

static void emit_stack_line(uint32_t id, uint32_t parent, uintptr_t address) {
    if (g_compact) {
        size_t written;
        bool encoded = compact_encode_stack_node(&g_writer, id, parent, address, compact_end(),
                                                 &written);
        g_used += written;
        if (encoded)
            return;
    }
    char text[64];
    line_builder line = make_line(text, sizeof text);
    put_text(&line, "stack ");
    put_decimal(&line, id);
    put_char(&line, ' ');
    put_decimal(&line, parent);
    put_char(&line, ' ');
    put_hex(&line, address);
    put_line(text, line.length);
}

// The record into the buffer, which has room for it: encoded from its
// values, or its line, formatted in place for the text form.
static void put_record(const history_record &record) {
    if (g_compact) {
        size_t written;
        bool encoded = compact_encode_record(&g_writer, &record, compact_end(), &written);
        g_used += written;
        if (encoded)
            return;
        line_builder line = make_line(g_line, sizeof g_line);
        history_put_record(&line, &record);
        put_line(g_line, line.length);
        return;
    }
    line_builder line = make_line(g_buffer + g_used, record_room - 1);
    history_put_record(&line, &record);
    g_buffer[g_used + line.length] = '\n';
    g_used += line.length + 1;
}

// Writes the record, its result given, with the lock held.
static void commit_record(history_op *op, const history_field &result) {
    if (!op->on || !history_recording())
        return;
    make_room(g_compact ? compact_bound(record_room) : record_room);
    if (!history_recording())
        return;
    // The nodes the stack lacks go out first; when the table cannot hold
    // the stack, the record carries the frames itself.
    uint32_t node = op->frame_count ? stack_table_find(op->frames, op->frame_count,
                                                       emit_stack_line)
                                    : 0;
    history_record record{};
    record.seq = ++g_sequence;
    record.time = monotonic_us() - g_start_us;
    record.tid = static_cast<uint64_t>(thread_id());
    record.call = op->call;
    record.arguments = op->arguments;
    record.argument_count = op->argument_count;
    record.result = result;
    record.effects = op->effects;
    record.effect_count = op->effect_count;
    record.stack_node = node;
    record.frames = op->frames;
    record.frame_count = op->frame_count;
    put_record(record);
    if (g_unbuffered)
        write_out();
    else if (g_sequence <= unbuffered_records)
        write_out(g_sequence < unbuffered_records);
    else if (g_used >= (g_compact ? compact_fill : text_fill))
        write_out();
}

static history_field result_field(const char *text, history_value_kind kind) {
    history_field result{};
    result.key = text;
    result.key_length = static_cast<uint8_t>(strlen(text));
    result.kind = kind;
    return result;
}

void history_commit(history_op *op, const char *result) {
    commit_record(op, result_field(result, history_word));
}

void history_commit_pointer(history_op *op, const void *result) {
    history_field field = result_field("", history_address);
    field.value = reinterpret_cast<uintptr_t>(result);
    commit_record(op, field);
}

void history_commit_number(history_op *op, uint64_t result) {
    history_field field = result_field("", history_decimal);
    field.value = result;
    commit_record(op, field);
}

void history_commit_error(history_op *op, int error) {
    history_commit(op, error == EINVAL ? "null errno=EINVAL" : "null errno=ENOMEM");
}

void history_flush_at_exit() {
    history_flush();
    g_unbuffered = true;
}

void history_munmap_failed(const history_op *release, const void *base, size_t length,
                           int error) {
    history_op op;
    history_begin_like(&op, "munmap", release);
    if (!op.on)
        return;
    history_arg_pointer(&op, " base=", base);
    history_arg(&op, " len=", length);
    char result[64];
    line_builder line = make_line(result, sizeof result - 1);
    put_text(&line, "failed errno=");
    const char *name = strerrorname_np(error);
    put_text(&line, name ? name : "EINVAL");
    result[line.length] = '\0';
    history_commit(&op, result);
}
