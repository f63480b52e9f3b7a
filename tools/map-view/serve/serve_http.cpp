#include "serve_http.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "page.h"
#include "serve_block.h"
#include "serve_index.h"
#include "serve_window.h"
#include "text.h"

namespace map_view {
namespace serve {

namespace {

using json = nlohmann::json;

// The most records one request gets.
constexpr size_t max_records = 1000;
// The widest chart one request gets, in points.
constexpr size_t max_width = 10000;


// What every answer carries: only this origin's scripts, styles, images and
// connections, no plugins, and no page anywhere may frame this one.
constexpr char content_security_policy[] =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Sent as it is, not compressed: this server answers on the loopback only,
// where a step's map of a megabyte costs less to copy than to compress (the
// library's Brotli took over a second on one, gzip at its fastest 9 ms).
// The library compresses a body set as content, but not one given by a
// provider of known length.
// `leftovers`, what the body was made from, are let go of with the answer,
// once it is sent.
void send_body(httplib::Response &res, std::string body, const char *type,
               std::shared_ptr<const void> leftovers = nullptr) {
    auto held = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(held->size(), type,
                             [held, leftovers](size_t offset, size_t length,
                                               httplib::DataSink &sink) {
                                 sink.write(held->data() + offset,
                                            std::min(length, held->size() - offset));
                                 return true;
                             });
}

void send_json(httplib::Response &res, const json &body, int status = 200) {
    res.status = status;
    // Names and labels are bytes, not always UTF-8.
    send_body(res, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    res.set_header("Cache-Control", "no-store");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    send_json(res, json{{"error", message}}, status);
}

// A decimal parameter; false (and a 400 answer) when it is missing or not
// a number, unless it has a default.
bool number_parameter(const httplib::Request &req, httplib::Response &res, const char *name,
                      uint64_t *out, bool required = true) {
    if (!req.has_param(name)) {
        if (!required)
            return true;
        send_error(res, 400, std::string("missing parameter ") + name);
        return false;
    }
    const std::string text = req.get_param_value(name);
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end || errno != 0 || text[0] == '-') {
        send_error(res, 400, std::string("parameter ") + name + " is not a number: " + text);
        return false;
    }
    *out = value;
    return true;
}

json status_json(const history_index &index, bool follow) {
    progress p = index.status();
    json out = {{"name", index.name()},  {"records", p.records},   {"bytes", p.bytes},
                {"file_bytes", p.file_bytes}, {"done", p.done},  {"following", follow},
                {"ended", p.ended},      {"restarts", p.restarts},
                {"failed", p.failed},    {"stretch", p.stretch}, {"checkpoints", p.checkpoints},
                {"checkpoint_bytes", p.checkpoint_bytes},
                {"holdings_bytes", index.holds().kept_bytes()},
                {"bucket", p.bucket}};
    if (p.failed)
        out["error"] = p.error;
    history::header h;
    if (index.header(&h))
        out["header"] = {{"pid", h.pid},         {"ppid", h.ppid},   {"program", h.program},
                         {"page_size", h.page_size}, {"start", h.start}};
    return out;
}

json chart_json(const history_index &index, uint64_t from, uint64_t to, size_t width) {
    json points = json::array();
    for (const chart_point &p : index.chart(from, to, width))
        points.push_back({p.first, p.last, p.in_use.least, p.in_use.most, p.in_use.last,
                          p.mapped.least, p.mapped.most, p.mapped.last, p.ns});
    return json{{"records", index.status().records},
                {"columns", {"first", "last", "in_use_least", "in_use_most", "in_use_last",
                             "mapped_least", "mapped_most", "mapped_last", "ns"}},
                {"points", std::move(points)}};
}

// A name as a JSON string: most are empty or ASCII, written here; others
// through the library, which replaces bytes that are not UTF-8.
void append_name(std::string *out, const std::string &name) {
    bool plain = true;
    for (unsigned char c : name)
        plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (plain) {
        *out += '"';
        *out += name;
        *out += '"';
    } else {
        *out += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

void append_number(std::string *out, uint64_t value) { append_decimal(*out, value); }

// An address as a JSON string: "0x...".
void append_hex(std::string *out, uint64_t value) {
    *out += '"';
    append_hex_address(*out, value);
    *out += '"';
}

// Written by hand: a list of a hundred thousand blocks is most of a step's
// answer, and a tree of JSON values for it most of its time. A region's
// blocks are columns (sizes, usages, ids; names only where not empty): the
// first block starts at the region's base and each of the others where the
// one before it ends.
std::string map_json(const map_step &s) {
    const history::replay_state &state = *s.state;
    std::vector<history::block_state> blocks = state.blocks();
    std::string out;
    out.reserve(256 + blocks.size() * 24);
    out += "{\"at\":";
    append_number(&out, s.at);
    out += ",\"in_use\":";
    append_number(&out, state.in_use());
    out += ",\"mapped\":";
    append_number(&out, state.mapped());
    out += ",\"block_count\":";
    append_number(&out, state.block_count());
    out += ",\"region_count\":";
    append_number(&out, state.region_count());
    out += ",\"regions\":[";
    size_t b = 0;
    bool first_region = true;
    for (const history::region_state &r : state.regions()) {
        const size_t first = b, last = b + r.blocks;
        out += first_region ? "{\"base\":" : ",{\"base\":";
        first_region = false;
        append_hex(&out, r.base);
        out += ",\"length\":";
        append_number(&out, r.length);
        const char *column[] = {",\"sizes\":[", "],\"usages\":[", "],\"ids\":["};
        for (int c = 0; c < 3; ++c) {
            out += column[c];
            for (size_t i = first; i < last; ++i) {
                if (i > first)
                    out += ',';
                const history::block_state &x = blocks[i];
                append_number(&out, c == 0 ? x.size : c == 1 ? x.usage : x.id);
            }
        }
        out += "],\"names\":{";
        bool first_name = true;
        for (size_t i = first; i < last; ++i) {
            if (blocks[i].name.empty())
                continue;
            out += first_name ? "\"" : ",\"";
            first_name = false;
            append_number(&out, i - first);
            out += "\":";
            append_name(&out, blocks[i].name);
        }
        out += "}}";
        b = last;
    }
    // Addresses as strings: not all fit in a double.
    json touched = json::array();
    for (const history::touched_block &t : s.did.blocks)
        touched.push_back({hex_address(t.header), history::role_name(t.role)});
    json did = {{"touched", std::move(touched)}};
    if (s.did.mapped)
        did["mapped"] = {hex_address(s.did.map_base), s.did.map_length};
    if (s.did.unmapped)
        did["unmapped"] = {hex_address(s.did.unmap_base), s.did.unmap_length};
    out += "],\"did\":";
    out += did.dump();
    out += '}';
    return out;
}

// Each record as the history writes it, and its stack expanded (innermost
// frame first), which the page shows over the record.
json records_json(const std::vector<history::record> &records, int version) {
    json list = json::array();
    for (const history::record &r : records) {
        json frames = json::array();
        for (uint64_t frame : r.frames)
            frames.push_back(hex_address(frame));
        list.push_back({{"seq", r.seq},
                        {"ns", r.ns},
                        {"tid", r.tid},
                        {"call", r.name()},
                        {"text", history::format_record(r, version)},
                        {"frames", std::move(frames)}});
    }
    return json{{"records", std::move(list)}};
}

} // namespace

bool loopback_host(const std::string &host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name + suffix)
            return true;
    return false;
}

void add_routes(httplib::Server *server, const history_index *index, int port, bool follow,
                const window_limits &windows) {
    server->set_pre_routing_handler([port](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Content-Security-Policy", content_security_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        if (loopback_host(req.get_header_value("Host"), port))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden: this server answers requests to 127.0.0.1:" +
                            std::to_string(port) + " only\n",
                        "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    server->Get("/", [](const httplib::Request &, httplib::Response &res) {
        send_body(res, served_page(), "text/html; charset=utf-8");
    });
    server->Get("/page.js", [](const httplib::Request &, httplib::Response &res) {
        send_body(res, std::string(page_script()), "text/javascript; charset=utf-8");
    });
    server->Get("/page.css", [](const httplib::Request &, httplib::Response &res) {
        send_body(res, std::string(page_style()), "text/css; charset=utf-8");
    });
    // Asked for by every browser; answered, so that none logs a missing file.
    server->Get("/favicon.ico", [](const httplib::Request &, httplib::Response &res) {
        res.status = 204;
    });
    auto names = std::make_shared<name_cache>();
    auto sent = std::make_shared<sent_bodies>();
    server->Get("/window", [index, names, sent, windows](const httplib::Request &req,
                                                         httplib::Response &res) {
        uint64_t at = 0, check = 0;
        held_body held;
        if (!number_parameter(req, res, "at", &at) ||
            !number_parameter(req, res, "have", &held.records, false) ||
            !number_parameter(req, res, "check", &check, false))
            return;
        held.held = req.has_param("have") && req.has_param("check");
        held.check = static_cast<uint32_t>(check);
        std::string error, body;
        std::shared_ptr<const void> leftovers;
        if (!window_body(*index, at, windows, names.get(), held, sent.get(), &body,
                         &error, &leftovers))
            return send_error(res, at > index->status().records ? 404 : 500, error);
        send_body(res, std::move(body), "application/octet-stream", std::move(leftovers));
        res.set_header("Cache-Control", "no-store");
    });
    server->Get("/block", [index](const httplib::Request &req, httplib::Response &res) {
        uint64_t at = 0;
        if (!number_parameter(req, res, "at", &at))
            return;
        const std::string addr = req.get_param_value("addr");
        char *end = nullptr;
        const uint64_t header = strtoull(addr.c_str(), &end, 16);
        if (addr.size() < 3 || addr.compare(0, 2, "0x") != 0 || *end)
            return send_error(res, 400, "parameter addr is not an address: " + addr);
        std::string error, body;
        if (!block_before_json(*index, at, header, &body, &error))
            return send_error(res, 404, error);
        send_body(res, std::move(body), "application/json");
        res.set_header("Cache-Control", "no-store");
    });
    server->Get("/status", [index, follow](const httplib::Request &, httplib::Response &res) {
        send_json(res, status_json(*index, follow));
    });
    server->Get("/chart", [index](const httplib::Request &req, httplib::Response &res) {
        uint64_t from = 1, to = UINT64_MAX, width = 1000;
        if (!number_parameter(req, res, "from", &from, false) ||
            !number_parameter(req, res, "to", &to, false) ||
            !number_parameter(req, res, "width", &width, false))
            return;
        send_json(res, chart_json(*index, from, to, std::min<uint64_t>(width, max_width)));
    });
    server->Get("/map", [index](const httplib::Request &req, httplib::Response &res) {
        uint64_t at = 0;
        if (!number_parameter(req, res, "at", &at))
            return;
        std::string error, body;
        if (!index->map_at(at, [&](const map_step &step) { body = map_json(step); }, &error))
            return send_error(res, at > index->status().records ? 404 : 500, error);
        send_body(res, std::move(body), "application/json");
        res.set_header("Cache-Control", "no-store");
    });
    server->Get("/records", [index](const httplib::Request &req, httplib::Response &res) {
        uint64_t from = 1, count = 1;
        if (!number_parameter(req, res, "from", &from) ||
            !number_parameter(req, res, "count", &count, false))
            return;
        std::vector<history::record> records;
        std::string error;
        if (!index->records_at(from, std::min<uint64_t>(count, max_records), &records, &error))
            return send_error(res, 500, error);
        history::header head;
        send_json(res, records_json(records, index->header(&head) ? head.version : 1));
    });
}

} // namespace serve
} // namespace map_view
