// Running the programs, and reading the allocator's diagnostic lines
// ("file:line:function(): message") back from their standard error.
#ifndef TESTS_PROGRAMS_OUTPUT_H
#define TESTS_PROGRAMS_OUTPUT_H

#include "child.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Options for run_child with these variables set and those removed.
child_options environment(std::vector<std::pair<std::string, std::string>> set,
                          std::vector<std::string> unset = {},
                          int timeout_seconds = 60);

struct log_line {
    std::string function; // empty when the line is not a diagnostic line
    std::string message;  // the text after the prefix, or the whole line

    bool operator==(const log_line &other) const {
        return function == other.function && message == other.message;
    }
};

std::ostream &operator<<(std::ostream &out, const log_line &line);

std::vector<log_line> read_log(const std::string &text);

std::vector<std::string> split_lines(const std::string &text);

// The text of a pointer as the allocator's "%p" writes it.
std::string pointer_text(uintptr_t address);

#endif
