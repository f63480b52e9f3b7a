// map-view serve as the tests meet it: run on a port of the kernel's
// choosing and stopped at the end, and asked one request at a time, written
// as it goes on the wire.
#ifndef TESTS_SERVE_CLIENT_H
#define TESTS_SERVE_CLIENT_H

#include <string>
#include <vector>

#include <sys/types.h>

class server {
public:
    explicit server(const std::string &history, const std::vector<std::string> &options = {});
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    int port = 0;
    // "127.0.0.1:PORT", the Host header it answers.
    std::string host() const;

private:
    pid_t pid_ = 0;
    int err_ = -1;
};

struct response {
    int status = 0; // 0 when no answer came (within 5 s)
    std::string head, body;
};

// A socket connected to the loopback at `port`, or -1 (and a failure).
int connect_to(int port);

// One request: `host` is the Host header's value, none when null.
response request(int port, const std::string &path, const char *host,
                 const std::string &extra = "");

#endif
