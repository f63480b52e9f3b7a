// map-view serve --follow on a history still being written: read as it
// grows, done once the program's exit record is read, and read afresh from
// its start when the file is cut and written anew (the program run again
// into the same file).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "child.h"
#include "files.h"
#include "history.h"
#include "replay.h"
#include "serve_client.h"

using json = nlohmann::json;

namespace {

// A synthetic history's text; its pid replaced, so that two differ from
// their first lines on as two runs of a program do.
std::string make_history(const scratch_dir &dir, int records, int seed, int pid) {
    const std::string path = dir.path() + "/made";
    child_result made = run_child({MAKE_HISTORY, "--records", std::to_string(records), "--seed",
                                   std::to_string(seed), "--how", "mixed", "-o", path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    std::string text = read_file(path);
    const size_t at = text.find("\npid ");
    return text.replace(at, text.find('\n', at + 1) - at, "\npid " + std::to_string(pid));
}

// The text up to record `last` included: a program that is still running.
std::string up_to(const std::string &text, int last) {
    const size_t at = text.find("\n" + std::to_string(last + 1) + " ");
    return text.substr(0, at + 1);
}

// The same text in the compact form, as the recorder writes a .zst name.
std::string packed(const scratch_dir &dir, const std::string &text) {
    const std::string plain = dir.file("to-pack", text), out = dir.path() + "/packed.zst";
    child_result pack = run_child({MAP_VIEW, "pack", plain, out});
    EXPECT_EQ(pack.exit_code, 0) << pack.err;
    std::string bytes = read_file(out);
    std::remove(out.c_str());
    return bytes;
}

json status(const server &s) {
    response r = request(s.port, "/status", s.host().c_str());
    return r.status == 200 ? json::parse(r.body) : json::object();
}

// The status once `holds` says it is what is waited for, or the last one
// seen (and a failure) after 10 s.
json wait_for(const server &s, const std::function<bool(const json &)> &holds) {
    json got;
    for (int i = 0; i < 1000; ++i) {
        got = status(s);
        if (!got.empty() && holds(got))
            return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "waited 10 s; last status: " << got.dump();
    return got;
}

// Bytes in use after the history's last record, replayed whole.
uint64_t in_use_at_end(const scratch_dir &dir, const std::string &text) {
    map_view::history::history h;
    std::string error;
    EXPECT_TRUE(map_view::history::read_history(dir.file("whole", text), &h, &error)) << error;
    map_view::history::replay_state s(h.head.page_size);
    EXPECT_TRUE(map_view::history::replay_history(h, h.records.size(), &s, &error)) << error;
    return s.in_use();
}

TEST(ServeFollow, TheProgramsExitRecordEndsTheReading) {
    scratch_dir dir;
    const std::string whole = make_history(dir, 600, 1, 4242);
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "plain");
        const std::string path = dir.file("h", compact ? packed(dir, up_to(whole, 400))
                                                       : up_to(whole, 400));
        server s(path, {"--follow"});
        json now = wait_for(s, [](const json &st) { return st["records"] == 400; });
        EXPECT_EQ(now["done"], false);
        EXPECT_EQ(now["ended"], false);
        EXPECT_EQ(now["following"], true);
        // The rest of the run, its exit record last: the text appended, as
        // the recorder writes it; the compact form written anew whole.
        if (compact) {
            dir.file("h", packed(dir, whole));
        } else {
            std::ofstream(path, std::ios::app | std::ios::binary) << whole.substr(up_to(whole, 400).size());
        }
        now = wait_for(s, [](const json &st) { return st["done"] == true; });
        EXPECT_EQ(now["ended"], true);
        EXPECT_EQ(now["records"], 600);
        if (!compact) {
            EXPECT_EQ(now["restarts"], 0) << "a file that grows is not one written anew";
        }
        response map = request(s.port, "/map?at=600", s.host().c_str());
        ASSERT_EQ(map.status, 200);
        EXPECT_EQ(json::parse(map.body)["in_use"], in_use_at_end(dir, whole));
    }
}

TEST(ServeFollow, AFileCutAndWrittenAnewIsReadFromItsStart) {
    scratch_dir dir;
    const std::string first = up_to(make_history(dir, 500, 1, 4242), 450);
    struct rewrite {
        const char *what;
        int records;
    };
    const rewrite cases[] = {{"shorter", 200}, {"longer", 900}};
    for (const bool compact : {false, true})
        for (const rewrite &c : cases) {
            SCOPED_TRACE(std::string(compact ? "compact, " : "plain, ") + c.what);
            const std::string again = make_history(dir, c.records, 2, 5151);
            const std::string path = dir.file("h", compact ? packed(dir, first) : first);
            server s(path, {"--follow"});
            wait_for(s, [](const json &st) { return st["records"] == 450; });
            dir.file("h", compact ? packed(dir, again) : again);
            json now = wait_for(s, [](const json &st) { return st["done"] == true; });
            EXPECT_EQ(now["records"], c.records);
            EXPECT_EQ(now["restarts"], 1);
            EXPECT_EQ(now["header"]["pid"], 5151);
            response map =
                request(s.port, "/map?at=" + std::to_string(c.records), s.host().c_str());
            ASSERT_EQ(map.status, 200);
            EXPECT_EQ(json::parse(map.body)["in_use"], in_use_at_end(dir, again));
        }
}

} // namespace
