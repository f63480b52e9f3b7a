// The HTTP side of map-view serve: the page and the JSON it asks for.
//
//   GET /                            the page (page.html, as page.h serves it)
//   GET /page.js, /page.css          its script and style
//   GET /favicon.ico                 204, no icon
//   GET /window?at=N                 the page's data for the records around
//                                    N (serve_window.h); &have=K&check=C:
//                                    what is new since the body of K records
//                                    with check C (serve_newest.h)
//   GET /block?at=F&addr=H           the records before F of the block
//                                    held at header H (serve_block.h)
//   GET /status                      how far the reading is, the header;
//                                    "done" once the whole history is read
//                                    (followed: the program has ended, its
//                                    exit record read, "ended")
//   GET /chart?from=A&to=B&width=W   bytes in use and mapped over records
//                                    A..B, in at most W points
//   GET /map?at=N                    the list after record N, and what N did
//   GET /records?from=A&count=C      records A.. (at most 1000)
//
// Every request whose Host header is not the loopback's at this port
// (127.0.0.1:P, localhost:P, [::1]:P) is refused with 403: a page elsewhere
// that rebinds its own name to 127.0.0.1 gets nothing. No CORS headers.
// Every answer carries a Content-Security-Policy of this origin only, which
// no page may frame; none is compressed (serve_http.cpp says why).
#ifndef MAP_VIEW_SERVE_HTTP_H
#define MAP_VIEW_SERVE_HTTP_H

#include <string>

namespace httplib {
class Server;
}

namespace map_view::serve {

class history_index;
struct window_limits;

// Whether a Host header names the loopback at `port`.
bool loopback_host(const std::string &host, int port);

// `windows`: up to how many records a history is sent whole.
void add_routes(httplib::Server *server, const history_index *index, int port, bool follow,
                const window_limits &windows);

} // namespace map_view::serve

#endif
