/*
 * Turns a path template from the environment into a file that belongs to this process alone, and
 * supplies the text and write helpers for what goes into it. A template is copied out of the
 * environment, expanded with the process id, and opened exclusively, with a numbered name tried
 * whenever the last one exists. The descriptor can then be moved to a high number and its device
 * and inode recorded. Failures are reported through return values, mostly with errno set.
 */
#include "process_files/process_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

void read_file_template(const char *variable, file_template *out) {
    const char *value = secure_getenv(variable);
    size_t length = value ? strlen(value) : 0;
    out->set = length > 0;
    // A value of 4096 bytes or more is cut to 4095 and flagged; `set` stays true for it, so
    // callers must look at both.
    out->too_long = length >= sizeof out->text;
    if (out->too_long)
        length = sizeof out->text - 1;
    memcpy(out->text, value ? value : "", length);
    out->text[length] = '\0';
}

// For process 42, "h.%p" and "h" both give "h.42", and "a%%" gives "a%.42". A "%" before any other
// character, or at the end, is copied as it stands. One byte of `capacity` is held back for the
// terminator.
bool expand_process_file_name(const char *path_template, char *name, size_t capacity) {
    line_builder line = make_line(name, capacity - 1);
    bool has_pid = false;
    for (const char *c = path_template; *c; ++c) {
        if (c[0] == '%' && c[1] == 'p') {
            put_decimal(&line, static_cast<uint64_t>(getpid()));
            has_pid = true;
            ++c;
        } else if (c[0] == '%' && c[1] == '%') {
            put_char(&line, '%');
            ++c;
        } else {
            put_char(&line, *c);
        }
    }
    if (!has_pid) {
        put_char(&line, '.');
        put_decimal(&line, static_cast<uint64_t>(getpid()));
    }
    name[line.length] = '\0';
    return !line.overflowed;
}

int create_process_file(const char *path_template, char *name, size_t capacity) {
    if (!expand_process_file_name(path_template, name, capacity)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t base_length = strlen(name);
    // A compressed file keeps its extension last: h.42.2.zst.
    static const char compressed[] = ".zst";
    size_t extension = sizeof compressed - 1;
    // A name that is nothing but ".zst" has no stem, so it counts as having no extension.
    if (base_length <= extension || strcmp(name + base_length - extension, compressed) != 0)
        extension = 0;
    for (unsigned attempt = 1;; ++attempt) {
        if (attempt > 1) {
            line_builder line = make_line(name, capacity - 1);
            // Keeps the stem already in `name` and rewrites only what follows: "h.42.zst" has
            // length 8, less 4 leaves "h.42", and ".2.zst" is added. Later attempts start from the
            // same stem.
            line.length = base_length - extension;
            put_char(&line, '.');
            put_decimal(&line, attempt);
            if (extension)
                put_text(&line, compressed);
            if (line.overflowed) {
                errno = ENAMETOOLONG;
                return -1;
            }
            name[line.length] = '\0';
        }
        // Readable too: a history maps its first records' blocks.
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes the check and the creation one step, so only EEXIST leads to another name;
        // other errors go back to the caller.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

bool process_file_creatable(const char *name) {
    char directory[process_file_name_capacity];
    const char *slash = strrchr(name, '/');
    if (!slash)
        return access(".", W_OK | X_OK) == 0;
    // A slash in first place is itself the directory: "/h" gives "/", while "out/h" gives "out".
    size_t length = slash == name ? 1 : static_cast<size_t>(slash - name);
    if (length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(directory, name, length);
    directory[length] = '\0';
    return access(directory, W_OK | X_OK) == 0;
}

void put_program(line_builder *line) {
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program);
    // readlink adds no terminator, so the length goes along; a failed call yields an empty quoted
    // name.
    put_quoted(line, program, length > 0 ? static_cast<size_t>(length) : 0);
}

void put_process_identity(line_builder *line) {
    put_text(line, "pid ");
    put_decimal(line, static_cast<uint64_t>(getpid()));
    put_text(line, " ppid ");
    put_decimal(line, static_cast<uint64_t>(getppid()));
    put_text(line, " program ");
    put_program(line);
}

void put_wall_clock(line_builder *line) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    put_utc_time(line, now.tv_sec, now.tv_nsec);
}

bool write_fully(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the caller.
            if (n == 0)
                errno = EIO;
            return false;
        }
        // A short write continues where it stopped: if 4 of 10 bytes went out, the next call gets
        // the last 6.
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int keep_descriptor(int fd, dev_t *device, ino_t *inode) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    // The old descriptor is closed only once the duplicate exists; if duplication fails, the
    // original number is kept. Callers must use the returned one from here on.
    if (high >= 0) {
        close(fd);
        fd = high;
    }
    struct stat opened;
    fstat(fd, &opened);
    *device = opened.st_dev;
    *inode = opened.st_ino;
    return fd;
}
