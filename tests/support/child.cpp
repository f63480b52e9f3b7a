/*
 * Forks a program, gathers its two outputs apart and reports how it ended. Standard output comes
 * back through a pipe, while standard error goes either to a pseudo-terminal read in the same loop
 * or to a temporary file read after the child is reaped. The loop runs until the pipe reaches its
 * end or the deadline passes.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

void drain(int fd, std::string &into) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        into.append(buffer, static_cast<size_t>(n));
}

std::string slurp(FILE *file) {
    std::string text;
    // The child wrote through a copy of this descriptor and so moved the shared offset to the end;
    // reading has to start over.
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

} // namespace

child_result run_child(const std::vector<std::string> &argv,
                       const child_options &options) {
    child_result result;
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        return result;
    FILE *err_file = nullptr;
    int terminal = -1, terminal_child = -1;
    if (options.stderr_on_terminal) {
        struct termios raw {};
        // Raw mode keeps the terminal from turning each newline into a carriage return and a
        // newline.
        cfmakeraw(&raw);
        if (openpty(&terminal, &terminal_child, nullptr, &raw, nullptr) != 0)
            return result;
    } else {
        err_file = tmpfile();
    }
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(options.stderr_on_terminal ? terminal_child : fileno(err_file),
             STDERR_FILENO);
        // Unset comes before set, so a name in both lists ends up set.
        for (const std::string &name : options.unset_env)
            unsetenv(name.c_str());
        for (const auto &[name, value] : options.set_env)
            setenv(name.c_str(), value.c_str(), 1);
        // This returns only on failure. _exit then leaves the stdio buffers copied from the parent
        // unflushed, so their text is not written twice.
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held this end open, the pipe would never report its end.
    close(out_pipe[1]);
    if (terminal_child >= 0)
        close(terminal_child);

    // Read both outputs as they come, so a chatty child never blocks.
    time_t deadline = time(nullptr) + options.timeout_seconds;
    bool out_open = true;
    while (out_open) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {terminal, POLLIN, 0}};
        // The one-second limit lets the deadline be checked even when the child is silent.
        int ready = poll(fds, terminal >= 0 ? 2 : 1, 1000);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
            if (n <= 0)
                out_open = false;
            else
                result.out.append(buffer, static_cast<size_t>(n));
        }
        if (terminal >= 0 && ready > 0 && (fds[1].revents & POLLIN)) {
            char buffer[4096];
            ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n > 0)
                result.err.append(buffer, static_cast<size_t>(n));
        }
        // Whole seconds are compared: with a timeout of 60 started at 1000, the kill comes at
        // 1061.
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_pipe[0]);
    if (terminal >= 0) {
        // What the child wrote last is still waiting on the terminal.
        fcntl(terminal, F_SETFL, O_NONBLOCK);
        // Without blocking, read fails once nothing is left, which ends the drain.
        drain(terminal, result.err);
        close(terminal);
    }
    if (err_file) {
        result.err = slurp(err_file);
        fclose(err_file);
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
