#include "recording/history.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include "heap.h"
#include "recording/modules.h"
#include "process_files/process_file.h"

// A record line holds the call, its effects, up to history_max_frames
// addresses and the fixed fields, well within this.
static const size_t record_capacity = 1024;

static bool g_recording;
static bool g_unbuffered;

// A process's first records go out one at a time: shells and small tools
// often leave by _exit or exec, which no handler sees, and their whole
// history would otherwise stay in the buffer. Longer runs are buffered.
static const unsigned long unbuffered_records = 1000;
static int g_fd = -1;
static int g_frames = 4;
static unsigned long g_sequence;
static uint64_t g_start_ns;
static char g_name[process_file_name_capacity];
static size_t g_used;
static char g_buffer[64 * 1024];

static __thread int t_tid __attribute__((tls_model("initial-exec")));

unsigned long history_sequence() { return g_sequence; }

bool history_recording() { return __atomic_load_n(&g_recording, __ATOMIC_RELAXED); }

static uint64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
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
// goes on. The flag drops first: the report may allocate on this thread.
static void stop_recording(const char *reason, bool ours) {
    __atomic_store_n(&g_recording, false, __ATOMIC_RELAXED);
    if (ours)
        close(g_fd);
    g_fd = -1;
    g_used = 0;
    fprintf(stderr, "allocator: cannot write the history to %s: %s; recording stopped\n", g_name,
            reason);
}

static void write_out() {
    if (!history_recording() || g_used == 0)
        return;
    size_t used = g_used;
    g_used = 0;
    if (!still_our_file())
        stop_recording("the program closed its descriptor", false);
    else if (!write_fully(g_fd, g_buffer, used))
        stop_recording(strerror(errno), true);
}

static void report_modules();

static void append(const char *bytes, size_t length) {
    if (g_used + length > sizeof g_buffer) {
        write_out();
        report_modules();
    }
    if (!history_recording())
        return;
    memcpy(g_buffer + g_used, bytes, length);
    g_used += length;
    if (g_unbuffered)
        write_out();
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

// The header, and the snapshot of a child's inherited list, go out at once:
// a process that execs right away still leaves a history that reads.
static bool open_history(const char *path_template, bool snapshot) {
    g_fd = create_process_file(path_template, g_name, sizeof g_name);
    if (g_fd < 0) {
        fprintf(stderr, "allocator: cannot write the history to %s: %s\n", g_name,
                strerror(errno));
        return false;
    }
    // Out of the low numbers that programs reuse and redirect.
    int high = fcntl(g_fd, F_DUPFD_CLOEXEC, 100);
    if (high >= 0) {
        close(g_fd);
        g_fd = high;
    }
    struct stat opened;
    fstat(g_fd, &opened);
    g_device = opened.st_dev;
    g_inode = opened.st_ino;
    g_sequence = 0;
    g_used = 0;
    g_start_ns = monotonic_ns();
    __atomic_store_n(&g_recording, true, __ATOMIC_RELAXED);

    char text[record_capacity + 4200];
    line_builder line = make_line(text, sizeof text);
    put_text(&line, "allocator-history 1\npid ");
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

    if (snapshot) {
        g_writing_snapshot = true;
        line = make_line(text, sizeof text);
        put_text(&line, "snapshot next-id=");
        put_decimal(&line, g_allocations);
        append_line(&line);
        mem_block *region = nullptr;
        for (mem_block *block = g_head; block; block = block->next) {
            if (block->region_start != region) {
                region = block->region_start;
                line = make_line(text, sizeof text);
                put_text(&line, "region base=");
                put_address(&line, region);
                put_text(&line, " len=");
                put_decimal(&line, region->region_size);
                append_line(&line);
            }
            line = make_line(text, sizeof text);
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
        append("end-snapshot\n", 13);
        g_writing_snapshot = false;
    }
    history_flush();
    return history_recording();
}

// ALLOCATOR_HISTORY is a template for the history's file name; it is ignored
// in a process running with raised privileges. ALLOCATOR_HISTORY_FRAMES sets
// how many caller frames each record carries.
static const char *history_template() {
    const char *path = secure_getenv("ALLOCATOR_HISTORY");
    return path && *path ? path : nullptr;
}

void history_start() {
    const char *path_template = history_template();
    if (!path_template)
        return;
    const char *frames = getenv("ALLOCATOR_HISTORY_FRAMES");
    if (frames && *frames) {
        char *end;
        long n = strtol(frames, &end, 10);
        if (*end == '\0' && n >= 1 && n <= history_max_frames)
            g_frames = static_cast<int>(n);
        else
            fprintf(stderr, "allocator: ALLOCATOR_HISTORY_FRAMES must be 1 to %d; using %d\n",
                    history_max_frames, g_frames);
    }
    open_history(path_template, false);
}

void history_restart_in_child() {
    t_tid = 0;
    if (!history_recording())
        return;
    close(g_fd);
    __atomic_store_n(&g_recording, false, __ATOMIC_RELAXED);
    forget_modules();
    const char *path_template = history_template();
    if (path_template)
        open_history(path_template, true);
}

// The unwinder starts in the public function that began the record; frames
// count from that function's return address.
_Unwind_Reason_Code history_collect_frame(_Unwind_Context *context, void *opaque) {
    history_frame_walk *walk = static_cast<history_frame_walk *>(opaque);
    uintptr_t ip = _Unwind_GetIP(context);
    if (walk->op->frame_count == 0 && ip != walk->first) {
        if (++walk->skipped > 4)
            return _URC_END_OF_STACK;
        return _URC_NO_REASON;
    }
    walk->op->frames[walk->op->frame_count++] = ip;
    return walk->op->frame_count == g_frames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

int history_frames_wanted() { return g_frames; }

void history_begin_text(history_op *op, const char *call) {
    op->call_text = make_line(op->call, sizeof op->call);
    op->effect_text = make_line(op->effects, sizeof op->effects);
    op->frame_count = 0;
    put_text(&op->call_text, call);
}

void history_begin_like(history_op *op, const char *call, const history_op *model) {
    op->on = model->on && history_recording();
    if (!op->on)
        return;
    history_begin_text(op, call);
    memcpy(op->frames, model->frames, sizeof op->frames);
    op->frame_count = model->frame_count;
}

void history_commit(history_op *op, const char *result) {
    if (!op->on || !history_recording())
        return;
    char text[record_capacity];
    line_builder line = make_line(text, sizeof text - 1);
    put_decimal(&line, ++g_sequence);
    put_char(&line, ' ');
    put_decimal(&line, monotonic_ns() - g_start_ns);
    put_char(&line, ' ');
    put_decimal(&line, static_cast<uint64_t>(thread_id()));
    put_char(&line, ' ');
    put_bytes(&line, op->call, op->call_text.length);
    put_text(&line, " -> ");
    put_text(&line, result);
    put_bytes(&line, op->effects, op->effect_text.length);
    if (op->frame_count > 0) {
        put_text(&line, " at=");
        for (int i = 0; i < op->frame_count; ++i) {
            if (i)
                put_char(&line, ',');
            put_hex(&line, op->frames[i]);
        }
    }
    line.capacity = sizeof text;
    append_line(&line);
    if (g_sequence <= unbuffered_records)
        write_out();
}

void history_commit_pointer(history_op *op, const void *result) {
    char text[24];
    line_builder line = make_line(text, sizeof text - 1);
    put_address(&line, result);
    text[line.length] = '\0';
    history_commit(op, text);
}

void history_commit_number(history_op *op, uint64_t result) {
    char text[24];
    line_builder line = make_line(text, sizeof text - 1);
    put_decimal(&line, result);
    text[line.length] = '\0';
    history_commit(op, text);
}

void history_commit_error(history_op *op, int error) {
    history_commit(op, error == EINVAL ? "null errno=EINVAL" : "null errno=ENOMEM");
}

void history_flush_at_exit() {
    history_flush();
    g_unbuffered = true;
}
