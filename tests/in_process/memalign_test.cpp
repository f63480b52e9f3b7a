// memalign follows the C library's rules rather than aligned_alloc's:
// programs written against it pass alignments that are not powers of two.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>

namespace {

struct memalign_case {
    size_t asked;
    size_t boundary; // the power of two the pointer must fall on
};

class Memalign : public testing::TestWithParam<memalign_case> {};

TEST_P(Memalign, RoundsTheAlignmentUpToAPowerOfTwo) {
    const memalign_case c = GetParam();
    void *p = memalign(c.asked, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.boundary, 0u);
    EXPECT_GE(malloc_usable_size(p), 40u);
    free(p);
}

INSTANTIATE_TEST_SUITE_P(Alignments, Memalign,
                         testing::Values(memalign_case{0, 8}, memalign_case{3, 8},
                                         memalign_case{24, 32}, memalign_case{48, 64},
                                         memalign_case{4097, 8192}));

TEST(MemalignRefusal, AnAlignmentPastTheLargestPowerOfTwoIsInvalid) {
    errno = 0;
    EXPECT_EQ(memalign(SIZE_MAX / 2 + 2, 16), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
