// Releasing or resizing a pointer that is not a block in use stops the
// process with one line naming the call, the pointer and what is wrong.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct misuse {
    const char *what;
    bool release_first; // free ptr just before the misuse
    bool through_realloc; // else free
    void *ptr;
    const char *complaint;
};

void commit(const misuse &m) {
    if (m.release_first)
        free(m.ptr);
    if (m.through_realloc)
        (void)!realloc(m.ptr, 64);
    else
        free(m.ptr);
}

// The whole line, last on standard error: nothing is written after it.
std::string expected_line(const misuse &m) {
    char ptr[32];
    snprintf(ptr, sizeof ptr, "%p", m.ptr);
    return std::string("allocator: ") + (m.through_realloc ? "realloc" : "free") +
           "\\(" + ptr + "\\): " + m.complaint + "\n$";
}

TEST(MisuseDeathTest, AbortsWithOneLine) {
    const char *foreign = "not a block of this allocator";
    const char *freed = "block is already free";
    // Its region's free tail is too small for any request, so it stays the
    // region's only block and its release unmaps the region.
    char *alone = static_cast<char *>(malloc((1 << 20) - 96));
    ASSERT_EQ(header_of(alone)->region_start, header_of(alone));
    ASSERT_EQ(header_of(alone)->size - header_of(alone)->usage, 16u);
    region_pair kept = two_blocks_in_one_region(1 << 20);
    ASSERT_EQ(header_of(kept.first)->region_start,
              header_of(kept.second)->region_start);
    int on_stack = 0;

    const misuse cases[] = {
        {"free into the middle of a block", false, false, kept.first + 8, foreign},
        {"free of a stack address", false, false, &on_stack, foreign},
        {"double free, region still mapped", true, false, kept.second, freed},
        {"double free, region already unmapped", true, false, alone, foreign},
        {"realloc into the middle of a block", false, true, kept.first + 8, foreign},
        {"realloc of a freed block", true, true, kept.second, freed},
    };
    for (const misuse &m : cases) {
        SCOPED_TRACE(m.what);
        EXPECT_EXIT(commit(m), ::testing::KilledBySignal(SIGABRT), expected_line(m));
    }
    free(kept.second);
    free(kept.first);
    free(alone);
}

// The pointer is checked whatever the size: a size refused as too large
// must not let a misuse pass as an ordinary failure.
TEST(MisuseDeathTest, ReallocToARefusedSizeStillAborts) {
    int on_stack = 0;
    const misuse m = {"realloc of a stack address", false, true, &on_stack,
                      "not a block of this allocator"};
    volatile size_t huge = SIZE_MAX;
    EXPECT_EXIT((void)!realloc(m.ptr, huge), ::testing::KilledBySignal(SIGABRT),
                expected_line(m));
}

} // namespace
