// realloc keeps contents whether it resizes in place or moves, and calloc
// zeroes memory that held other data. Also checks that this binary's own
// runtime and GoogleTest allocate from the allocator.

#include "harness.h"
#include "memory_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const size_t header_size = sizeof(mem_block);

size_t rounded(size_t n) { return (n + 7) & ~size_t{7}; }

std::string current_map() {
    static text_snapshot map;
    snapshot_memory_map(map);
    return map.complete ? map.str() : std::string();
}

// Empty when the map parses and keeps its invariants.
std::string map_problem() {
    std::string error;
    std::vector<memory_map> maps = parse_maps(current_map(), &error);
    if (!error.empty())
        return error;
    if (maps.size() != 1)
        return std::to_string(maps.size()) + " maps printed";
    return check_invariants(maps[0]);
}

struct resize {
    const char *what;
    size_t initial;
    // The new size, from the span of the block the initial request got.
    size_t (*new_size)(size_t block_size);
    bool in_place;
};

TEST(Realloc, KeepsContentsInPlaceAndAcrossAMove) {
    const resize cases[] = {
        {"shrink", 1000, [](size_t) -> size_t { return 100; }, true},
        {"grow to the block's whole span", 100,
         [](size_t span) { return span - header_size; }, true},
        {"grow one byte past the span", 100,
         [](size_t span) { return span - header_size + 1; }, false},
        {"grow far past the span", 100,
         [](size_t span) { return span + (size_t{1} << 20); }, false},
    };
    for (const resize &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t key = 0xab1e;
        char *p = static_cast<char *>(malloc(c.initial));
        ASSERT_NE(p, nullptr);
        fill(p, c.initial, key);
        size_t n = c.new_size(header_of(p)->size);

        char *q = static_cast<char *>(realloc(p, n));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.in_place);
        size_t kept = c.initial < n ? c.initial : n;
        EXPECT_EQ(first_mismatch(q, kept, key), kept);
        EXPECT_EQ(header_of(q)->usage, rounded(n) + header_size);
        // Writing the whole new size must not reach into a neighbour.
        fill(q, n, key + 1);
        EXPECT_EQ(map_problem(), "");
        EXPECT_EQ(first_mismatch(q, n, key + 1), n);
        free(q);
    }
}

TEST(Realloc, GrowsBackInPlaceIntoWhatAShrinkGaveUp) {
    const uint32_t key = 0x600d;
    char *p = static_cast<char *>(malloc(2000));
    ASSERT_NE(p, nullptr);
    fill(p, 2000, key);
    ASSERT_EQ(realloc(p, 16), p);
    ASSERT_EQ(realloc(p, 2000), p);
    EXPECT_EQ(first_mismatch(p, 16, key), 16u);
    EXPECT_EQ(header_of(p)->usage, 2000 + header_size);
    free(p);
}

TEST(Calloc, ZeroesAReusedBlock) {
    const size_t bytes = 1 << 20;
    region_pair pair = two_blocks_in_one_region(bytes);
    ASSERT_EQ(header_of(pair.first)->region_start,
              header_of(pair.second)->region_start);
    memset(pair.second, 0xFF, bytes);
    free(pair.second);

    unsigned char *zeroed = static_cast<unsigned char *>(calloc(1024, 1024));
    ASSERT_EQ(zeroed, reinterpret_cast<unsigned char *>(pair.second))
        << "calloc did not take the released block again";
    size_t nonzero = 0;
    for (size_t i = 0; i < bytes; ++i)
        nonzero += zeroed[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    free(zeroed);
    free(pair.first);
}

// operator new, the C library (strdup, fopen's FILE) and GoogleTest's own
// records must all be blocks in use in the allocator's map.
TEST(Process, RuntimeAndGoogleTestAllocateFromTheAllocator) {
    std::string *text = new std::string(500, 'x');
    char *copy = strdup("copied by the C library");
    FILE *file = fopen("/dev/null", "w");
    ASSERT_NE(file, nullptr);
    const void *test_info = ::testing::UnitTest::GetInstance()->current_test_info();
    struct {
        const char *what;
        const void *user_area;
    } allocations[] = {
        {"operator new", text},
        {"std::string's buffer", text->data()},
        {"strdup", copy},
        {"fopen's FILE", file},
        {"GoogleTest's TestInfo", test_info},
    };

    std::string error;
    std::vector<memory_map> maps = parse_maps(current_map(), &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(check_invariants(maps[0]), "");
    for (const auto &a : allocations) {
        uintptr_t address = reinterpret_cast<uintptr_t>(a.user_area);
        bool found = false;
        for (const map_region &region : maps[0].regions)
            for (const map_block &block : region.blocks)
                found |= block.start + header_size == address && block.usage > 0;
        EXPECT_TRUE(found) << a.what << " at " << a.user_area;
    }
    fclose(file);
    free(copy);
    delete text;
}

} // namespace
