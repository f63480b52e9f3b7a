// Running map-view on a map and reading back what it drew.
#ifndef TESTS_MAP_VIEW_VIEW_SUPPORT_H
#define TESTS_MAP_VIEW_VIEW_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "files.h"
#include "memory_map.h"

// map-view with these arguments.
child_result run_map_view(const std::vector<std::string> &arguments);

// Empty when xmllint reads the file as well-formed XML, else its complaint.
std::string xml_complaint(const std::string &path);

// An address as the map and map-view write it.
std::string address_text(uintptr_t address);

struct drawn_rect {
    std::string kind, fill; // class and fill attributes
    double x = 0, y = 0, width = 0, height = 0;
};

struct drawn_text {
    std::string content;
    double x = 0, y = 0;
};

struct drawn_block {
    std::string start; // data-start
    std::string title;
    std::vector<drawn_rect> rects;
    std::vector<drawn_text> labels;
};

struct picture {
    std::string error; // empty when the SVG parsed
    std::vector<drawn_block> blocks;
    std::vector<std::string> texts;       // every text outside the blocks, in order
    std::vector<std::string> label_table; // texts of the label table, row by row
    std::vector<drawn_rect> legend;
};

picture read_picture(const std::string &svg);

// The drawn block whose header is at `address`, or null.
const drawn_block *find_block(const picture &p, uintptr_t address);

// The totals map-view reports, counted here from the map itself.
struct map_totals {
    uint64_t blocks = 0, free_blocks = 0, mapped = 0, in_use = 0, in_free_tails = 0,
             in_free_blocks = 0, largest_free_tail = 0, largest_free_block = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> labels; // blocks in use, bytes
};

map_totals totals_of(const memory_map &map);

#endif
