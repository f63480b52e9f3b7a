// reuse-small, reuse-mixed and map-dump, read back from their own output.
//
// Standard output is a pipe here, so the C library allocates its stdout
// buffer while print_memory writes the title: one block more than the
// program's own, placed by first fit after the program's last allocation.
// The tests find that block by its id, place a block of its usage into the
// expected map by the same rules, and then compare the whole map.
#include "output.h"
#include "memory_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const size_t header_size = 80;
const size_t page_size = 4096;

struct expected_block {
    size_t offset, size, usage;
    long id;
    std::string name;
};

struct expected_region {
    size_t length;
    std::vector<expected_block> blocks;
};

// The first-fit search over `regions`: the block visited, by region index
// and offset, in the order visited.
using visit_list = std::vector<std::pair<size_t, size_t>>;

// Places a block of real size `real` the way the allocator does: the first
// block whose free tail is strictly greater takes it (whole if free, split
// off its tail otherwise), or a fresh region is appended.
visit_list place_first_fit(std::vector<expected_region> &regions, size_t real,
                           long id, const std::string &fresh_name) {
    visit_list visited;
    for (size_t r = 0; r < regions.size(); r++) {
        std::vector<expected_block> &blocks = regions[r].blocks;
        for (size_t b = 0; b < blocks.size(); b++) {
            expected_block &block = blocks[b];
            visited.push_back({r, block.offset});
            if (block.size - block.usage <= real)
                continue;
            if (block.usage == 0) {
                block.usage = real;
                block.id = id;
            } else {
                expected_block cut{block.offset + block.usage,
                                   block.size - block.usage, real, id, ""};
                block.size = block.usage;
                blocks.insert(blocks.begin() + b + 1, cut);
            }
            return visited;
        }
    }
    size_t length = (real + page_size - 1) / page_size * page_size;
    regions.push_back({length, {{0, length, real, id, fresh_name}}});
    return visited;
}

// Both sides in one text, so that a failure shows the two maps side by side.
std::string describe(const std::vector<expected_region> &regions) {
    std::ostringstream out;
    for (const expected_region &region : regions) {
        out << "region " << region.length << "\n";
        for (const expected_block &block : region.blocks)
            out << "  +" << block.offset << " (" << block.id << ") '"
                << block.name << "' " << block.size << " " << block.usage << " "
                << (block.usage ? block.usage - header_size : 0) << "\n";
    }
    return out.str();
}

std::string describe(const memory_map &map) {
    std::ostringstream out;
    for (const map_region &region : map.regions) {
        out << "region " << region.length << "\n";
        for (const map_block &block : region.blocks)
            out << "  +" << block.start - region.start << " (" << block.id
                << ") '" << block.name << "' " << block.size << " "
                << block.usage << " " << block.usable << "\n";
    }
    return out.str();
}

const map_block *find_block(const memory_map &map, long id) {
    for (const map_region &region : map.regions)
        for (const map_block &block : region.blocks)
            if (block.id == id)
                return &block;
    return nullptr;
}

const map_region *region_holding(const memory_map &map, const std::string &name) {
    for (const map_region &region : map.regions)
        for (const map_block &block : region.blocks)
            if (block.name == name)
                return &region;
    return nullptr;
}

// The one map a program printed, checked against the list's invariants.
memory_map read_single_map(const child_result &result) {
    std::string error;
    std::vector<memory_map> maps = parse_maps(result.out, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(maps.size(), 1u) << result.out;
    EXPECT_EQ(result.out.rfind("-- Current Memory State --\n", 0), 0u) << result.out;
    if (maps.empty())
        return {};
    EXPECT_EQ(check_invariants(maps[0]), "") << result.out;
    return maps[0];
}

std::string label(int n) { return "Test Allocation: " + std::to_string(n); }

// One step of a reuse program: a labelled request, or the release of the
// block with that label at that offset of the program's region.
struct step {
    int label;
    size_t request;        // for an allocation
    size_t release_offset; // for a release
    bool release;
};

step allocation(int n, size_t request) { return {n, request, 0, false}; }
step release(int n, size_t offset) { return {n, 0, offset, true}; }

struct reuse_case {
    const char *program;
    std::vector<step> steps;
    std::vector<expected_block> blocks; // the region the program leaves
};

// The program's map is its own region, as `c.blocks` gives it, plus the
// stdout buffer; its log is one request line per allocation and two lines
// per release.
void check_reuse_program(const reuse_case &c) {
    ASSERT_EQ(getpagesize(), static_cast<int>(page_size))
        << "the figures are those of 4096-byte pages";
    child_result result = run_child({c.program});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    memory_map map = read_single_map(result);

    long allocations = 0;
    for (const step &s : c.steps)
        allocations += !s.release;
    const map_block *buffer = find_block(map, allocations);
    ASSERT_NE(buffer, nullptr) << "no block for the stdout buffer:\n" << result.out;
    std::vector<expected_region> expected{{page_size, c.blocks}};
    place_first_fit(expected, buffer->usage, allocations, "");
    EXPECT_EQ(describe(map), describe(expected));

    const map_region *own = region_holding(map, label(0));
    ASSERT_NE(own, nullptr) << result.out;
    std::vector<log_line> log;
    for (const step &s : c.steps) {
        if (s.release) {
            log.push_back({"free", "FREE request at " +
                                       pointer_text(own->start + s.release_offset +
                                                    header_size)});
            log.push_back({"free", "Freeing block:" + label(s.label) +
                                       ", region size: 4096"});
        } else {
            log.push_back({"malloc_name", "Allocation request with size = " +
                                              std::to_string(s.request)});
        }
    }
    EXPECT_EQ(read_log(result.err), log);
}

TEST(reuse_small, map_and_log_show_its_own_blocks_and_the_stdout_buffer) {
    check_reuse_program(
        {REUSE_SMALL,
         {allocation(0, 100), allocation(1, 100), allocation(2, 100), allocation(3, 10),
          allocation(4, 100), allocation(5, 100), release(1, 184), release(3, 552),
          allocation(6, 10)},
         {{0, 184, 184, 0, label(0)},
          {184, 184, 96, 6, label(6)},
          {368, 184, 184, 2, label(2)},
          {552, 96, 0, 3, label(3)},
          {648, 184, 184, 4, label(4)},
          {832, 3264, 184, 5, label(5)}}});
}

TEST(reuse_mixed, map_and_log_show_its_own_blocks_and_the_stdout_buffer) {
    check_reuse_program(
        {REUSE_MIXED,
         {allocation(0, 500), allocation(1, 1000), allocation(2, 250), allocation(3, 290),
          allocation(4, 500), release(1, 584), release(3, 2000), allocation(5, 600),
          allocation(6, 150), allocation(7, 50)},
         {{0, 584, 584, 0, label(0)},
          {584, 680, 680, 5, label(5)},
          {1264, 232, 232, 6, label(6)},
          {1496, 168, 136, 7, label(7)},
          {1664, 336, 336, 2, label(2)},
          {2000, 376, 0, 3, label(3)},
          {2376, 1720, 584, 4, label(4)}}});
}

// map-dump's copy traces every malloc and every block its first-fit search
// visits, and labels each block at the base of a fresh region 'hoi'.
TEST(map_dump, three_one_page_regions_and_the_trace_of_every_search) {
    ASSERT_EQ(getpagesize(), static_cast<int>(page_size))
        << "the figures are those of 4096-byte pages";
    child_result result = run_child({MAP_DUMP});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    memory_map map = read_single_map(result);

    std::vector<log_line> actual = read_log(result.err);
    std::vector<size_t> requests;
    for (const log_line &line : actual) {
        size_t request;
        if (line.function == "malloc" &&
            sscanf(line.message.c_str(), "ALLOCATING FOR %zu", &request) == 1)
            requests.push_back(request);
    }
    ASSERT_EQ(requests.size(), 4u) << "three 4000-byte requests and the stdout buffer\n"
                                   << result.err;
    EXPECT_EQ(requests[0], 4000u);
    EXPECT_EQ(requests[1], 4000u);
    EXPECT_EQ(requests[2], 4000u);
    const map_block *buffer = find_block(map, 3);
    ASSERT_NE(buffer, nullptr) << result.out;
    EXPECT_EQ((requests[3] + 7) / 8 * 8 + header_size, buffer->usage);

    std::vector<expected_region> expected;
    std::vector<log_line> log;
    for (long id = 0; id < 4; id++) {
        size_t real = id < 3 ? 4000 + header_size : buffer->usage;
        log.push_back({"malloc", "ALLOCATING FOR " + std::to_string(requests[id])});
        for (const auto &[region, offset] : place_first_fit(expected, real, id, "hoi")) {
            ASSERT_LT(region, map.regions.size()) << result.out;
            log.push_back({"first_fit", "FIRST FIT CURRENT BLOCK: " +
                                            pointer_text(map.regions[region].start +
                                                         offset)});
        }
    }
    EXPECT_EQ(describe(map), describe(expected));
    EXPECT_EQ(actual, log);
    ASSERT_GE(map.regions.size(), 3u);
    for (long id = 0; id < 3; id++) {
        const map_region &region = map.regions[id];
        ASSERT_EQ(region.blocks.size(), 1u) << result.out;
        const map_block &block = region.blocks[0];
        EXPECT_EQ(region.length, 4096u);
        EXPECT_EQ(block.name, "hoi");
        EXPECT_EQ(block.id, id);
        EXPECT_EQ(block.size, 4096u);
        EXPECT_EQ(block.usage, 4080u);
        EXPECT_EQ(block.usable, 4000u);
    }
}

} // namespace
