/*
 * Turns printed memory maps back into records and checks that they are consistent. The parser goes
 * line by line: a title opens a map, a region line adds to the latest map, and a block line adds
 * to that map's latest region. The checker then walks those records in the same order and returns
 * the first broken rule as text.
 */
#include "memory_map.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <sstream>

namespace {

const char title[] = "-- Current Memory State --";

bool parse_region(const std::string &line, map_region *region) {
    void *start, *end;
    size_t length;
    int used = 0;
    // %n is not counted in the result, so three conversions are a full match. Comparing its value
    // with the line's length rejects text after the last number.
    if (sscanf(line.c_str(), "[REGION] %p-%p %zu%n", &start, &end, &length,
               &used) != 3 ||
        static_cast<size_t>(used) != line.size())
        return false;
    region->start = reinterpret_cast<uintptr_t>(start);
    region->end = reinterpret_cast<uintptr_t>(end);
    region->length = length;
    return true;
}

bool parse_block(const std::string &line, map_block *block) {
    void *start, *end;
    int used = 0;
    // The three conversions can succeed with the opening quote missing. %n is then not reached and
    // used stays 0, which is how that case is caught.
    if (sscanf(line.c_str(), "[BLOCK]  %p-%p (%ld) '%n", &start, &end,
               &block->id, &used) != 3 ||
        used == 0)
        return false;
    // The name may hold anything, quotes and blanks included: the three
    // numbers after its closing quote end the line.
    size_t close = line.rfind("' ");
    // With no closing quote, the search can find the opening one, at used - 1, and this rejects
    // it. An empty name has close equal to used and passes.
    if (close == std::string::npos || close < static_cast<size_t>(used))
        return false;
    block->name = line.substr(used, close - used);
    int tail = 0;
    // Parsing resumes two characters on, past the quote and the blank, and must again reach the
    // line's end.
    if (sscanf(line.c_str() + close + 2, "%zu %zu %zu%n", &block->size,
               &block->usage, &block->usable, &tail) != 3 ||
        close + 2 + static_cast<size_t>(tail) != line.size())
        return false;
    block->start = reinterpret_cast<uintptr_t>(start);
    block->end = reinterpret_cast<uintptr_t>(end);
    return true;
}

} // namespace

std::vector<memory_map> parse_maps(const std::string &text, std::string *error) {
    std::vector<memory_map> maps;
    std::istringstream lines(text);
    std::string line;
    bool in_map = false;
    while (std::getline(lines, line)) {
        if (line == title) {
            maps.emplace_back();
            in_map = true;
            continue;
        }
        bool region_line = line.rfind("[REGION]", 0) == 0;
        bool block_line = line.rfind("[BLOCK]", 0) == 0;
        // Any other line, a blank one included, closes the map; region and block lines after it
        // are errors until the next title.
        if (!region_line && !block_line) {
            in_map = false;
            continue;
        }
        if (!in_map) {
            // Parsing goes on after an error, so a later one overwrites the message and the last
            // one stands. Without errors the string is left as it was.
            if (error)
                *error = "map line outside a map: " + line;
            continue;
        }
        memory_map &map = maps.back();
        if (region_line) {
            map_region region;
            if (!parse_region(line, &region)) {
                if (error)
                    *error = "malformed region line: " + line;
                continue;
            }
            map.regions.push_back(region);
        } else {
            map_block block;
            if (!parse_block(line, &block) || map.regions.empty()) {
                if (error)
                    *error = "malformed or orphan block line: " + line;
                continue;
            }
            map.regions.back().blocks.push_back(block);
        }
    }
    return maps;
}

// Only an exact start matches; an offset inside a block gives null. The pointer is into
// region.blocks and lasts only as long as that vector is unchanged.
const map_block *block_at(const map_region &region, size_t offset) {
    for (const map_block &block : region.blocks)
        if (block.start == region.start + offset)
            return &block;
    return nullptr;
}

std::string check_invariants(const memory_map &map) {
    // Both sets span the whole map, so an id repeated in another region is caught too.
    std::set<long> ids;
    std::set<uintptr_t> bases;
    for (const map_region &region : map.regions) {
        std::ostringstream where;
        where << "region 0x" << std::hex << region.start << ": ";
        if (!bases.insert(region.start).second)
            return where.str() + "listed twice (its blocks are not one run)";
        if (region.end != region.start + region.length)
            return where.str() + "end does not match its length";
        if (region.blocks.empty())
            return where.str() + "has no blocks";
        // The address where the next block must start. For a region at 0x1000 of length 0x100 with
        // blocks of 0x60 and 0xa0 bytes, it goes 0x1000, 0x1060, 0x1100, and the last must be the
        // region's end.
        uintptr_t expected = region.start;
        for (const map_block &block : region.blocks) {
            if (block.start != expected)
                return where.str() + "a block does not start where the one before it ends";
            if (block.end != block.start + block.size)
                return where.str() + "a block's end does not match its size";
            if (block.usage > block.size)
                return where.str() + "a block uses more than its size";
            // A block in use with usage 112 must show 32 usable bytes.
            if (block.usage != 0 && block.usable != block.usage - 80)
                return where.str() + "usable bytes are not usage minus the header";
            if (block.usage == 0 && block.usable != 0)
                return where.str() + "a free block shows usable bytes";
            if (!ids.insert(block.id).second)
                return where.str() + "id " + std::to_string(block.id) + " appears twice";
            expected = block.end;
        }
        if (expected != region.end)
            return where.str() + "blocks do not end at the region's end";
    }
    return "";
}
