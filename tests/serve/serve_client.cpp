/*
 * Starts the map-view binary as a child process, learns its port from what it prints on stderr,
 * and sends it raw GET requests over loopback. A request needs only the port number, and each one
 * opens and closes its own socket. Failed steps are recorded as non-fatal test failures, so
 * callers still get a value back and should check it.
 */
#include "serve_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

server::server(const std::string &history, const std::vector<std::string> &options) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> args = {MAP_VIEW, "serve", history};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers borrow the strings in `args`, which must stay unchanged until the spawn.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, MAP_VIEW, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that exits early gives end of file below instead
    // of a read that blocks forever.
    close(err[1]);
    // "map-view: serving H at http://127.0.0.1:PORT/"
    std::string said;
    char c;
    while (said.find("/\n") == std::string::npos && read(err[0], &c, 1) == 1)
        said += c;
    err_ = err[0];
    size_t at = said.find("http://127.0.0.1:");
    EXPECT_NE(at, std::string::npos) << said;
    if (at != std::string::npos)
        port = std::stoi(said.substr(at + 17));
}

server::~server() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    close(err_);
}

std::string server::host() const { return "127.0.0.1:" + std::to_string(port); }

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect: " << strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

response request(int port, const std::string &path, const char *host, const std::string &extra) {
    response r;
    int fd = connect_to(port);
    if (fd < 0)
        return r;
    // A server that does not answer fails the test, rather than hangs it.
    timeval patience{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string text = "GET " + path + " HTTP/1.1\r\n";
    if (host)
        text += std::string("Host: ") + host + "\r\n";
    // Each line in `extra` must bring its own "\r\n". Asking for a close lets the read loop below
    // end at end of file, without parsing a length.
    text += extra + "Connection: close\r\n\r\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string got;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t split = got.find("\r\n\r\n");
    // With no blank line, `split` is npos and all that came is the head.
    r.head = got.substr(0, split);
    r.body = split == std::string::npos ? "" : got.substr(split + 4);
    // "HTTP/1.1 200 OK" gives 200; any other opening leaves the status 0.
    if (got.compare(0, 9, "HTTP/1.1 ") == 0)
        r.status = std::stoi(got.substr(9, 3));
    return r;
}
