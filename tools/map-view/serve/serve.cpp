// map-view serve HISTORY [--port P] [--follow]: the timeline of a history of
// any size, served to a browser on the loopback address. The history is read
// once, on a thread of its own (serve_index.h keeps checkpoints and the
// chart, never the records); the page (page.h) is served as soon as the
// server listens, and asks for what it shows: the chart at its width and
// the records around a step (serve_window.h).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "commands.h"
#include "run_choice.h"
#include "run_folder.h"
#include "serve_connections.h"
#include "serve_http.h"
#include "serve_index.h"
#include "serve_window.h"

namespace map_view {

namespace {

struct serve_options {
    std::string path;
    int port = 0;
    bool follow = false;
    uint64_t whole = serve::window_limits{}.whole;
};

// -1 with *options filled, or the status to end with.
int serve_arguments(int argc, char **argv, serve_options *options) {
    std::vector<std::string> named;
    uint64_t pid = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return print_help("serve");
        }
        if (arg == "--follow") {
            options->follow = true;
        } else if (arg == "--port") {
            if (i + 1 == argc)
                return usage_error("serve", "--port needs a number");
            char *end = nullptr;
            long port = strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || port < 0 || port > 65535)
                return usage_error("serve", std::string("not a port number: ") + argv[i]);
            options->port = static_cast<int>(port);
        } else if (arg == "--whole") {
            char *end = nullptr;
            if (i + 1 == argc || !*argv[i + 1] ||
                (options->whole = strtoull(argv[i + 1], &end, 10), *end))
                return usage_error("serve", "--whole needs a number of records");
            ++i;
        } else if (int status = pid_option("serve", argc, argv, &i, &pid)) {
            if (status == 2)
                return 2;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("serve", "unknown option " + arg);
        } else {
            named.push_back(arg);
        }
    }
    if (named.empty())
        return usage_error("serve", "no HISTORY given");
    return main_history("serve", named, pid, &options->path);
}

// What standard error says of the first reading: on a terminal, one line
// rewritten every second; else a line every ten seconds; then how long it
// took.
struct reading_report {
    using clock = std::chrono::steady_clock;
    bool terminal = isatty(2) != 0;
    clock::time_point begun = clock::now(), said = begun;
    bool caught_up = false;

    void read(const serve::progress &p, bool more, bool follow) {
        const auto now = clock::now();
        if (!more && !caught_up) {
            caught_up = true;
            double seconds = std::chrono::duration<double>(now - begun).count();
            fprintf(stderr, "%smap-view: read %llu records (%.1f MB) in %.2f s%s\n",
                    terminal && said != begun ? "\r\033[K" : "",
                    static_cast<unsigned long long>(p.records), p.bytes / 1e6, seconds,
                    follow && !p.ended ? "; following the file as it grows" : "");
        } else if (more && !caught_up && now - said >= std::chrono::seconds(terminal ? 1 : 10)) {
            said = now;
            fprintf(stderr, "%smap-view: reading: %llu records, %.0f of %.0f MB%s",
                    terminal ? "\r\033[K" : "", static_cast<unsigned long long>(p.records),
                    p.bytes / 1e6, p.file_bytes / 1e6, terminal ? "" : "\n");
        }
    }
};

// A program's exit record may be followed by the few records of what it
// frees after it (other threads, late destructors): its history is whole
// once it has not grown for this long after the exit record.
constexpr auto quiet_after_exit = std::chrono::seconds(1);

// Reads the history while the server answers: once to its end, then, when
// following, whatever the file grows by, until the program has ended. A
// followed file cut and written anew (a program run again into it) is read
// afresh from its start. A history that cannot be read on (a line that is
// not a record, a record the list does not allow) is refused as every
// command refuses it: its one line, then `failed`.
void read_history_file(serve::history_index *index, bool follow, const std::atomic<bool> *stop,
                       const std::function<void()> &failed) {
    using clock = std::chrono::steady_clock;
    reading_report report;
    uint64_t reads = 0;
    clock::time_point quiet_since{};
    auto read_afresh = [&] {
        if (!follow || !index->restart_if_rewritten())
            return false;
        fprintf(stderr, "map-view: %s was written anew; reading it from its start\n",
                index->name().c_str());
        report = reading_report{};
        return true;
    };
    while (!stop->load()) {
        read_afresh();
        bool more = index->read_more(!follow);
        // The stretches parsed on other threads leave their memory free in
        // those threads' arenas, and dropped checkpoints leave holes: given
        // back now and then, so that what stays resident is what is kept.
        if (++reads % 16 == 0 || !more)
            malloc_trim(0);
        serve::progress p = index->status();
        if (p.failed) {
            // Written anew while it was being read: what was read is not
            // the history, nor is the fault.
            if (read_afresh())
                continue;
            std::cerr << "map-view: " << p.error << "\n";
            failed();
            return;
        }
        report.read(p, more, follow);
        if (more) {
            quiet_since = clock::time_point{};
            continue;
        }
        if (follow && p.ended && quiet_since == clock::time_point{})
            quiet_since = clock::now();
        if (!follow || (p.ended && clock::now() - quiet_since >= quiet_after_exit)) {
            index->finish();
            if (follow)
                fprintf(stderr, "map-view: the program has ended: %llu records\n",
                        static_cast<unsigned long long>(p.records));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int run_serve(int argc, char **argv) {
    serve_options options;
    if (int status = serve_arguments(argc, argv, &options); status >= 0)
        return status;

    // Each step reads its stretch of the file again, from its offset.
    struct stat st;
    if (stat(options.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::cerr << "map-view: serve reads " << options.path
                  << " again at every step, and it is not a regular file (a pipe, a fifo or a "
                     "device): save it to a file first\n";
        return 2;
    }
    serve::history_index index;
    std::string error;
    if (!index.open(options.path, &error)) {
        std::cerr << "map-view: " << error << "\n";
        return 2;
    }
    httplib::Server server;
    const size_t connections = serve::limit_descriptors();
    server.new_task_queue = [connections] { return new serve::connection_threads(connections); };
    // A browser's connection stays open between its requests, polling
    // included; one left idle is closed after a while, its thread with it.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(5);
    const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                       : (server.bind_to_port("127.0.0.1", options.port)
                                              ? options.port
                                              : -1);
    if (port < 0) {
        std::cerr << "map-view: cannot listen on 127.0.0.1"
                  << (options.port ? ":" + std::to_string(options.port) : std::string()) << ": "
                  << strerror(errno) << "\n";
        return 2;
    }
    serve::widen_backlog(port);
    serve::window_limits windows;
    windows.whole = options.whole;
    serve::add_routes(&server, &index, port, options.follow, windows);

    std::atomic<bool> stop{false}, refused{false};
    // The server stops once it listens (a stop before that is lost).
    auto refuse = [&] {
        refused = true;
        while (!stop.load() && !server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.stop();
    };
    fprintf(stderr, "map-view: serving %s at http://127.0.0.1:%d/\n", options.path.c_str(), port);
    std::thread reader(read_history_file, &index, options.follow, &stop, refuse);
    bool listened = server.listen_after_bind();
    stop = true;
    reader.join();
    if (refused)
        return 1;
    return listened ? 0 : 2;
}

} // namespace map_view
