/* The program the tests of a process's end run under the launcher: it links
 * no allocator of its own, so the preloaded one serves it, and it ends or
 * replaces itself in the ways that run no exit handler.
 *
 *   ending-fixture end FUNCTION COUNT    COUNT blocks of 777 bytes (every
 *                                        third released), then ends by
 *                                        FUNCTION: _exit, _Exit, exit or
 *                                        quick_exit
 *   ending-fixture exec FUNCTION COUNT   the same blocks, then runs itself
 *                                        as "after-exec" by FUNCTION: one of
 *                                        the exec family (run by its
 *                                        absolute path)
 *   ending-fixture after-exec            three blocks of 555 bytes, exit
 *   ending-fixture vfork ACTION          blocks, a child of vfork that ends
 *                                        by ACTION (_exit, _Exit, execve of
 *                                        /bin/true with an empty
 *                                        environment, or a failed execve),
 *                                        then more blocks; exit
 *   ending-fixture spawn                 the same with posix_spawn of
 *                                        /bin/true
 *   ending-fixture interrupted           blocks, then print_memory into a
 *                                        full pipe: it waits inside the
 *                                        allocator until a signal handler
 *                                        ends the process by _exit(5)
 *
 * Every mode first writes "fixture pid <pid>" on standard error, unbuffered;
 * a parent writes "child <pid> status <status>" on standard output. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <libgen.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

extern char **environ;

/* The blocks that are not released stay in use to the end. */
static void allocate_blocks(long count, size_t size) {
    for (long i = 0; i < count; ++i) {
        void *block = malloc(size);
        if (i % 3 == 0)
            free(block);
    }
}

static int end_by(const char *function, long count) {
    allocate_blocks(count, 777);
    if (strcmp(function, "_exit") == 0)
        _exit(0);
    if (strcmp(function, "_Exit") == 0)
        _Exit(0);
    if (strcmp(function, "exit") == 0)
        exit(0);
    if (strcmp(function, "quick_exit") == 0)
        quick_exit(0);
    if (strcmp(function, "SIGKILL") == 0)
        raise(SIGKILL);
    fprintf(stderr, "ending-fixture: no such end: %s\n", function);
    return 2;
}

/* The p-functions search PATH for the fixture's own name, in a PATH that
 * holds its directory only. */
static int exec_by(const char *self, const char *function, long count) {
    allocate_blocks(count, 777);
    char directory[4096];
    snprintf(directory, sizeof directory, "%s", self);
    const char *name = strrchr(self, '/') + 1;
    setenv("PATH", dirname(directory), 1);
    char *argv[] = {(char *)name, "after-exec", NULL};
    if (strcmp(function, "execve") == 0)
        execve(self, argv, environ);
    else if (strcmp(function, "execv") == 0)
        execv(self, argv);
    else if (strcmp(function, "execvp") == 0)
        execvp(name, argv);
    else if (strcmp(function, "execvpe") == 0)
        execvpe(name, argv, environ);
    else if (strcmp(function, "execl") == 0)
        execl(self, name, "after-exec", (char *)NULL);
    else if (strcmp(function, "execle") == 0)
        execle(self, name, "after-exec", (char *)NULL, environ);
    else if (strcmp(function, "execlp") == 0)
        execlp(name, name, "after-exec", (char *)NULL);
    else if (strcmp(function, "fexecve") == 0)
        fexecve(open(self, O_RDONLY | O_CLOEXEC), argv, environ);
    else if (strcmp(function, "execveat") == 0)
        execveat(AT_FDCWD, self, argv, environ, 0);
    else {
        fprintf(stderr, "ending-fixture: no such exec: %s\n", function);
        return 2;
    }
    perror(function);
    return 125;
}

static int after_exec(void) {
    allocate_blocks(3, 555);
    return 0;
}

static int report_child(pid_t child) {
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        perror("ending-fixture: child");
        return 125;
    }
    printf("child %d status %d\n", (int)child, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    allocate_blocks(30, 999);
    return 0;
}

/* The child only calls what a child of vfork may call; it changes nothing of
 * its parent's memory itself. */
static int vfork_then(const char *action) {
    allocate_blocks(30, 777);
    char *true_argv[] = {"true", NULL};
    char *no_environment[] = {NULL};
    pid_t child = vfork();
    if (child == 0) {
        if (strcmp(action, "_exit") == 0)
            _exit(7);
        if (strcmp(action, "_Exit") == 0)
            _Exit(7);
        if (strcmp(action, "execve") == 0)
            execve("/bin/true", true_argv, no_environment);
        if (strcmp(action, "failed-execve") == 0)
            execve("/nonexistent/true", true_argv, no_environment);
        _exit(9);
    }
    return report_child(child);
}

static int spawn(void) {
    allocate_blocks(30, 777);
    char *true_argv[] = {"true", NULL};
    char *no_environment[] = {NULL};
    pid_t child = -1;
    if (posix_spawn(&child, "/bin/true", NULL, NULL, true_argv, no_environment) != 0)
        child = -1;
    return report_child(child);
}

static void end_from_handler(int signal_number) {
    (void)signal_number;
    _exit(5);
}

/* Standard output becomes a pipe with no room left, with a buffer that holds
 * the map's title (written before print_memory enters the allocator) but not
 * the lines after it, so that the first write, which it makes inside the
 * allocator, waits. */
static int interrupted(void) {
    allocate_blocks(30, 777);
    void (*print_memory)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "print_memory");
    int fds[2];
    if (!print_memory || pipe(fds) != 0) {
        fprintf(stderr, "ending-fixture: no print_memory or no pipe\n");
        return 125;
    }
    static char junk[4096];
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (write(fds[1], junk, sizeof junk) > 0) {
    }
    while (write(fds[1], junk, 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDOUT_FILENO);
    static char buffer[256];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    signal(SIGALRM, end_from_handler);
    alarm(1);
    print_memory();
    return 125;
}

int main(int argc, char **argv) {
    fprintf(stderr, "fixture pid %d\n", (int)getpid());
    if (argc == 4 && strcmp(argv[1], "end") == 0)
        return end_by(argv[2], strtol(argv[3], NULL, 10));
    if (argc == 4 && strcmp(argv[1], "exec") == 0)
        return exec_by(argv[0], argv[2], strtol(argv[3], NULL, 10));
    if (argc == 2 && strcmp(argv[1], "after-exec") == 0)
        return after_exec();
    if (argc == 3 && strcmp(argv[1], "vfork") == 0)
        return vfork_then(argv[2]);
    if (argc == 2 && strcmp(argv[1], "spawn") == 0)
        return spawn();
    if (argc == 2 && strcmp(argv[1], "interrupted") == 0)
        return interrupted();
    fprintf(stderr, "usage: ending-fixture end|exec FUNCTION COUNT | after-exec | vfork ACTION | "
                    "spawn | interrupted\n");
    return 2;
}
