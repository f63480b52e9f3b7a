// Maps written by hand, in print_memory's format, for the tests.
#ifndef TESTS_MAP_VIEW_MAP_TEXT_H
#define TESTS_MAP_VIEW_MAP_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Builds the text of a memory map from a short list of regions and blocks, so that tests can
// choose sizes and labels freely. map_text writes the title and then, for each region, a
// region_line followed by a block_line for each of its blocks, working out addresses, lengths and
// ids on the way. The line builders can also be called alone with values that do not agree.
struct block_spec {
    uint64_t size, usage;
    std::string label;
};

struct region_spec {
    uint64_t base;
    std::vector<block_spec> blocks; // tiling the region, whose length is their sum
};

const char map_title[] = "-- Current Memory State --";

inline std::string region_line(uint64_t base, uint64_t end, uint64_t length) {
    char line[96];
    snprintf(line, sizeof line, "[REGION] 0x%llx-0x%llx %llu\n",
             static_cast<unsigned long long>(base), static_cast<unsigned long long>(end),
             static_cast<unsigned long long>(length));
    return line;
}

inline std::string block_line(uint64_t start, uint64_t end, long id, const std::string &label,
                              uint64_t size, uint64_t usage, uint64_t usable) {
    // The label is joined between the two buffers and never passes through them, so its length and
    // bytes are not limited by their sizes.
    char head[96], tail[80];
    snprintf(head, sizeof head, "[BLOCK]  0x%llx-0x%llx (%ld) '",
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), id);
    snprintf(tail, sizeof tail, "' %llu %llu %llu\n", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(usage), static_cast<unsigned long long>(usable));
    return head + label + tail;
}

// The map of these regions, ids counted from 0 in list order.
inline std::string map_text(const std::vector<region_spec> &regions) {
    std::string text = std::string(map_title) + "\n";
    long id = 0;
    for (const region_spec &r : regions) {
        uint64_t length = 0;
        for (const block_spec &b : r.blocks)
            length += b.size;
        text += region_line(r.base, r.base + length, length);
        uint64_t at = r.base;
        for (const block_spec &b : r.blocks) {
            // A used block's usable bytes are its usage less 80, so 1000 gives 920. A free block
            // has usage 0, where the unsigned subtraction would wrap, and gets 0. Any other usage
            // should be at least 80.
            text += block_line(at, at + b.size, id++, b.label, b.size, b.usage,
                               b.usage ? b.usage - 80 : 0);
            at += b.size;
        }
    }
    return text;
}

#endif
