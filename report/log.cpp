#include "report/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "process_files/process_file.h"

// Room for the longest line: a report naming a whole file path.
static const size_t line_room = process_file_name_capacity + 512;

static file_template g_log_template;
static int g_log_fd = -1;
static char g_log_name[process_file_name_capacity];
// The file the descriptor was opened on: a program that closes descriptors
// it did not open may get the number back for a file of its own.
static dev_t g_log_device;
static ino_t g_log_inode;

void log_read_setting() { read_file_template("ALLOCATOR_LOG", &g_log_template); }

// Where a line goes, and what the descriptor is: a terminal gets the
// coloured prefix; a pipe or a socket may have lost its reader, and a
// write to it then raises SIGPIPE.
struct line_destination {
    int fd;
    bool terminal;
    bool may_raise_sigpipe;
};

static line_destination described(int fd, const struct stat &about) {
    return {fd, S_ISCHR(about.st_mode) && isatty(fd),
            S_ISFIFO(about.st_mode) || S_ISSOCK(about.st_mode)};
}

static line_destination describe(int fd) {
    struct stat about;
    if (fstat(fd, &about) != 0)
        return {fd, false, false}; // closed: the write fails, and raises nothing
    return described(fd, about);
}

// Writes the whole line. Where the write may raise SIGPIPE, the signal is
// blocked meanwhile and one the write raised is taken back, so that a
// reader that has gone away costs the line and nothing else. Cancellation
// is held off: write and sigtimedwait are cancellation points, and a line
// may be written with the allocator's lock held.
static void write_line(const line_destination &to, const char *bytes, size_t length) {
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    sigset_t pipe_signal, before;
    bool pending_before = false;
    if (to.may_raise_sigpipe) {
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        // One the program had blocked and pending is its own, and stays.
        if (sigismember(&before, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            pending_before = sigismember(&pending, SIGPIPE);
        }
    }
    bool broken_pipe = false;
    while (length > 0) {
        ssize_t n = write(to.fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken_pipe = n < 0 && errno == EPIPE;
            break;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    if (to.may_raise_sigpipe) {
        if (broken_pipe && !pending_before) {
            timespec no_wait = {0, 0};
            sigtimedwait(&pipe_signal, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    pthread_setcancelstate(cancel_state, nullptr);
}

// The log file while it is ours, else standard error; the first line that
// finds the file gone says so there.
static line_destination destination() {
    int fd = __atomic_load_n(&g_log_fd, __ATOMIC_RELAXED);
    if (fd < 0)
        return describe(STDERR_FILENO);
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_dev == g_log_device && now.st_ino == g_log_inode)
        return described(fd, now);
    line_destination standard_error = describe(STDERR_FILENO);
    if (__atomic_compare_exchange_n(&g_log_fd, &fd, -1, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
        char line[line_room];
        int length = snprintf(line, sizeof line,
                              "allocator: the program closed the log %s; lines go to "
                              "standard error\n",
                              g_log_name);
        write_line(standard_error, line, static_cast<size_t>(length) < sizeof line
                                             ? static_cast<size_t>(length)
                                             : sizeof line - 1);
    }
    return standard_error;
}

// The formatted text is cut to the buffer, never past it.
static size_t formatted(int length, size_t used, size_t capacity) {
    if (length < 0)
        return used;
    size_t end = used + static_cast<size_t>(length);
    return end < capacity ? end : capacity - 1;
}

void log_traced(const char *file, int line_number, const char *function, const char *format,
                ...) {
    int saved_errno = errno;
    line_destination to = destination();
    char line[line_room];
    int length;
    if (to.terminal)
        length = snprintf(line, sizeof line, "%s%s%s:%d:%s%s()%s: ", LOG_RED, file, LOG_RESET,
                          line_number, LOG_BLUE, function, LOG_RESET);
    else
        length = snprintf(line, sizeof line, "%s:%d:%s(): ", file, line_number, function);
    size_t used = formatted(length, 0, sizeof line);
    va_list arguments;
    va_start(arguments, format);
    used = formatted(vsnprintf(line + used, sizeof line - used, format, arguments), used,
                     sizeof line);
    va_end(arguments);
    write_line(to, line, used);
    errno = saved_errno;
}

void log_line(const char *format, ...) {
    int saved_errno = errno;
    char line[line_room];
    va_list arguments;
    va_start(arguments, format);
    size_t used = formatted(vsnprintf(line, sizeof line, format, arguments), 0, sizeof line);
    va_end(arguments);
    write_line(destination(), line, used);
    errno = saved_errno;
}

void log_open() {
    // A child of fork inherits its parent's log, and writes a file of its own.
    int inherited = __atomic_exchange_n(&g_log_fd, -1, __ATOMIC_RELAXED);
    if (inherited >= 0)
        close(inherited);
    if (!g_log_template.set)
        return;
    if (g_log_template.too_long) {
        log_line("allocator: cannot write the log to %s: %s\n", g_log_template.text,
                 strerror(ENAMETOOLONG));
        return;
    }
    int fd = create_process_file(g_log_template.text, g_log_name, sizeof g_log_name);
    if (fd < 0) {
        log_line("allocator: cannot write the log to %s: %s\n", g_log_name, strerror(errno));
        return;
    }
    fd = keep_descriptor(fd, &g_log_device, &g_log_inode);
    __atomic_store_n(&g_log_fd, fd, __ATOMIC_RELAXED);
}
