// Reads the memory maps that print_memory writes back into records.
#ifndef TESTS_SUPPORT_MEMORY_MAP_H
#define TESTS_SUPPORT_MEMORY_MAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct map_block {
    uintptr_t start = 0, end = 0;
    long id = 0;
    std::string name;
    size_t size = 0, usage = 0, usable = 0;
};

struct map_region {
    uintptr_t start = 0, end = 0;
    size_t length = 0;
    std::vector<map_block> blocks; // in list order
};

struct memory_map {
    std::vector<map_region> regions; // in list order
};

// Every map in `text`, one per title line, in order. Lines that belong to no
// map are ignored; a malformed map line makes `error` say which.
std::vector<memory_map> parse_maps(const std::string &text, std::string *error);

// The block that starts `offset` bytes into `region`, or null.
const map_block *block_at(const map_region &region, size_t offset);

// Empty when the map's regions are each tiled exactly by one run of blocks in
// ascending address order, ids are unique and no usage exceeds its size;
// otherwise the first broken rule.
std::string check_invariants(const memory_map &map);

#endif
