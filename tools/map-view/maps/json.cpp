/*
 * Writes the parsed map, its summary and its process as JSON laid out by hand, straight to the
 * output. render_json puts out the process if there is one, then the summary, then the regions
 * with their blocks nested inside. The small helpers differ in who writes the comma, so moving a
 * member means looking at the helper that writes it.
 */
#include "json.h"

#include <cstdio>

#include "text.h"

namespace map_view {

namespace {

// Writes no comma of its own, so it can open an object; the callers put one between two addresses.
void address(output &out, const char *name, uint64_t value) {
    out << '"' << name << "\": \"";
    out.address(value);
    out << '"';
}

// Brings its own leading comma, so it cannot be the first member of an object.
void field(output &out, const char *name, uint64_t value) {
    out << ", \"" << name << "\": " << value;
}

// Starts without a comma, but adds a second member when the label is not UTF-8, as the replaced
// text alone would lose the bytes.
void label(output &out, const std::string &label) {
    out << "\"label\": ";
    out.json_string(label);
    if (!is_valid_utf8(label))
        out << ", \"label_bytes\": \"" << hex_bytes(label) << '"';
}

void write_summary(output &out, const map_summary &s) {
    out << "  \"summary\": {\"regions\": " << s.regions;
    field(out, "blocks", s.blocks);
    field(out, "free_blocks", s.free_blocks);
    field(out, "mapped", s.mapped);
    field(out, "in_use", s.in_use);
    field(out, "in_free_tails", s.in_free_tails);
    field(out, "in_free_blocks", s.in_free_blocks);
    char share[32];
    snprintf(share, sizeof share, "%.6f", s.share_in_use());
    out << ", \"share_in_use\": " << share;
    field(out, "largest_free_tail", s.largest_free_tail);
    field(out, "largest_free_block", s.largest_free_block);
    out << "},\n  \"labels\": [";
    // The first entry gets no comma and the later ones do; with no labels the loop writes nothing
    // and the array closes at once as "[]".
    const char *separator = "\n    ";
    for (const label_use &use : s.labels) {
        out << separator << '{';
        label(out, use.label);
        field(out, "blocks", use.blocks);
        field(out, "in_use", use.in_use);
        out << '}';
        separator = ",\n    ";
    }
    out << (s.labels.empty() ? "],\n" : "\n  ],\n");
}

void write_block(output &out, const region &r, const block &b) {
    out << '{';
    address(out, "start", b.start);
    out << ", ";
    address(out, "end", b.end);
    // Counted from the region's start: a block at 0x1040 in a region at 0x1000 has offset 64.
    field(out, "offset", b.start - r.start);
    out << ", \"id\": " << b.id << ", ";
    label(out, b.label);
    field(out, "size", b.size);
    field(out, "usage", b.usage);
    field(out, "usable", b.usable);
    field(out, "free_tail", b.free_tail());
    out << (b.is_free() ? ", \"free\": true" : ", \"free\": false");
    field(out, "line", b.line);
    out << '}';
    out.step();
}

} // namespace

void render_process_json(const process_info &p, output &out) {
    out << "{\"pid\": " << p.pid;
    field(out, "ppid", p.ppid);
    out << ", \"program\": ";
    out.json_string(p.program);
    if (!is_valid_utf8(p.program))
        out << ", \"program_bytes\": \"" << hex_bytes(p.program) << '"';
    out << ", \"ended\": ";
    out.json_string(p.ended);
    out << '}';
}

void render_json(const memory_map &map, const map_summary &summary, output &out) {
    out << "{\n";
    // A map without a process has no such key at all, rather than a null one.
    if (map.process) {
        out << "  \"process\": ";
        render_process_json(*map.process, out);
        out << ",\n";
    }
    write_summary(out, summary);
    out << "  \"regions\": [";
    const char *region_separator = "\n    ";
    for (const region &r : map.regions) {
        out << region_separator << '{';
        address(out, "start", r.start);
        out << ", ";
        address(out, "end", r.end);
        field(out, "length", r.length);
        field(out, "line", r.line);
        out << ", \"blocks\": [";
        const char *block_separator = "\n      ";
        for (const block &b : r.blocks) {
            out << block_separator;
            write_block(out, r, b);
            block_separator = ",\n      ";
        }
        out << "\n    ]}";
        region_separator = ",\n    ";
    }
    out << (map.regions.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

} // namespace map_view
