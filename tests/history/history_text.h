// Reading the files a recorded run leaves (histories and maps at exit) as the
// format describes them, independently of map-view, and running map-view's
// replay and check on them.
#ifndef TESTS_HISTORY_HISTORY_TEXT_H
#define TESTS_HISTORY_HISTORY_TEXT_H

#include <string>
#include <vector>

#include "child.h"
#include "files.h"

struct history_record {
    unsigned long seq = 0;
    unsigned long long time = 0; // the second field: microseconds since the start
    std::string tid;
    std::string call;
    // The call, its arguments, result and effects: the line without its
    // sequence number, time, thread and frames.
    std::string what;
    std::string line;
    // Return addresses, innermost first: from st= through the stack lines,
    // or from at= when the recorder's table was full.
    std::vector<unsigned long long> frames;
    bool frames_inline = false; // at= rather than st=
};

// A `stack <id> <parent> <address>` line.
struct stack_node {
    unsigned long parent = 0;
    unsigned long long address = 0;
};

struct history_text {
    std::string path;
    std::string error; // empty when the file is laid out as the format says
    std::string version; // "2"
    std::string pid, ppid, program;
    int frame_limit = 0;
    std::vector<stack_node> stacks; // stacks[id - 1]
    std::vector<std::string> snapshot; // "snapshot ..." to "end-snapshot", when present
    std::vector<history_record> records;
    bool has_exit = false;
};

history_text read_history_text(const std::string &path);

// The file's text: as it is, or decompressed when it starts with zstd's magic
// number.
std::string read_history_file(const std::string &path);

// The fields of a line, split at spaces outside quoted strings.
std::vector<std::string> fields(const std::string &line);

// The snapshot as print_memory would print that list.
std::string snapshot_as_map(const std::vector<std::string> &snapshot);

// The files in `dir` whose names start with `prefix` (e.g. "h."), as read.
std::vector<history_text> histories_in(const std::string &dir, const std::string &prefix);

// A map at exit: its "# pid" line and its end line split off the map itself.
struct exit_map {
    std::string path;
    std::string pid, program; // from the "# pid P ppid Q program "..." ended T" line
    std::string map;          // from the title line to the last block line
    bool whole = false;       // the file ended with the end line
};

exit_map read_exit_map(const std::string &path);
std::vector<exit_map> maps_in(const std::string &dir, const std::string &prefix);

// Where two texts part: the first line that differs in each, for a failure
// message that fits on a screen.
std::string parting_line(const std::string &expected, const std::string &actual);

// The end of a long output, for a failure message.
std::string tail(const std::string &text, size_t bytes = 2000);

child_result map_view(const std::vector<std::string> &arguments);


#endif
