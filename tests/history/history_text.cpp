/*
 * Turns the histories and exit maps that a recorded process leaves behind into structs the tests
 * can compare, and runs map-view on the same files. A history is unpacked first, from zstd where
 * needed and then from the compact form, and its text is parsed line by line. Format errors mostly
 * end up in the struct's error string, which the caller has to check, while a malformed number
 * throws. Snapshots are rendered as map text, to be compared with what map-view replay prints.
 */
#include "history_text.h"

#include "files.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

const char *const header_keys[] = {"allocator-history", "pid",    "ppid", "program",
                                   "page-size",         "start",  "frames"};

bool is_digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "key=value" -> value, or "" when the field has another key.
std::string value_of(const std::string &field, const std::string &key) {
    // Comparing the "=" too keeps a key from matching a longer one. A wrong key and an empty value
    // look alike to the caller.
    return field.compare(0, key.size() + 1, key + "=") == 0 ? field.substr(key.size() + 1) : "";
}

// A quoted string of the format back to its bytes.
std::string unquote(const std::string &quoted) {
    std::string bytes;
    // The first and last characters are dropped as the quotes. An escape takes four characters, a
    // backslash, one that is skipped and two hex digits: \x41 gives the byte 0x41.
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 3 < quoted.size()) {
            bytes += static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += quoted[i];
        }
    }
    return bytes;
}

std::string hex(unsigned long long value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

unsigned long long hex_value(const std::string &text) {
    size_t end = 0;
    unsigned long long value = std::stoull(text, &end, 16);
    // std::stoull also accepts hex without a prefix and stops quietly at the first foreign
    // character, hence both checks. read_history_text does not catch the exception.
    if (text.compare(0, 2, "0x") != 0 || end != text.size())
        throw std::invalid_argument(text);
    return value;
}

// "at=0x1,0x2" -> its addresses.
std::vector<unsigned long long> inline_frames(const std::string &list) {
    std::vector<unsigned long long> out;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(hex_value(item));
    return out;
}

} // namespace

// The compact form decoded by map-view's decoder (its round trip is tested
// on its own), in a file of its own: map-view's namespace and this file's
// map_view() cannot meet.
std::string compact_history_text(const std::string &text);

std::string read_history_file(const std::string &path) {
    std::string bytes = read_file(path);
    static const char magic[] = "\x28\xb5\x2f\xfd";
    if (bytes.compare(0, 4, magic) != 0)
        return compact_history_text(bytes);
    std::string text;
    ZSTD_DStream *stream = ZSTD_createDStream();
    std::vector<char> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in = {bytes.data(), bytes.size(), 0};
    // A frame cut short is no error: the input runs out, the loop ends and what was decoded so far
    // is kept.
    while (in.pos < in.size) {
        ZSTD_outBuffer chunk = {out.data(), out.size(), 0};
        size_t status = ZSTD_decompressStream(stream, &chunk, &in);
        if (ZSTD_isError(status)) {
            text += "\n(undecodable zstd frame: " + std::string(ZSTD_getErrorName(status)) + ")\n";
            break;
        }
        text.append(out.data(), chunk.pos);
    }
    ZSTD_freeDStream(stream);
    return compact_history_text(text);
}

// An empty line still gives one empty field, so callers may read f[0] unchecked. Every quote
// toggles the state, even after a backslash, so a quote inside a string has to come as a hex
// escape.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        if (c == ' ' && !quoted) {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    return out;
}

history_text read_history_text(const std::string &path) {
    history_text h;
    h.path = path;
    std::istringstream in(read_history_file(path));
    std::string line;
    size_t number = 0;
    auto fail = [&](const std::string &why) {
        // The first error is kept, as one bad line can make later ones fail too; parsing goes on
        // after it, except in the header.
        if (h.error.empty())
            h.error = path + ":" + std::to_string(number) + ": " + why + ": " + line.substr(0, 120);
    };
    for (const char *key : header_keys) {
        ++number;
        if (!std::getline(in, line) || line.compare(0, strlen(key) + 1, std::string(key) + " ")) {
            fail(std::string("expected the header line '") + key + "'");
            return h;
        }
        std::string value = line.substr(strlen(key) + 1);
        if (std::string(key) == "allocator-history")
            h.version = value;
        else if (std::string(key) == "frames")
            h.frame_limit = std::stoi(value);
        else if (std::string(key) == "pid")
            h.pid = value;
        else if (std::string(key) == "ppid")
            h.ppid = value;
        else if (std::string(key) == "program")
            h.program = unquote(value);
    }
    bool in_snapshot = false;
    while (std::getline(in, line)) {
        ++number;
        // getline succeeded but hit the end of the stream, so the line lacks its newline. It is
        // still parsed below.
        if (in.eof())
            fail("a partial last line");
        std::vector<std::string> f = fields(line);
        if (in_snapshot) {
            h.snapshot.push_back(line);
            if (line == "end-snapshot")
                in_snapshot = false;
            else if (f[0] != "region" && f[0] != "block")
                fail("a line inside the snapshot that is neither a region nor a block");
        } else if (f[0] == "snapshot") {
            if (number != 8)
                fail("a snapshot that does not follow the header");
            in_snapshot = true;
            h.snapshot.push_back(line);
        } else if (f[0] == "module") {
        } else if (f[0] == "stack") {
            // Ids count from 1 without gaps, and parent 0 means none. A node is stored only if its
            // parent came earlier, so parent ids shrink along a chain and the walk from a record's
            // stack ends.
            if (f.size() != 4 || !is_digits(f[1]) || !is_digits(f[2]))
                fail("a stack line that is not 'stack <id> <parent> <address>'");
            else if (std::stoul(f[1]) != h.stacks.size() + 1)
                fail("a stack id out of sequence");
            else if (std::stoul(f[2]) > h.stacks.size())
                fail("a stack node whose parent is not an earlier node");
            else
                h.stacks.push_back({std::stoul(f[2]), hex_value(f[3])});
        } else if (f.size() >= 6 && is_digits(f[0]) && is_digits(f[1]) && is_digits(f[2])) {
            history_record r;
            r.seq = std::stoul(f[0]);
            r.time = std::stoull(f[1]);
            r.tid = f[2];
            r.call = f[3];
            // The text in what starts with the call's name and leaves out sequence number, time,
            // thread and stack, so that records of two runs can be compared. A stack counts as one
            // only in the last field.
            for (size_t i = 3; i < f.size(); ++i) {
                if (i + 1 == f.size() && f[i].compare(0, 3, "st=") == 0) {
                    unsigned long id = std::stoul(f[i].substr(3));
                    if (id == 0 || id > h.stacks.size())
                        fail("a record whose stack has no node yet");
                    // Innermost node first: with node 1 under 0 and node 2 under 1, st=2 gives the
                    // address of node 2, then that of node 1.
                    for (; id && id <= h.stacks.size(); id = h.stacks[id - 1].parent)
                        r.frames.push_back(h.stacks[id - 1].address);
                } else if (i + 1 == f.size() && f[i].compare(0, 3, "at=") == 0) {
                    r.frames = inline_frames(f[i].substr(3));
                    r.frames_inline = true;
                } else {
                    r.what += (i > 3 ? " " : "") + f[i];
                }
            }
            r.line = line;
            if (r.seq != h.records.size() + 1)
                fail("a record out of sequence");
            if (r.call == "exit")
                h.has_exit = true;
            h.records.push_back(r);
        } else {
            fail("neither a record nor a module line");
        }
    }
    if (in_snapshot)
        fail("a snapshot with no end");
    return h;
}

std::string snapshot_as_map(const std::vector<std::string> &snapshot) {
    std::string map = "-- Current Memory State --\n";
    for (const std::string &line : snapshot) {
        std::vector<std::string> f = fields(line);
        if (f[0] == "region") {
            // The fields are read by position, and a missing key throws in std::stoull.
            // base=0x1000 len=4096 becomes "[REGION] 0x1000-0x2000 4096".
            unsigned long long base = std::stoull(value_of(f[1], "base"), nullptr, 16);
            unsigned long long length = std::stoull(value_of(f[2], "len"));
            map += "[REGION] " + hex(base) + "-" + hex(base + length) + " " +
                   std::to_string(length) + "\n";
        } else if (f[0] == "block") {
            unsigned long long at = std::stoull(value_of(f[1], "at"), nullptr, 16);
            unsigned long long size = std::stoull(value_of(f[2], "size"));
            unsigned long long usage = std::stoull(value_of(f[3], "usage"));
            // The last number is the usage less 80, so 280 gives 200; a usage of 0 stays 0, where
            // the unsigned subtraction would wrap.
            map += "[BLOCK]  " + hex(at) + "-" + hex(at + size) + " (" + value_of(f[4], "id") +
                   ") '" + unquote(value_of(f[5], "name")) + "' " + std::to_string(size) + " " +
                   std::to_string(usage) + " " + std::to_string(usage ? usage - 80 : 0) + "\n";
        }
    }
    return map;
}

std::vector<history_text> histories_in(const std::string &dir, const std::string &prefix) {
    std::vector<history_text> out;
    for (const std::string &path : files_starting_with(dir, prefix))
        out.push_back(read_history_text(path));
    return out;
}

exit_map read_exit_map(const std::string &path) {
    exit_map m;
    m.path = path;
    std::string text = read_file(path);
    size_t end = text.find('\n');
    std::vector<std::string> f = fields(text.substr(0, end));
    // If the first line has another form, pid and program stay empty, and a comparison with the
    // history's pid fails.
    if (f.size() >= 7 && f[0] == "#" && f[1] == "pid" && f[3] == "ppid" && f[5] == "program") {
        m.pid = f[2];
        m.program = unquote(f[6]);
    }
    m.map = end == std::string::npos ? "" : text.substr(end + 1);
    const std::string end_line = "-- End of Memory State --\n";
    // The size is compared first because the subtraction would wrap on a shorter map. The end line
    // is then cut off, since the map is compared with replay output that lacks it.
    m.whole = m.map.size() >= end_line.size() &&
              m.map.compare(m.map.size() - end_line.size(), end_line.size(), end_line) == 0;
    if (m.whole)
        m.map.resize(m.map.size() - end_line.size());
    return m;
}

std::vector<exit_map> maps_in(const std::string &dir, const std::string &prefix) {
    std::vector<exit_map> out;
    for (const std::string &path : files_starting_with(dir, prefix))
        out.push_back(read_exit_map(path));
    return out;
}

std::string tail(const std::string &text, size_t bytes) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

std::string parting_line(const std::string &expected, const std::string &actual) {
    std::istringstream a(expected), b(actual);
    std::string x, y;
    for (size_t line = 1;; ++line) {
        // Both texts advance before either is judged, which keeps them on the same line. Texts
        // that differ only in a final newline count as the same.
        bool more_a = static_cast<bool>(std::getline(a, x));
        bool more_b = static_cast<bool>(std::getline(b, y));
        if (!more_a && !more_b)
            return "the same";
        if (!more_a || !more_b || x != y)
            return "line " + std::to_string(line) + ":\n  expected: " +
                   (more_a ? x : "(end)") + "\n  actual:   " + (more_b ? y : "(end)");
    }
}

child_result map_view(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {MAP_VIEW};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_options options;
    // Settings inherited from the test's own environment must not make map-view load an allocator
    // or write files of its own.
    options.unset_env = {"LD_PRELOAD", "ALLOCATOR_HISTORY", "ALLOCATOR_MAP_AT_EXIT"};
    return run_child(argv, options);
}
