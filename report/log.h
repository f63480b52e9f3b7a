// The allocator's diagnostic lines: trace lines, misuse lines and the
// reports of a file that cannot be written. Each line is formatted on the
// stack and goes out whole with write(2): on standard error, or on the file
// ALLOCATOR_LOG names. The program's stderr stream is never touched, so a
// failed line cannot set its error flag, which programs read at exit; a
// line written to a pipe whose reader has gone raises no SIGPIPE; and no
// line is a cancellation point.
//
// LOG(format, ...): a trace line, prefixed with the file, line and function
// of the statement. The prefix is coloured when the line's destination is a
// terminal, checked anew for every line. errno is left as it was.
#ifndef ALLOCATOR_LOG_H
#define ALLOCATOR_LOG_H

#include "lock/lock.h"

#define LOG_RED "\033[0;31m"
#define LOG_BLUE "\033[1;34m"
#define LOG_RESET "\033[0m"

#define LOG(format, ...) LOG_AS(__func__, format, ##__VA_ARGS__)

// The same line on behalf of `function`: a helper that does the work of a
// public function writes its lines in that function's name.
#define LOG_AS(function, format, ...)                                          \
    log_traced(__FILE__, __LINE__, function, format, ##__VA_ARGS__)

ALLOCATOR_INTERNAL void log_traced(const char *file, int line, const char *function,
                                   const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A line with no prefix ("allocator: ...", "mmap: ..."); errno is left as it
// was.
ALLOCATOR_INTERNAL void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads ALLOCATOR_LOG, once per process image, before the program can
// change its environment.
ALLOCATOR_INTERNAL void log_read_setting();

// At the first allocation, and in the child of fork: creates the process's
// log file, if one is asked for. Lines written before, or when it cannot be
// created, go to standard error.
ALLOCATOR_INTERNAL void log_open();

#endif
