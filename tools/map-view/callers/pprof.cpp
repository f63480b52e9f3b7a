/*
 * Turns gathered stacks into a pprof profile message and writes it gzipped. The builder appends
 * finished submessages to one output buffer while handing out ids for strings and functions, which
 * the other messages refer to by number. Locations are written for the addresses first, then one
 * sample per stack with figures of its own, and the string table at the end, because strings are
 * still being added until then. It needs the addresses sorted and the names parallel to them, as
 * gathering leaves them.
 */
#include "pprof.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <zlib.h>

namespace map_view::calls {

namespace {

// The protocol buffer wire format, as much of it as the profile uses:
// varints (wire type 0) and length-delimited fields (wire type 2).
struct message {
    std::string bytes;

    // Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
    // The cast drops the bits above the low byte, which the shift then brings down.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            bytes += static_cast<char>(v | 0x80);
            v >>= 7;
        }
        bytes += static_cast<char>(v);
    }
    // Zero is the default, which the format leaves out.
    void number(int field, uint64_t v) {
        if (!v)
            return;
        varint(static_cast<uint64_t>(field) << 3);
        varint(v);
    }
    // The length goes before the data, so a nested message has to be complete before it is
    // embedded.
    void embed(int field, const std::string &data) {
        varint(static_cast<uint64_t>(field) << 3 | 2);
        varint(data.size());
        bytes += data;
    }
    // Zeros are written here, unlike in number: a value's position says which sample type it
    // belongs to.
    void packed(int field, const std::vector<uint64_t> &values) {
        message m;
        for (uint64_t v : values)
            m.varint(v);
        embed(field, m.bytes);
    }
};

// profile.proto's field numbers.
enum profile_field {
    sample_type = 1, sample = 2, location = 4, function = 5, string_table = 6,
    period_type = 11, period = 12, default_sample_type = 14,
};

struct builder {
    // Entry 0 is taken in both containers from the start, so the first string added gets id 1 and
    // an id stays equal to its position in the list.
    std::vector<std::string> strings{""};
    std::unordered_map<std::string, uint64_t> string_ids{{"", 0}};
    std::unordered_map<std::string, uint64_t> function_ids; // by name and file
    message out;

    uint64_t text(const std::string &s) {
        auto [it, fresh] = string_ids.try_emplace(s, strings.size());
        if (fresh)
            strings.push_back(s);
        return it->second;
    }
    void value_type(int field, const char *type, const char *unit) {
        message m;
        m.number(1, text(type));
        m.number(2, text(unit));
        out.embed(field, m.bytes);
    }
    uint64_t function_id(const frame &f) {
        // A frame without a function name goes by its text, so it still gets a function entry.
        const std::string &name = f.function.empty() ? f.text : f.function;
        // The NUL keeps name and file apart in the key, so that "ab" with "c" differs from "a"
        // with "bc". The size is read before the insertion, which makes the ids run from 1; the
        // format reserves 0.
        auto [it, fresh] = function_ids.try_emplace(name + '\0' + f.file, function_ids.size() + 1);
        if (fresh) {
            message m;
            m.number(1, it->second);
            m.number(2, text(name));
            m.number(3, text(name));
            m.number(4, text(f.file));
            out.embed(function, m.bytes);
        }
        return it->second;
    }
    void add_location(uint64_t id, uint64_t address,
                      const std::vector<std::pair<frame, unsigned>> &lines) {
        message m;
        m.number(1, id);
        m.number(3, address);
        for (const auto &[f, line] : lines) {
            message l;
            // A function met first here is written to the output straight away, ahead of this
            // location, which is still being built in its own buffer.
            l.number(1, function_id(f));
            l.number(2, line);
            m.embed(4, l.bytes);
        }
        out.embed(location, m.bytes);
    }
};

} // namespace

std::string pprof_profile(const gathered &g) {
    builder b;
    b.value_type(sample_type, "alloc_objects", "count");
    b.value_type(sample_type, "alloc_space", "bytes");
    b.value_type(sample_type, "inuse_objects", "count");
    b.value_type(sample_type, "inuse_space", "bytes");
    // Location ids: an address's index among the addresses, plus one; the
    // stack without frames gets a location of its own after them.
    for (size_t i = 0; i < g.addresses.size(); ++i)
        b.add_location(i + 1, g.addresses[i], frames_of(g.names[i]));
    // With three addresses the locations are 1 to 3 and this one is 4.
    const uint64_t no_frames = g.addresses.size() + 1;
    frame none;
    none.text = "(no caller frames)";
    b.add_location(no_frames, 0, {{none, 0}});
    const auto &stacks = g.table->stacks();
    std::vector<uint64_t> ids;
    for (uint32_t s = 0; s < stacks.size(); ++s) {
        const figures &f = g.table->self(s);
        // Skips stacks that have neither allocations nor live bytes of their own, such as those
        // that are only the outer part of longer ones.
        if (!f.allocations && !f.live)
            continue;
        ids.clear();
        // Walks from the stack's own frame out to the root, the leaf-first order pprof expects.
        // The search yields the same index plus one that the location was written under, and for
        // the root itself the loop adds nothing.
        for (uint32_t at = s; at != stack_table::root; at = stacks[at].parent)
            ids.push_back(static_cast<uint64_t>(
                std::lower_bound(g.addresses.begin(), g.addresses.end(), stacks[at].address) -
                g.addresses.begin()) + 1);
        if (ids.empty())
            ids.push_back(no_frames);
        message m;
        m.packed(1, ids);
        // Same order as the four sample types declared above; the two must change together.
        m.packed(2, {f.allocations, f.asked, f.live_blocks, f.live});
        b.out.embed(sample, m.bytes);
    }
    b.value_type(period_type, "space", "bytes");
    b.out.number(period, 1);
    // The string is in the table already, so this only looks up its index.
    b.out.number(default_sample_type, b.text("inuse_space"));
    // The string table last: every string is known by now.
    for (const std::string &s : b.strings)
        b.out.embed(string_table, s);
    return std::move(b.out.bytes);
}

int write_pprof(const gathered &g, const std::string &path) {
    std::string bytes = pprof_profile(g);
    gzFile file = gzopen(path.c_str(), "wb");
    // gzwrite returns the count of uncompressed bytes taken, hence the comparison with the
    // message's size.
    bool ok = file && gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                          static_cast<int>(bytes.size());
    // Saved before gzclose, which may change errno.
    int why = errno;
    // gzclose flushes what zlib still buffers, so a write error may first show here.
    if (file && gzclose(file) != Z_OK)
        ok = false;
    if (!ok) {
        fprintf(stderr, "map-view: cannot write %s: %s\n", path.c_str(), strerror(why));
        return 2;
    }
    return 0;
}

} // namespace map_view::calls
