// The C library's calls that end the process without its exit handlers, or
// replace its image, taken over so that the history and the map at exit are
// whole: _exit and _Exit write the process's end, every exec writes out the
// records still buffered (the history's descriptor is closed on exec). They
// serve callers that reach them through the dynamic linker: the C library's
// own exit() and posix_spawn() call theirs directly, and posix_spawn's child
// shares its parent's memory, so that nothing must be done there anyway.
#include "process_end/process_end.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

// The system calls the C library's own functions make.
[[noreturn]] static void exit_group(int status) {
    for (;;)
        syscall(SYS_exit_group, status);
}

static int execute(const char *path, char *const argv[], char *const envp[]) {
    write_history_before_exec();
    return static_cast<int>(syscall(SYS_execve, path, argv, envp));
}

static int search_and_execute(const char *file, char *const argv[], char *const envp[]) {
    write_history_before_exec();
    return g_real_execvpe(file, argv, envp);
}

// The arguments of execl, execle and execlp after the first, up to the null
// pointer that ends them.
static size_t count_arguments(va_list list) {
    size_t count = 0;
    while (va_arg(list, const char *))
        ++count;
    return count;
}

// Fills `argv` (count + 2 entries) with `first`, the `count` arguments after
// it and the null pointer; for execle, `*envp` gets the environment that
// follows.
static void collect_arguments(const char *first, va_list list, size_t count, char **argv,
                              char ***envp) {
    argv[0] = const_cast<char *>(first);
    for (size_t i = 1; i <= count + 1; ++i)
        argv[i] = va_arg(list, char *);
    if (envp)
        *envp = va_arg(list, char **);
}

// The argument list of an execl-style call as an array on the stack, as the
// C library builds it.
#define ARGUMENT_ARRAY(first, argv, envp)                                                     \
    va_list list;                                                                             \
    va_start(list, first);                                                                    \
    size_t count = count_arguments(list);                                                     \
    va_end(list);                                                                             \
    char **argv = static_cast<char **>(__builtin_alloca((count + 2) * sizeof(char *)));      \
    va_start(list, first);                                                                    \
    collect_arguments(first, list, count, argv, envp);                                        \
    va_end(list)

extern "C" {

void _exit(int status) {
    write_process_end();
    exit_group(status);
}

void _Exit(int status) noexcept {
    write_process_end();
    exit_group(status);
}

int execve(const char *path, char *const argv[], char *const envp[]) noexcept {
    return execute(path, argv, envp);
}

int execv(const char *path, char *const argv[]) noexcept {
    return execute(path, argv, environ);
}

int execvp(const char *file, char *const argv[]) noexcept {
    return search_and_execute(file, argv, environ);
}

int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
    return search_and_execute(file, argv, envp);
}

int execveat(int fd, const char *path, char *const argv[], char *const envp[],
             int flags) noexcept {
    write_history_before_exec();
    return static_cast<int>(syscall(SYS_execveat, fd, path, argv, envp, flags));
}

int fexecve(int fd, char *const argv[], char *const envp[]) noexcept {
    write_history_before_exec();
    return g_real_fexecve(fd, argv, envp);
}

int execl(const char *path, const char *arg, ...) noexcept {
    ARGUMENT_ARRAY(arg, argv, nullptr);
    return execute(path, argv, environ);
}

int execle(const char *path, const char *arg, ...) noexcept {
    char **envp;
    ARGUMENT_ARRAY(arg, argv, &envp);
    return execute(path, argv, envp);
}

int execlp(const char *file, const char *arg, ...) noexcept {
    ARGUMENT_ARRAY(arg, argv, nullptr);
    return search_and_execute(file, argv, environ);
}

} // extern "C"
