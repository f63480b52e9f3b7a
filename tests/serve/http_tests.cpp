// map-view serve as a browser meets it: the requests it refuses (a Host that
// is not the loopback's at its port), and the JSON it answers with, against
// the history read and replayed whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>


#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"
#include "history.h"
#include "replay.h"
#include "serve_client.h"

using json = nlohmann::json;
using namespace map_view::history;

namespace {

// A return address as the history writes it.
std::string hex(uint64_t address) {
    // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

// Header names are case-insensitive in HTTP, so heads are lowered before they are searched. The
// cast matters because tolower is undefined for a negative char.
std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// One history and its two servers are built once and shared by the tests of this fixture, which
// must therefore leave them unchanged. What a test does change, the port and Host that get() uses,
// is held per object, and gtest makes a new object for each test.
class ServeHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new scratch_dir;
        path_ = dir_->path() + "/h";
        child_result made = run_child({MAKE_HISTORY, "--records", "3000", "--live", "200", "--how",
                                       "mixed", "-o", path_});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::string error;
        // Kept in memory as the reference: the tests work out their expected answers from this
        // copy, without going through a server.
        whole_ = new history;
        ASSERT_TRUE(read_history(path_, whole_, &error)) << error;
        // The same history in the compact form, served from the offsets of
        // the text it decodes into.
        child_result pack = run_child({MAP_VIEW, "pack", path_, path_ + ".zst"});
        ASSERT_EQ(pack.exit_code, 0) << pack.err;
        server_ = new server(path_);
        packed_server_ = new server(path_ + ".zst");
        host_ = "127.0.0.1:" + std::to_string(server_->port);
        // The reading done.
        for (const server *s : {server_, packed_server_}) {
            const std::string host = "127.0.0.1:" + std::to_string(s->port);
            bool done = false;
            // A server answers before it has read its whole file, so a test started now could see
            // too few records. Up to 500 tries 10 ms apart make the 5 s of the message.
            for (int i = 0; i < 500 && !done; ++i) {
                response r = request(s->port, "/status", host.c_str());
                // An answer without "done" counts as not done, so the wait goes on instead of
                // throwing.
                done = r.status == 200 && json::parse(r.body).value("done", false);
                if (!done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(done) << "the history is not read after 5 s";
        }
    }
    // The servers go before the folder that holds the files they serve. After a setup that stopped
    // early some pointers are still null, which delete accepts.
    static void TearDownTestSuite() {
        delete server_;
        delete packed_server_;
        delete whole_;
        delete dir_;
    }
    // Each form's server in turn: get() asks the one set here.
    std::vector<std::pair<const char *, const server *>> forms() {
        return {{"plain", server_}, {"compact", packed_server_}};
    }
    // Port and Host change together, because a Host naming the other server's port would be
    // refused with 403.
    void ask(const server *s) {
        port_ = s->port;
        asked_host_ = "127.0.0.1:" + std::to_string(s->port);
    }
    // A status other than 200 fails the test and gives a null value, so that a body which may not
    // be JSON is never parsed.
    json get(const std::string &path) {
        response r = request(port_, path, asked_host_.c_str());
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }

    static scratch_dir *dir_;
    static std::string path_, host_;
    static history *whole_;
    static server *server_, *packed_server_;
    // Tests that never call ask() get the plain server. The null check keeps the constructor from
    // crashing when the suite's setup failed before the server was made.
    int port_ = server_ ? server_->port : 0;
    std::string asked_host_ = host_;
};

scratch_dir *ServeHttp::dir_;
std::string ServeHttp::path_, ServeHttp::host_;
history *ServeHttp::whole_;
server *ServeHttp::server_, *ServeHttp::packed_server_;

TEST_F(ServeHttp, ARequestForAnotherHostIsRefusedAndNoneIsOpenToOtherOrigins) {
    const std::string port = std::to_string(server_->port);
    // The neighbouring port, wrapped to 1 at the top so that it stays a valid number: 65535 + 1
    // would not be a port at all.
    const std::string other_port = std::to_string(server_->port == 65535 ? 1 : server_->port + 1);
    struct host_case {
        std::string host;
        bool given;
        int status;
    };
    // A Host passes only as a loopback name with exactly this port. The names that merely begin
    // with a loopback name catch a prefix comparison, and the bare ones catch a check that skips
    // the port. The last two rows tell an empty Host from an absent one.
    const host_case hosts[] = {
        {"127.0.0.1:" + port, true, 200},
        {"localhost:" + port, true, 200},
        {"[::1]:" + port, true, 200},
        {"evil.example:" + port, true, 403},
        {"127.0.0.1.evil.example:" + port, true, 403},
        {"localhost.evil.example:" + port, true, 403},
        {"127.0.0.1:" + other_port, true, 403},
        {"127.0.0.1", true, 403},
        {"localhost", true, 403},
        {"", true, 403},
        {"", false, 403},
    };
    // The page, the status and each kind of data are asked for, so that a check made on some
    // routes only would show.
    const char *paths[] = {"/", "/status", "/chart?width=10", "/map?at=5", "/records?from=1&count=3"};
    for (const host_case &h : hosts)
        for (const char *path : paths) {
            // The foreign Origin goes with the accepted Hosts too: those still get 200, but the
            // answer must not grant that origin anything.
            response r = request(server_->port, path, h.given ? h.host.c_str() : nullptr,
                                 "Origin: http://evil.example\r\n");
            EXPECT_EQ(r.status, h.status) << "Host '" << h.host << "'" << (h.given ? "" : " (none)")
                                          << ", " << path << ":\n" << r.head;
            // Without an Access-Control-Allow-Origin header a browser keeps a page of another
            // origin from reading the answer, so no header of that family may appear, whatever the
            // status.
            EXPECT_EQ(lower(r.head).find("access-control-"), std::string::npos) << r.head;
            // "allocator-history" is the word a history's text begins with; finding it in a
            // refusal would mean that content came along with the 403.
            if (h.status == 403) {
                EXPECT_EQ(r.body.find("allocator-history"), std::string::npos);
            }
        }
}

// The values of `attribute` ("src", "href") in the page's tags named `tag`.
std::vector<std::string> attribute_values(const std::string &html, const std::string &tag,
                                          const std::string &attribute) {
    std::vector<std::string> values;
    // Matches by prefix, so the tag name needs no closing bracket: "<script" finds both "<script>"
    // and "<script src=...".
    for (size_t at = html.find("<" + tag); at != std::string::npos;
         at = html.find("<" + tag, at + 1)) {
        const size_t end = html.find('>', at);
        // The leading space keeps the match to a whole attribute name, so "data-src" is not taken
        // for "src".
        const size_t value = html.find(" " + attribute + "=\"", at);
        // The search runs on past the tag, so a match beyond its ">" belongs to a later tag. Such
        // a tag gives an empty string, which is how an inline script shows up to the caller. The 3
        // skips the space, the equals sign and the opening quote: 6 characters for src.
        if (value < end)
            values.push_back(html.substr(value + attribute.size() + 3,
                                         html.find('"', value + attribute.size() + 3) -
                                             value - attribute.size() - 3));
        else
            values.push_back("");
    }
    return values;
}

TEST_F(ServeHttp, ThePageRunsOnlyWhatThisOriginServesAndNothingIsCompressed) {
    // Compression is offered on purpose: its absence from the answers proves something only if the
    // client would have accepted it.
    const std::string asks = "Accept-Encoding: gzip, deflate, br\r\n";
    response page = request(server_->port, "/", host_.c_str(), asks);
    ASSERT_EQ(page.status, 200);
    // Scripts and style sheets are files of this origin: none inline, where
    // the policy would stop them (inline style attributes too).
    const std::vector<std::string> scripts = attribute_values(page.body, "script", "src");
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), ""), 0) << page.body;
    EXPECT_EQ(page.body.find("<style"), std::string::npos);
    EXPECT_EQ(page.body.find(" style=\""), std::string::npos);
    std::vector<std::string> parts = scripts;
    for (const std::string &href : attribute_values(page.body, "link", "href"))
        parts.push_back(href);
    struct asked {
        std::string path;
        int status;
        const char *type; // the start of its Content-Type
    };
    // The fixed cases cover the page, data, an answer without a body and an unknown name. A null
    // type skips the checks of type and body, which a 204 or 404 need not meet.
    std::vector<asked> cases = {{"/", 200, "text/html"},
                                {"/map?at=2000", 200, "application/json"},
                                {"/favicon.ico", 204, nullptr},
                                {"/page-0.js", 404, nullptr}};
    // Files the page names are added as found, so a script or style sheet added to the page later
    // is covered without a change here.
    for (const std::string &p : parts)
        cases.push_back({p, 200, p.substr(p.size() - 3) == ".js" ? "text/javascript" : "text/css"});
    for (const asked &c : cases) {
        SCOPED_TRACE(c.path);
        response r = request(server_->port, c.path, host_.c_str(), asks);
        EXPECT_EQ(r.status, c.status);
        const std::string head = lower(r.head);
        // The policy must be on every answer, the 404 and the 204 included, not only on the page.
        EXPECT_NE(head.find("content-security-policy: default-src 'self';"), std::string::npos)
            << r.head;
        EXPECT_NE(head.find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(head.find("content-encoding"), std::string::npos) << r.head;
        if (c.type) {
            EXPECT_NE(head.find(std::string("content-type: ") + c.type), std::string::npos)
                << r.head;
            EXPECT_FALSE(r.body.empty());
        }
    }
}

TEST_F(ServeHttp, TheMapAtAStepIsTheReplayedList) {
    const uint64_t n = whole_->records.size();
    for (auto [form, srv] : forms())
    for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{777}, uint64_t{2049}, n}) {
        SCOPED_TRACE(std::string(form) + " " + std::to_string(at));
        ask(srv);
        replay_state s(whole_->head.page_size);
        std::string error;
        // Replayed from the first record for each step, so that an error in one step's expected
        // list cannot carry over to the next.
        ASSERT_TRUE(replay_history(*whole_, at, &s, &error)) << error;
        json map = get("/map?at=" + std::to_string(at));
        ASSERT_TRUE(map.is_object());
        EXPECT_EQ(map["at"], at);
        EXPECT_EQ(map["in_use"], s.in_use());
        EXPECT_EQ(map["mapped"], s.mapped());
        // Both sides are turned into one line per block, so a mismatch shows which block and which
        // field differ.
        std::vector<std::string> expected, served;
        for (const block_state &b : s.blocks())
            expected.push_back(std::to_string(b.region_base) + " " + std::to_string(b.header) + " " +
                               std::to_string(b.size) + " " + std::to_string(b.usage) + " " +
                               std::to_string(b.id) + " '" + b.name + "'");
        // A region's blocks tile it from its base, in columns.
        for (const json &region : map["regions"]) {
            // Addresses travel as hexadecimal text; stoull with base 16 accepts the 0x in front.
            const uint64_t base = std::stoull(region["base"].get<std::string>(), nullptr, 16);
            // The answer holds no header addresses, so they are summed from the sizes: a region at
            // 4096 with sizes 80 and 160 has headers at 4096 and 4176.
            uint64_t header = base;
            for (size_t i = 0; i < region["sizes"].size(); ++i) {
                const std::string index = std::to_string(i);
                const uint64_t size = region["sizes"][i];
                // Names are sparse, keyed by the block's index written as text; a block without an
                // entry compares as an empty name.
                served.push_back(std::to_string(base) + " " + std::to_string(header) + " " +
                                 std::to_string(size) + " " + region["usages"][i].dump() + " " +
                                 region["ids"][i].dump() + " '" +
                                 region["names"].value(index, std::string()) + "'");
                header += size;
            }
            // The sizes must add up to the region's length, so a block missing at the end is
            // noticed here too.
            EXPECT_EQ(header, base + region["length"].get<uint64_t>());
        }
        EXPECT_EQ(served, expected);
        EXPECT_EQ(map["regions"].size(), s.region_count());
    }
}

TEST_F(ServeHttp, TheRecordsAndTheChartAreTheHistorys) {
    const uint64_t n = whole_->records.size();
    for (auto [form, srv] : forms()) {
    SCOPED_TRACE(form);
    ask(srv);
    json records = get("/records?from=2040&count=20");
    ASSERT_EQ(records["records"].size(), 20u);
    // Counts the records whose frames came through a stack number. With none among the twenty, the
    // comparison of frames would pass without testing the table.
    size_t by_stack = 0;
    for (size_t i = 0; i < 20; ++i) {
        // Records are numbered from 1 and the vector from 0, so record 2040 is at index 2039.
        const record &r = whole_->records[2039 + i];
        by_stack += r.stack != 0 && !r.frames.empty();
        EXPECT_EQ(records["records"][i]["seq"], r.seq);
        EXPECT_EQ(records["records"][i]["text"], format_record(r, whole_->head.version));
        std::vector<std::string> frames;
        for (uint64_t f : r.frames)
            frames.push_back(hex(f));
        EXPECT_EQ(records["records"][i]["frames"], frames);
    }
    EXPECT_GT(by_stack, 0u) << "records whose stack is in the table";
    // Starting at the last record, a count of 5 is cut to the one that exists and is no error.
    EXPECT_EQ(get("/records?from=" + std::to_string(n) + "&count=5")["records"].size(), 1u);

    json status = get("/status");
    EXPECT_EQ(status["records"], n);
    EXPECT_EQ(status["header"]["pid"], whole_->head.pid);
    // One point for everything, a width that does not divide 3000 evenly, and one larger than the
    // number of records. The width is an upper limit, so fewer points may come back.
    for (size_t width : {1, 37, 5000}) {
        json chart = get("/chart?from=1&to=" + std::to_string(n) + "&width=" + std::to_string(width));
        const json &points = chart["points"];
        ASSERT_FALSE(points.empty());
        EXPECT_LE(points.size(), width);
        // In each point, entry 0 is its first record and entry 1 its last, so the chart has to
        // span the whole range asked for.
        EXPECT_EQ(points.front()[0], 1);
        EXPECT_EQ(points.back()[1], n);
        // The last point's last values are those after the last record.
        replay_state s(whole_->head.page_size);
        std::string error;
        ASSERT_TRUE(replay_history(*whole_, n, &s, &error)) << error;
        EXPECT_EQ(points.back()[4], s.in_use());
        EXPECT_EQ(points.back()[7], s.mapped());
    }
    }
}

TEST_F(ServeHttp, ABadRequestIsAnsweredWithItsReason) {
    // A well-formed number one past the last record: it names a step that does not exist and gets
    // 404, where an unreadable or absent number gets 400.
    const std::string past = std::to_string(whole_->records.size() + 1);
    struct bad_case {
        std::string path;
        int status;
    };
    const bad_case cases[] = {
        {"/map", 400}, {"/map?at=x", 400}, {"/map?at=-1", 400}, {"/map?at=" + past, 404},
        {"/records?count=3", 400}, {"/chart?width=ten", 400}, {"/nothing", 404},
    };
    for (const bad_case &c : cases) {
        response r = request(server_->port, c.path, host_.c_str());
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
        // Only the 400 answers are parsed, as they are the ones required here to carry a JSON
        // "error" text.
        if (c.status == 400) {
            EXPECT_FALSE(json::parse(r.body)["error"].get<std::string>().empty()) << c.path;
        }
    }
}

TEST(ServeCommand, UsageAndFileErrorsEndWithStatusTwo) {
    // Each row is one mistake: no file, a port missing, not a number or above 65535, an unknown
    // option, a second file, and a path that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"serve"},
        {"serve", "h", "--port"},
        {"serve", "h", "--port", "http"},
        {"serve", "h", "--port", "70000"},
        {"serve", "h", "--watch"},
        {"serve", "h", "h2"},
        {"serve", "/nonexistent/history"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::vector<std::string> argv = {MAP_VIEW};
        argv.insert(argv.end(), args.begin(), args.end());
        child_result r = run_child(argv, {{}, {}, false, 10});
        std::string shown;
        for (const std::string &a : args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, 2) << shown << r.err;
        // rfind from position 0 can match only at the very start, so this tests that the message
        // begins with the program's name.
        EXPECT_EQ(r.err.rfind("map-view: ", 0), 0u) << shown << r.err;
    }
}

TEST(ServeCommand, WhatIsNotAFileToReadIsRefusedInOneLineAndNothingIsServed) {
    scratch_dir dir;
    // A folder is a run's: the history of its main process is served. One
    // that holds none, a pipe no one writes among its files, is refused.
    const std::string pipe = dir.path() + "/pipe";
    // Opening a pipe for reading normally blocks until someone opens it for writing, so a command
    // that simply opened this one would hang and never report.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct refused {
        std::string path, said;
    };
    std::vector<refused> cases = {
        {dir.path(), "serve: " + dir.path() + " holds no history"},
        {pipe, "serve reads " + pipe + " again at every step, and it is not a regular file (a "
               "pipe, a fifo or a device): save it to a file first"},
        {"/dev/null", "serve reads /dev/null again at every step, and it is not a regular file "
                      "(a pipe, a fifo or a device): save it to a file first"},
        // Opens, and fails at its first read: refused before serving.
        {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error"},
    };
    // Root reads a file whatever its mode.
    if (geteuid() != 0) {
        // The content starts as a history does, so the file's mode is what the refusal must be
        // about.
        const std::string locked = dir.file("locked", "allocator-history 2\n");
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        cases.push_back({locked, "cannot open " + locked + ": Permission denied"});
    }
    // Each path is tried with and without --follow, since following must not turn a refusal into
    // waiting for the file to grow. The empty string stands for no option.
    for (const refused &c : cases)
        for (const char *follow : {"", "--follow"}) {
            SCOPED_TRACE(c.path + " " + follow);
            std::vector<std::string> argv = {MAP_VIEW, "serve", c.path};
            if (*follow)
                argv.push_back(follow);
            child_result r = run_child(argv, {{}, {}, false, 10});
            EXPECT_FALSE(r.timed_out) << "still serving";
            EXPECT_EQ(r.exit_code, 2);
            // The whole of standard error is compared, so a second line or a usage text would
            // fail.
            EXPECT_EQ(r.err, "map-view: " + c.said + "\n");
        }
}

TEST(ServeCommand, CompressedTextIsRefusedWithWhatToDo) {
    scratch_dir dir;
    const std::string plain = dir.path() + "/h";
    child_result made = run_child({MAKE_HISTORY, "--records", "50", "-o", plain});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string text = read_file(plain);
    // ZSTD_compress needs room for the worst case; the string is cut to the size really written
    // afterwards, or zero bytes would trail the frame.
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    // This compresses the plain text itself, unlike the pack command's compact form, which serve
    // does read.
    size_t n = ZSTD_compress(&packed[0], packed.size(), text.data(), text.size(), 1);
    ASSERT_FALSE(ZSTD_isError(n));
    packed.resize(n);
    // Told by its magic number, whatever its name.
    for (const char *name : {"h.zst", "h.txt"}) {
        const std::string path = dir.file(name, packed);
        child_result r = run_child({MAP_VIEW, "serve", path}, {{}, {}, false, 10});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err, "map-view: serve reads plain and compact histories; decompress " + path +
                             " with zstd -d first\n");
    }
}

} // namespace
