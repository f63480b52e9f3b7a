#include "suppressions.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace map_view::calls {

suppressions default_suppressions() {
    return {{
        // The C library: stdio's buffers, the loader's link maps and thread
        // storage, name service modules, locale, iconv and time zone data.
        "_IO_file_doallocate",
        "_dl_*",
        "__nss_*",
        "_nl_*",
        "setlocale",
        "__gconv_*",
        "__tzfile_read",
        "tzset_internal",
        // The C++ runtime's pool for exceptions thrown when memory is out.
        "(anonymous namespace)::pool::pool*",
        // The Python interpreter's start: its runtime state and the modules
        // it imports to run at all.
        "pymain_init",
        "Py_InitializeFromConfig",
        "_PyRuntime_Initialize",
    }};
}

namespace {

std::string trimmed(const std::string &line) {
    size_t from = line.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    size_t to = line.find_last_not_of(" \t\r");
    return line.substr(from, to - from + 1);
}

} // namespace

bool read_suppressions(const std::string &path, suppressions *into, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        std::string p = trimmed(line.substr(0, line.find('#')));
        if (p.empty())
            continue;
        if (p.compare(0, 5, "leak:") == 0)
            p = trimmed(p.substr(5));
        else if (p.find(':') != std::string::npos && p.find("::") == std::string::npos) {
            // Another tool's kind ("race:", "called_from_lib:"): not a leak's.
            *error = path + ":" + std::to_string(number) + ": not a leak pattern: " + p;
            return false;
        }
        if (p.empty()) {
            *error = path + ":" + std::to_string(number) + ": an empty pattern";
            return false;
        }
        into->patterns.push_back(p);
    }
    return true;
}

bool pattern_matches(const std::string &pattern, const std::string &text) {
    // Iterative glob: on a mismatch, go back to the last '*' and let it take
    // one more character.
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool suppressed(const suppressions &s, const std::string &function, const std::string &text) {
    const std::string &name = function.empty() ? text : function;
    for (const std::string &p : s.patterns)
        if (pattern_matches(p, name))
            return true;
    return false;
}

} // namespace map_view::calls
