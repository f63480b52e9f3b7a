/*
 * Runs connection work on detached threads up to a fixed number and queues the rest, which threads
 * take over, oldest first, as they finish. The queue and the running count change only under
 * lock_, so work waits only while that many threads run. The two free functions adjust the
 * descriptor limit and the listening socket's backlog.
 */
#include "serve_connections.h"

#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

namespace map_view::serve {

void connection_threads::enqueue(std::function<void()> work) {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_ == most_) {
        waiting_.push_back(std::move(work));
        return;
    }
    ++running_;
    std::thread(&connection_threads::serve, this, std::move(work)).detach();
}

void connection_threads::serve(std::function<void()> work) {
    while (true) {
        work();
        std::lock_guard<std::mutex> hold(lock_);
        if (waiting_.empty()) {
            --running_;
            // Notified under the lock: shutdown cannot wake and return before this detached thread
            // is done with finished_.
            finished_.notify_all();
            return;
        }
        work = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

void connection_threads::shutdown() {
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [this] { return running_ == 0; });
}

size_t limit_descriptors() {
    constexpr size_t kept_back = 32;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 64;
    if (limit.rlim_cur > FD_SETSIZE) {
        limit.rlim_cur = FD_SETSIZE;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A limit of 1024 gives 992 connections; 64 or less gives 32.
    return limit.rlim_cur > 2 * kept_back ? limit.rlim_cur - kept_back : kept_back;
}

void widen_backlog(int port) {
    // Closed descriptors and ones that are not sockets fail getsockopt, and are passed over.
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
            continue;
        sockaddr_in address{};
        length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            listen(fd, SOMAXCONN);
    }
}

} // namespace map_view::serve
