// map-view's commands. Each takes the arguments after its name (for draw,
// all of them) and returns the exit status: 0 done, 1 the input is not what
// it should be (or, for check, a rule is broken), 2 usage or I/O error.
#ifndef MAP_VIEW_COMMANDS_H
#define MAP_VIEW_COMMANDS_H

#include <cstddef>
#include <string>

#include "manual.h"

namespace map_view {

int run_draw(int argc, char **argv);
int run_list(int argc, char **argv);
int run_replay(int argc, char **argv);
int run_check(int argc, char **argv);
int run_callers(int argc, char **argv);
int run_summary(int argc, char **argv);
int run_timeline(int argc, char **argv);
int run_simulate(int argc, char **argv);

int run_serve(int argc, char **argv);
int run_dump(int argc, char **argv);
int run_pack(int argc, char **argv);
int run_record(int argc, char **argv);

// The flat list of call sites (callers --sites) of the history at `path`, as
// text, its names cut to `line_width` columns (0: whole), or JSON; the exit
// status.
int write_sites(const std::string &path, bool json, size_t line_width);

// Reads a whole file, or standard input for "-"; false with a message
// ("cannot open x: reason") in *error. With `long_line`, the text is a
// map's: at a line that runs past line_limit (line_limit.h) with no
// newline the reading stops, false with *long_line set to its number and
// *error to what is said of it.
bool read_input(const std::string &path, std::string *text, std::string *error,
                size_t *long_line = nullptr);
// The same from a descriptor open already, appending to what *text holds
// (the first bytes, read to see what the input is); `name` is used in
// messages.
bool read_descriptor(int fd, const std::string &name, std::string *text, std::string *error,
                     size_t *long_line = nullptr);

// Writes `text` on standard output; 0, or 2 with a line on standard error
// when it cannot be written.
int write_output(const std::string &text);

// Writes "map-view: <file>:<line>: <error>" for input that is not a map
// (without ":<line>" when the line is 0).
void report_input_error(const std::string &file, size_t line, const std::string &error);

} // namespace map_view

#endif
