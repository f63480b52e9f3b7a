// Leak suppressions: frame patterns whose stacks' leaks are left out of what
// a process never released. A file holds one pattern a line, `leak:PATTERN`
// (a bare PATTERN is taken the same), `#` starting a comment; a pattern
// matches a frame's function (or, where nothing names it, its text) with `*`
// for any run of characters and `?` for one, and otherwise as a whole: `*`
// at both ends matches anywhere.
//
// The defaults leave out what the C and C++ runtimes and the Python
// interpreter allocate once for the life of the process and never free by
// design: stdio's buffers, the loader's and the thread library's tables,
// locale, iconv and time zone data, the C++ runtime's emergency exception
// pool, and the interpreter's own state (freed only by a debug build).
#ifndef MAP_VIEW_SUPPRESSIONS_H
#define MAP_VIEW_SUPPRESSIONS_H

#include <string>
#include <vector>

namespace map_view::calls {

struct suppressions {
    std::vector<std::string> patterns;
};

// The default patterns.
suppressions default_suppressions();

// Adds the patterns of the file at `path`; false with "cannot open ...: why"
// or "path:line: ..." in *error.
bool read_suppressions(const std::string &path, suppressions *into, std::string *error);

// Whether `pattern` matches `text` whole, `*` and `?` as wildcards.
bool pattern_matches(const std::string &pattern, const std::string &text);

// Whether any pattern matches the function, or the text when there is none.
bool suppressed(const suppressions &s, const std::string &function, const std::string &text);

} // namespace map_view::calls

#endif
