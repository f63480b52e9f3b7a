// How serve's HTTP server gives its connections threads: one each, while
// fewer than `most` are open, so that clients that hold a connection open
// and idle, or send a request a byte at a time, hold up no one but
// themselves. The library's own pool has a thread per core, which a few
// such clients fill, leaving every other request queued behind them.
// Past `most`, a connection waits for one of the threads to finish.
#ifndef MAP_VIEW_SERVE_CONNECTIONS_H
#define MAP_VIEW_SERVE_CONNECTIONS_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace map_view::serve {

class connection_threads : public httplib::TaskQueue {
public:
    explicit connection_threads(size_t most) : most_(most) {}
    // A connection's work: on a thread of its own, or queued.
    void enqueue(std::function<void()> work) override;
    // Waits for the threads to finish the connections they have.
    void shutdown() override;

private:
    // A thread's life: its first connection, then any that wait.
    void serve(std::function<void()> work);

    const size_t most_;
    std::mutex lock_;
    std::condition_variable finished_;
    std::deque<std::function<void()>> waiting_;
    size_t running_ = 0;
};

// Keeps the process's descriptors below what the library's select() can
// watch (past it, a connection is not accepted until another closes,
// rather than watched out of bounds), and returns how many connections
// can be open at once: those descriptors, less a few for the history file,
// the listening socket and the standard streams.
size_t limit_descriptors();

// The library listens with a backlog of five connections and has no way to
// change it: in a burst of clients connecting at once, each one past the
// fifth waits a second for its connection to be tried again. Finds the
// socket listening at `port` and listens on it again with the system's
// largest backlog, which Linux takes as the new one.
void widen_backlog(int port);

} // namespace map_view::serve

#endif
