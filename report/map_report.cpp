#include "report/map_report.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "heap.h"
#include "process_files/process_file.h"
#include "report/log.h"

const char map_title[] = "-- Current Memory State --\n";
const char map_end[] = "-- End of Memory State --\n";

// The label as the map shows it: every byte that could end the line, close
// the quotes or read as an escape (control bytes, DEL, the quote and the
// backslash) as \xNN, so that every map reads back whatever its labels
// hold; any other byte, UTF-8 included, as it is.
static void put_label(line_builder *line, const mem_block *block) {
    static const char hex[] = "0123456789abcdef";
    size_t length = name_length(block);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(block->name[i]);
        if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\') {
            char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            put_bytes(line, escaped, 4);
        } else {
            put_char(line, static_cast<char>(c));
        }
    }
}

void write_map(mem_block *head, void (*emit)(void *sink, const char *line, size_t length),
               void *sink) {
    char line[256];
    mem_block *region = nullptr;
    for (mem_block *block = head; block; block = block->next) {
        int length;
        if (block->region_start != region) {
            region = block->region_start;
            length = snprintf(line, sizeof line, "[REGION] %p-%p %zu\n",
                              static_cast<void *>(region),
                              static_cast<void *>(reinterpret_cast<char *>(region) +
                                                  region->region_size),
                              region->region_size);
            emit(sink, line, static_cast<size_t>(length));
        }
        char label[name_capacity * 4 + 1];
        line_builder shown = make_line(label, sizeof label - 1);
        put_label(&shown, block);
        label[shown.length] = '\0';
        length = snprintf(line, sizeof line,
                          "[BLOCK]  %p-%p (%ld) '%s' %zu %zu %zu\n",
                          static_cast<void *>(block),
                          static_cast<void *>(reinterpret_cast<char *>(block) +
                                              block->size),
                          static_cast<long>(block->alloc_id), label, block->size,
                          block->usage,
                          block->usage ? block->usage - header_size : 0);
        emit(sink, line, static_cast<size_t>(length));
    }
}

// Lines for the exit report collect in a buffer and go out with write(2).
struct file_sink {
    int fd;
    bool failed;
    int error;
    size_t used;
    char buffer[8192];
};

static void flush_sink(file_sink *sink) {
    // After a failure nothing more is written, and the first errno is kept for the report. The
    // buffer is still emptied, so the walk can go on to its end without running out of room.
    if (!sink->failed && !write_fully(sink->fd, sink->buffer, sink->used)) {
        sink->failed = true;
        sink->error = errno;
    }
    sink->used = 0;
}

static void emit_to_file(void *opaque, const char *line, size_t length) {
    file_sink *sink = static_cast<file_sink *>(opaque);
    // Flushing comes before the copy, so a line is never split between two flushes. A line has to
    // fit the empty buffer: the identity line, at most 4200 bytes, goes into 8192.
    if (sink->used + length > sizeof sink->buffer)
        flush_sink(sink);
    memcpy(sink->buffer + sink->used, line, length);
    sink->used += length;
}

static bool g_map_at_exit_refused;

// ALLOCATOR_MAP_AT_EXIT is a template for the file that receives the final
// map when the process exits normally, for programs that never call
// print_memory. It is ignored in a process running with raised privileges,
// and read before the program can change its environment.
static file_template g_template;

void map_at_exit_read_setting() { read_file_template("ALLOCATOR_MAP_AT_EXIT", &g_template); }

static const char *map_at_exit_template() {
    return g_template.set && !g_map_at_exit_refused ? g_template.text : nullptr;
}

static void report_map_at_exit_failure(const char *path, int error) {
    log_line("allocator: cannot write the map to %s: %s\n", path, strerror(error));
}

void check_map_at_exit_path() {
    const char *path_template = map_at_exit_template();
    if (!path_template)
        return;
    char name[process_file_name_capacity];
    if (g_template.too_long || !expand_process_file_name(path_template, name, sizeof name)) {
        g_map_at_exit_refused = true;
        report_map_at_exit_failure(path_template, ENAMETOOLONG);
    } else if (!process_file_creatable(name)) {
        g_map_at_exit_refused = true;
        report_map_at_exit_failure(name, errno);
    }
}

void write_map_at_exit(mem_block *head) {
    const char *path_template = map_at_exit_template();
    if (!path_template)
        return;
    int saved_errno = errno;
    char name[process_file_name_capacity];
    int fd = create_process_file(path_template, name, sizeof name);
    if (fd < 0) {
        report_map_at_exit_failure(name, errno);
        errno = saved_errno;
        return;
    }
    file_sink sink;
    sink.fd = fd;
    sink.failed = false;
    sink.error = 0;
    sink.used = 0;
    char identity[4200];
    line_builder line = make_line(identity, sizeof identity);
    put_text(&line, "# ");
    put_process_identity(&line);
    put_text(&line, " ended ");
    put_wall_clock(&line);
    put_char(&line, '\n');
    emit_to_file(&sink, identity, line.length);
    emit_to_file(&sink, map_title, strlen(map_title));
    write_map(head, emit_to_file, &sink);
    emit_to_file(&sink, map_end, strlen(map_end));
    flush_sink(&sink);
    if (close(fd) != 0 && !sink.failed) {
        sink.failed = true;
        sink.error = errno;
    }
    if (sink.failed)
        report_map_at_exit_failure(name, sink.error);
    errno = saved_errno;
}
