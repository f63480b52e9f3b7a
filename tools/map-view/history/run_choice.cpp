/*
 * Picks the one history a command works on from the files and folders named on its command line.
 * history_arguments parses the options and hands the names to main_history, which has
 * histories_named expand them and keep the files that looks_like_history accepts. read_member then
 * reads each candidate through to total the bytes asked for, and main_member picks the largest.
 * main_history returns -1 when a history was chosen and the command should go on, else the exit
 * status.
 */
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "run_choice.h"
#include "run_folder.h"
#include "text.h"

namespace map_view {

bool looks_like_history(const std::string &path) {
    if (path == "-")
        return false;
    // Only a file is a history: a pipe or a device among a run's files is
    // neither read nor waited on (opened without blocking, for a pipe no
    // one writes).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char start[18];
    ssize_t n = read(fd, start, sizeof start);
    close(fd);
    static const unsigned char zstd[4] = {0x28, 0xb5, 0x2f, 0xfd};
    // A zstd file is taken on its four magic bytes alone, whatever it holds; plain text must show
    // all 18 bytes. A failed read gives n = -1, which neither test accepts.
    return (n >= 4 && memcmp(start, zstd, 4) == 0) ||
           (n == 18 && memcmp(start, "allocator-history ", 18) == 0);
}

int histories_named(const char *command, const std::vector<std::string> &arguments,
                    std::vector<std::string> *histories) {
    // A single name that is no folder is passed on unchecked, so "-" or a pipe still works, and a
    // bad file is left to the reader that opens it.
    if (arguments.size() == 1 && !is_folder(arguments[0])) {
        *histories = arguments;
        return 0;
    }
    for (const std::string &argument : arguments) {
        std::vector<std::string> files;
        if (int status = run_files_named({argument}, &files))
            return status;
        size_t before = histories->size();
        for (const std::string &file : files)
            if (looks_like_history(file))
                histories->push_back(file);
        // Other files are dropped silently, but a folder that adds no history is an error even
        // when earlier arguments added some.
        if (histories->size() == before && is_folder(argument)) {
            std::cerr << "map-view: " << command << ": " << argument << " holds no history\n";
            return 2;
        }
    }
    if (histories->empty()) {
        std::cerr << "map-view: " << command << ": none of the files named is a history\n";
        return 2;
    }
    return 0;
}

bool read_member(const std::string &path, run_member *m) {
    history::history_reader reader;
    reader.expand_frames(false);
    if (!reader.open(path)) {
        std::cerr << "map-view: " << reader.error() << "\n";
        return false;
    }
    while (const history::record *r = reader.next())
        if (history::allocates(r->call) && r->result == history::result_kind::pointer)
            m->asked += history::requested(*r);
    // next() ends the loop both at the end and on an error, so the error is checked here. m->asked
    // then holds a partial sum, and the caller must drop m.
    if (!reader.error().empty()) {
        std::cerr << "map-view: " << reader.error() << "\n";
        return false;
    }
    m->file = path;
    m->head = reader.head();
    m->records = reader.records();
    return true;
}

size_t main_member(const std::vector<run_member> &all) {
    size_t chosen = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        const run_member &a = all[i], &b = all[chosen];
        // More bytes asked for wins, then more records, then the later start; on a full tie the
        // earlier index stays. With 500 bytes each and 20 records against 30, the second is
        // chosen. An empty list gives 0, so callers check for that first.
        if (a.asked != b.asked       ? a.asked > b.asked
            : a.records != b.records ? a.records > b.records
                                     : a.head.start > b.head.start)
            chosen = i;
    }
    return chosen;
}

int main_history(const char *command, const std::vector<std::string> &arguments, uint64_t pid,
                 std::string *chosen) {
    std::vector<std::string> files;
    if (int status = histories_named(command, arguments, &files))
        return status;
    // With one file and no pid there is nothing to compare, so it is not read here.
    if (files.size() == 1 && !pid) {
        *chosen = files[0];
        return -1;
    }
    std::vector<run_member> all;
    for (const std::string &file : files) {
        run_member m;
        // An unreadable file is reported by read_member and skipped; the others still compete.
        if (read_member(file, &m) && (!pid || m.head.pid == pid))
            all.push_back(std::move(m));
    }
    if (all.empty()) {
        std::cerr << "map-view: " << command << ": ";
        if (pid)
            std::cerr << "no history of pid " << pid << " among the " << files.size()
                      << " named\n";
        else
            std::cerr << "none of the " << files.size() << " histories could be read\n";
        return pid ? 2 : 1;
    }
    const run_member &c = all[main_member(all)];
    *chosen = c.file;
    if (all.size() == 1 && files.size() == 1)
        return -1;
    std::cerr << "map-view: " << command << ": " << c.file << " (pid " << c.head.pid << ' '
              << quoted_program(c.head.program) << ")";
    if (pid && all.size() == 1)
        std::cerr << "\n";
    else if (pid)
        std::cerr << ": the most bytes asked for of its " << all.size() << " images\n";
    else
        std::cerr << ": the most bytes asked for of " << all.size()
                  << " histories; --pid for another\n";
    return -1;
}

int history_arguments(const char *command, int argc, char **argv, std::string *path,
                      const char *flag, bool *flag_set) {
    std::vector<std::string> named;
    uint64_t pid = 0;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return print_help(command);
        }
        if (flag && arg == flag) {
            *flag_set = true;
            continue;
        }
        // Tried before the leading dash test, which would refuse the option. It gets &i so that it
        // can step over a value.
        if (int status = pid_option(command, argc, argv, &i, &pid)) {
            if (status == 2)
                return 2;
            continue;
        }
        // A lone "-" has size 1 and passes as a name, for standard input.
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error(command, "unexpected argument '" + arg + "'");
        named.push_back(arg);
    }
    if (named.empty())
        return usage_error(command, "no history given");
    return main_history(command, named, pid, path);
}

} // namespace map_view
