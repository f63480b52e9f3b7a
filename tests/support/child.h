// Runs a program as a child process and collects what it wrote.
#ifndef TESTS_SUPPORT_CHILD_H
#define TESTS_SUPPORT_CHILD_H

#include <string>
#include <utility>
#include <vector>

struct child_options {
    std::vector<std::pair<std::string, std::string>> set_env; // added or replaced
    std::vector<std::string> unset_env;
    bool stderr_on_terminal = false; // standard error on a pseudo-terminal
    int timeout_seconds = 60;        // the child is killed after this long
};

struct child_result {
    int exit_code = -1; // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;    // standard output, through a pipe
    std::string err;    // standard error, through a file or the terminal
};

child_result run_child(const std::vector<std::string> &argv,
                       const child_options &options = {});

#endif
