// map-view record [options] [--] COMMAND [ARGS...]: runs the command with the
// allocator preloaded, every process recorded into one new run folder (its
// history in the compact form, its map at exit, its trace lines), and then
// says what the run left and what to type next.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "output.h"
#include "run_choice.h"
#include "run_folder.h"
#include "run_tree.h"
#include "terminal.h"
#include "text.h"

namespace map_view {

namespace {

struct record_options {
    std::string folder; // -o; empty: named for the command and the time
    std::string strategy, frames;
    bool scribble = false;
    std::vector<char *> command; // null-terminated for execvp
};

const char *const strategies[] = {"first_fit", "best_fit", "worst_fit"};

bool names_strategy(const std::string &value) {
    for (const char *s : strategies)
        if (value == s)
            return true;
    return false;
}

// -1 with *o filled, or the status to end with.
int record_arguments(int argc, char **argv, record_options *o) {
    int i = 0;
    auto value = [&](const char *option) -> const char * {
        if (i + 1 < argc)
            return argv[++i];
        usage_error("record", std::string(option) + " needs a value");
        return nullptr;
    };
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        const char *v = nullptr;
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--help" || arg == "-h") {
            return print_help("record");
        } else if (arg == "-o") {
            if (!(v = value("-o")))
                return 2;
            o->folder = v;
        } else if (arg == "--strategy") {
            if (!(v = value("--strategy")))
                return 2;
            o->strategy = v;
            if (!names_strategy(v) && o->strategy != "none")
                return usage_error("record", "--strategy is one of first_fit, best_fit, "
                                   "worst_fit, none");
        } else if (arg == "--frames") {
            if (!(v = value("--frames")))
                return 2;
            char *end;
            long n = strtol(v, &end, 10);
            if (!*v || *end || n < 1 || n > 256)
                return usage_error("record", "--frames needs a number from 1 to 256");
            o->frames = v;
        } else if (arg == "--scribble") {
            o->scribble = true;
        } else {
            return usage_error("record", "unexpected argument '" + arg + "'");
        }
    }
    if (i == argc)
        return usage_error("record", "no command given");
    o->command.assign(argv + i, argv + argc);
    o->command.push_back(nullptr);
    return -1;
}

// The allocator's library beside this program, else where the installation
// puts it; empty with a message when neither is there.
std::string find_library() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::cerr << "map-view: record: cannot find map-view's own file: " << strerror(errno)
                  << "\n";
        return "";
    }
    std::string here(self, static_cast<size_t>(n));
    here.erase(here.rfind('/') + 1);
    for (std::string directory : {here, here + INSTALLED_LIBRARY_DIR + "/"}) {
        std::string library = directory + ALLOCATOR_LIBRARY_FILE;
        char real[PATH_MAX];
        if (access(library.c_str(), R_OK) == 0 && realpath(library.c_str(), real)) {
            // The dynamic loader splits LD_PRELOAD at blanks and colons.
            if (strpbrk(real, " :")) {
                std::cerr << "map-view: record: " << real
                          << ": a path with a blank or a colon cannot be preloaded\n";
                return "";
            }
            return real;
        }
    }
    std::cerr << "map-view: record: " << ALLOCATOR_LIBRARY_FILE << " is neither beside "
              << here << " nor in " << here << INSTALLED_LIBRARY_DIR << "\n";
    return "";
}

// The command's name and the local time: "python3-20270102-061500".
std::string default_folder(const char *command) {
    std::string name = command;
    name.erase(0, name.rfind('/') + 1);
    if (name.empty() || name[0] == '.')
        name = "run" + name;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime_r(&now, &local));
    return name + "-" + stamp;
}

// Makes the run folder new (an empty one named by -o will do too); false
// with its line written.
bool make_folder(record_options *o) {
    const bool named = !o->folder.empty();
    const std::string base = named ? o->folder : default_folder(o->command[0]);
    for (unsigned n = 1; n < 1000; ++n) {
        std::string folder = n == 1 ? base : base + "." + std::to_string(n);
        if (mkdir(folder.c_str(), 0777) == 0) {
            o->folder = folder;
            return true;
        }
        if (errno != EEXIST)
            break;
        if (named) {
            if (rmdir(folder.c_str()) == 0 && mkdir(folder.c_str(), 0777) == 0) {
                o->folder = folder;
                return true;
            }
            std::cerr << "map-view: record: " << folder << " exists and is not empty\n";
            return false;
        }
    }
    std::cerr << "map-view: record: cannot make " << base << ": " << strerror(errno) << "\n";
    return false;
}

// The environment the command runs in: the library preloaded, the files
// named into the folder, and what the options ask for.
void set_environment(const record_options &o, const std::string &library) {
    const char *preload = getenv("LD_PRELOAD");
    std::string value = library + (preload && *preload ? ":" + std::string(preload) : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    // Whole paths, for the processes that change directory.
    char whole[PATH_MAX];
    const std::string in =
        std::string(realpath(o.folder.c_str(), whole) ? whole : o.folder.c_str()) + "/";
    setenv("ALLOCATOR_HISTORY", (in + "history.%p.zst").c_str(), 1);
    setenv("ALLOCATOR_MAP_AT_EXIT", (in + "map.%p").c_str(), 1);
    setenv("ALLOCATOR_LOG", (in + "log.%p").c_str(), 1);
    if (!o.strategy.empty())
        setenv("ALLOCATOR_ALGORITHM", o.strategy.c_str(), 1);
    if (!o.frames.empty())
        setenv("ALLOCATOR_HISTORY_FRAMES", o.frames.c_str(), 1);
    if (o.scribble)
        setenv("ALLOCATOR_SCRIBBLE", "1", 1);
}

// One line when ALLOCATOR_ALGORITHM names no strategy, for which the
// allocator reuses nothing.
void warn_of_unknown_strategy() {
    const char *asked = getenv("ALLOCATOR_ALGORITHM");
    if (asked && !names_strategy(asked))
        std::cerr << "map-view: record: warning: ALLOCATOR_ALGORITHM=\"" << asked
                  << "\" is not first_fit, best_fit or worst_fit: nothing is reused\n";
}

// Runs the command and waits for it; its status as a shell gives it: the
// exit status, 128 + the signal that ended it, 127 when it is not found and
// 126 when it cannot be run.
int run_command(const record_options &o, int *signal) {
    // As a shell does, the terminal's interrupt and quit reach the command
    // alone, so that the run is still summed up after ^C.
    struct sigaction ignore = {}, old_int, old_quit;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        execvp(o.command[0], o.command.data());
        int failed = errno;
        fprintf(stderr, "map-view: record: %s: %s\n", o.command[0], strerror(failed));
        _exit(failed == ENOENT ? 127 : 126);
    }
    int status = 0;
    if (child < 0) {
        std::cerr << "map-view: record: cannot start " << o.command[0] << ": " << strerror(errno)
                  << "\n";
        status = 125;
    } else {
        int wstatus;
        while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
        }
        *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
        status = *signal ? 128 + *signal : WEXITSTATUS(wstatus);
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
}

// Which images the summary shows: the main one, those that asked for a
// quarter of its bytes or more or whose peak came within a quarter of its
// peak, and the images and processes that led to them, so that the tree
// stays a tree. A shell's or pyenv's many small subshells stay out.
std::vector<bool> shown_images(const std::vector<history_summary> &all, size_t main) {
    std::vector<long> led_by(all.size(), -1);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].replaced_by >= 0)
            led_by[static_cast<size_t>(all[i].replaced_by)] = static_cast<long>(i);
        for (size_t child : all[i].forks)
            led_by[child] = static_cast<long>(i);
    }
    std::vector<bool> shown(all.size(), false);
    for (size_t i = 0; i < all.size(); ++i)
        if (i == main || all[i].asked >= all[main].asked / 4 ||
            all[i].peak_in_use >= all[main].peak_in_use / 4)
            for (long k = static_cast<long>(i); k >= 0 && !shown[static_cast<size_t>(k)];
                 k = led_by[static_cast<size_t>(k)])
                shown[static_cast<size_t>(k)] = true;
    return shown;
}

// A process and what it forked, one line an image shown.
void write_process(output &out, const std::vector<history_summary> &all, size_t first,
                   size_t depth, size_t main, const std::vector<bool> &shown) {
    for (long i = static_cast<long>(first); i >= 0; i = all[static_cast<size_t>(i)].replaced_by) {
        const size_t k = static_cast<size_t>(i);
        const history_summary &s = all[k];
        if (shown[k])
            out << "  " << std::string(depth * 2, ' ') << (k == first ? "" : "exec ") << s.head.pid
                << ' ' << quoted_program(s.head.program) << ": " << s.records << " records, peak "
                << bytes_text(s.peak_in_use) << (k == main ? "  <- main process" : "") << '\n';
        for (size_t child : s.forks)
            write_process(out, all, child, depth + 1, main, shown);
    }
}

// What the run left, on standard error after the command's own output: its
// folder, its processes as a tree, and the commands to type next.
void summarize_run(const record_options &o, int status, int signal) {
    std::vector<history_summary> all;
    std::vector<std::string> files;
    run_files_named({o.folder}, &files);
    for (const std::string &file : files) {
        history_summary s;
        if (looks_like_history(file) && summarize_history(file, true, &s) == 0)
            all.push_back(std::move(s));
    }
    output out(stderr);
    out << "\nmap-view record: " << o.command[0];
    if (signal)
        out << " ended by signal " << static_cast<uint64_t>(signal) << " (" << strsignal(signal)
            << ")";
    else
        out << " exited with status " << static_cast<uint64_t>(status);
    out << "; the run is in " << o.folder << "/\n";
    if (all.empty()) {
        out << "  no process recorded anything (a program linked statically, or with raised "
               "privileges, is not recorded)\n";
        out.finish();
        return;
    }
    link_images(&all);
    const size_t main = main_image(all);
    const std::vector<bool> shown = shown_images(all, main);
    for (size_t root : tree_roots(all))
        write_process(out, all, root, 0, main, shown);
    if (size_t hidden = static_cast<size_t>(std::count(shown.begin(), shown.end(), false)))
        out << "  and " << hidden << (hidden == 1 ? " smaller history: " : " smaller histories: ")
            << "map-view list --tree " << o.folder << '\n';
    out << "main process (the most bytes asked for): " << all[main].file << "\n"
        << "next (on the main process; --pid P for another):\n"
        << "  map-view summary " << o.folder << "\n"
        << "  map-view list --tree " << o.folder << "\n"
        << "  map-view callers " << o.folder << "\n"
        << "  map-view timeline " << o.folder << " > " << o.folder << "/timeline.html\n"
        << "  map-view check " << o.folder << "\n";
    out.finish();
}

} // namespace

int run_record(int argc, char **argv) {
    record_options o;
    if (int status = record_arguments(argc, argv, &o); status >= 0)
        return status;
    std::string library = find_library();
    if (library.empty() || !make_folder(&o))
        return 125;
    set_environment(o, library);
    if (o.strategy != "none")
        warn_of_unknown_strategy();
    int signal = 0;
    int status = run_command(o, &signal);
    summarize_run(o, status, signal);
    return status;
}

} // namespace map_view
