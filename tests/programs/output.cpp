/*
 * Turns a child's captured standard error into comparable records, and builds the environment
 * options and pointer texts that tests pass in or expect back. Log reading splits the text into
 * lines first, then separates each line's prefix from its message.
 */
#include "output.h"

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>

std::ostream &operator<<(std::ostream &out, const log_line &line) {
    return out << line.function << "(): " << line.message;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Gives one entry per input line, in order: "a.c:12:free(): done" becomes {"free", "done"}, and a
// line without that prefix is kept whole with an empty function.
std::vector<log_line> read_log(const std::string &text) {
    static const std::regex prefix(R"(^[^:]+:[0-9]+:(\w+)\(\): (.*)$)");
    std::vector<log_line> lines;
    for (const std::string &line : split_lines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, prefix))
            lines.push_back({match[1], match[2]});
        else
            lines.push_back({"", line});
    }
    return lines;
}

std::string pointer_text(uintptr_t address) {
    char text[32];
    snprintf(text, sizeof text, "%p", reinterpret_cast<void *>(address));
    return text;
}

child_options environment(std::vector<std::pair<std::string, std::string>> set,
                          std::vector<std::string> unset, int timeout_seconds) {
    child_options options;
    options.set_env = std::move(set);
    options.unset_env = std::move(unset);
    options.timeout_seconds = timeout_seconds;
    return options;
}
