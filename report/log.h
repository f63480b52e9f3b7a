// LOG(format, ...): one diagnostic line on standard error, prefixed with the
// file, line and function of the statement. The prefix is coloured when
// standard error is a terminal, checked anew for every line. errno is left
// as it was: the terminal check sets it whenever standard error is not one.
#ifndef ALLOCATOR_LOG_H
#define ALLOCATOR_LOG_H

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#define LOG_RED "\033[0;31m"
#define LOG_BLUE "\033[1;34m"
#define LOG_RESET "\033[0m"

#define LOG(format, ...) LOG_AS(__func__, format, ##__VA_ARGS__)

// The same line on behalf of `function`: a helper that does the work of a
// public function writes its lines in that function's name.
#define LOG_AS(function, format, ...)                                          \
    do {                                                                       \
        int log_saved_errno = errno;                                           \
        if (isatty(STDERR_FILENO))                                             \
            fprintf(stderr, "%s%s%s:%d:%s%s()%s: " format, LOG_RED, __FILE__,  \
                    LOG_RESET, __LINE__, LOG_BLUE, function, LOG_RESET,        \
                    ##__VA_ARGS__);                                            \
        else                                                                   \
            fprintf(stderr, "%s:%d:%s(): " format, __FILE__, __LINE__,         \
                    function, ##__VA_ARGS__);                                  \
        errno = log_saved_errno;                                               \
    } while (0)

#endif
