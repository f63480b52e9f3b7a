// A memory map as print_memory writes it, read back from text:
//
//     -- Current Memory State --
//     [REGION] <base>-<end> <length>
//     [BLOCK]  <header>-<end> (<id>) '<label>' <size> <usage> <usable>
//
// together with the figures the picture and the JSON report show. A label's
// control bytes, DEL, '\'' and '\\' are written as \xNN. A map the allocator
// leaves at exit has one more line right before its title, saying which
// process wrote it, and one after its last block line, saying it is whole:
//
//     # pid <pid> ppid <ppid> program "<path>" ended <UTC time>
//     -- End of Memory State --
//
// where the path's bytes below 0x20 or above 0x7e, '"' and '\' are written as
// \xNN.
#ifndef MAP_VIEW_MAP_H
#define MAP_VIEW_MAP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace map_view {

// Every block starts with the allocator's 80-byte header.
constexpr uint64_t header_bytes = 80;

struct block {
    uint64_t start = 0, end = 0;
    long long id = 0;
    std::string label; // the name field's bytes, escapes decoded
    uint64_t size = 0, usage = 0, usable = 0;
    size_t line = 0; // where the block line starts in the input

    bool is_free() const { return usage == 0; }
    uint64_t free_tail() const { return usage == 0 ? 0 : size - usage; }
};

struct region {
    uint64_t start = 0, end = 0, length = 0;
    size_t line = 0;
    std::vector<block> blocks; // in list order, tiling the region
};

struct process_info {
    uint64_t pid = 0, ppid = 0;
    std::string program; // the path's bytes, decoded
    std::string ended;   // as written, e.g. 2026-12-22T09:10:11.123456Z
};

struct memory_map {
    size_t line = 0; // of the title
    std::optional<process_info> process; // known for a map left at exit
    std::vector<region> regions; // in list order
};

struct parse_result {
    std::vector<memory_map> maps; // in input order; empty on error
    std::string error;            // empty when the input was read as maps
    size_t error_line = 0;
};

// Reads every map in `text`. Lines that are not map lines (a program's other
// output) are skipped. A map with a process line that does not end with the
// end line is an error: the file was cut. A map runs from its title line to the first line that
// does not look like a map line ("[WORD] ..."); inside it, a line that is not
// a well-formed region or block line, or that breaks the tiling of regions by
// blocks, is an error. A label holding a newline spans two input lines and is
// read as one block line. A process line right before a title belongs to that
// map; any other line starting with '#', a malformed process line included,
// is skipped as a program's output is.
parse_result parse_maps(const std::string &text);

struct label_use {
    std::string label;
    uint64_t blocks = 0, in_use = 0;
};

struct map_summary {
    uint64_t regions = 0, blocks = 0, free_blocks = 0;
    uint64_t mapped = 0;      // sum of region lengths
    uint64_t in_use = 0;      // sum of usage, headers included
    uint64_t in_free_tails = 0;
    uint64_t in_free_blocks = 0;
    uint64_t largest_free_tail = 0, largest_free_block = 0;
    // Blocks in use grouped by label, the most bytes in use first.
    std::vector<label_use> labels;

    // in_use / mapped, 0 for an empty map.
    double share_in_use() const;
};

map_summary summarize(const memory_map &map);

} // namespace map_view

#endif
