// map-view: pictures of the allocator's memory maps, and the tools that read
// its histories. The first argument names the command; without one, map-view
// draws a map.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "manual.h"

using namespace map_view;

namespace {

// One row of the dispatch table: the word that selects a command and the function that carries it
// out. main compares the word with the first argument byte by byte, so case matters and an
// abbreviation such as sim does not select simulate. What the function returns becomes the
// process's exit status without translation, so a command has to keep to the statuses the manual's
// last lines promise: 0, 1 or 2.
struct command {
    // Handed to strcmp as it is, so it must be a terminated string and not null. The rows below
    // use literals, which last as long as the program, and nothing here has to release them.
    const char *name;
    // Gets the arguments behind the command's name, not the usual main layout: argv[0] is already
    // the first argument of the command. For map-view replay h.txt --at 5, argc is 3 and argv[0]
    // is h.txt. With no further arguments argc is 0 and argv[0] is the null pointer that ends the
    // argument list, so a command must look at argc before it reads argv[0].
    int (*run)(int argc, char **argv);
};

const command commands[] = {
    {"list", run_list},
    {"replay", run_replay},
    {"check", run_check},
    {"callers", run_callers},
    {"summary", run_summary},
    {"timeline", run_timeline},
    {"simulate", run_simulate},
    {"serve", run_serve},
    {"dump", run_dump},
    {"pack", run_pack},
    {"record", run_record},
    {"summary", run_summary},
};

// A first argument that is no command, no option, no path and no file in
// this folder was meant as a command: drawing it would only say that the
// file cannot be opened.
bool unknown_command(const char *word) {
    return word[0] != '-' && !strchr(word, '/') && access(word, F_OK) != 0 && errno == ENOENT;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        for (const command &c : commands)
            if (strcmp(argv[1], c.name) == 0)
                return c.run(argc - 2, argv + 2);
        if (unknown_command(argv[1])) {
            std::cerr << "map-view: no command or file named '" << argv[1]
                      << "'; the commands: " << command_names() << "\nsee map-view --help\n";
            return 2;
        }
    }
    return run_draw(argc - 1, argv + 1);
}
