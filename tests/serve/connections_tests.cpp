// map-view serve with clients that hold connections: hundreds open and
// idle, and some sending their request a byte at a time. Each of them holds
// a connection of its own; none of them may hold up anyone else's request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "child.h"
#include "files.h"
#include "serve_client.h"

namespace {

TEST(ServeConnections, IdleAndTricklingClientsHoldUpNoOtherRequest) {
    scratch_dir dir;
    const std::string history = dir.path() + "/h";
    child_result made = run_child({MAKE_HISTORY, "--records", "2000", "-o", history});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    server s(history);
    const std::string host = s.host();

    std::vector<int> idle, slow;
    for (int i = 0; i < 500; ++i)
        idle.push_back(connect_to(s.port));
    const std::string start = "GET /status HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
    for (int i = 0; i < 40; ++i) {
        slow.push_back(connect_to(s.port));
        ASSERT_EQ(send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(start.size()));
    }
    // A byte to each slow client's header every 50 ms while the probes run.
    std::atomic<bool> probed{false};
    std::thread trickle([&] {
        while (!probed)
            for (int fd : slow) {
                send(fd, "x", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50) / slow.size());
            }
    });
    for (const char *path : {"/status", "/map?at=1000", "/records?from=1&count=20", "/status",
                             "/chart?width=100"}) {
        SCOPED_TRACE(path);
        const auto begun = std::chrono::steady_clock::now();
        response r = request(s.port, path, host.c_str());
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_LT(took, std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    probed = true;
    trickle.join();
    for (int fd : idle)
        close(fd);
    for (int fd : slow)
        close(fd);
}

} // namespace
