// Requests the allocator cannot serve: null with errno ENOMEM, and nothing
// changed, neither the process's mappings nor the block list. Also errno
// across free, which logs.

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char mmap_failure[] = "mmap: Cannot allocate memory\n";

enum class entry { malloc_, calloc_, realloc_, malloc_name_ };

struct refusal {
    const char *what;
    entry call;
    // For calloc this is the size of one element, so the request is count times size.
    size_t size;
    size_t count;     // calloc's element count
    bool reaches_mmap; // the sizes do not wrap, the kernel refuses the length
};

// Snapshots live outside the stack and the heap: taking them must not
// change what they show.
text_snapshot mappings_before, mappings_after, map_before, map_after, errors;

void *call(const refusal &r, void *old) {
    switch (r.call) {
    case entry::malloc_:
        return malloc(r.size);
    case entry::calloc_:
        return calloc(r.count, r.size);
    // A refused realloc must leave old allocated, so the caller goes on using and finally releases
    // it.
    case entry::realloc_:
        return realloc(old, r.size);
    case entry::malloc_name_:
        return malloc_name(r.size, "too big");
    }
    return nullptr;
}

// Standard error less malloc_name's request line, which it logs before
// trying; empty when that line is missing or wrong.
std::string after_request_line(const refusal &r, const std::string &err) {
    if (r.call != entry::malloc_name_)
        return err;
    std::string line_end = "malloc_name(): Allocation request with size = " +
                           std::to_string(r.size) + "\n";
    size_t at = err.find(line_end);
    // The added prefix makes the result differ from both texts the test accepts, so a missing
    // request line cannot pass.
    if (at == std::string::npos)
        return "(no request line) " + err;
    return err.substr(at + line_end.size());
}

// Each case runs one refused call between two pairs of snapshots, then proves that an existing
// block survived it. The checks come after the last snapshot and the fresh allocation, because
// assertions and strings may allocate and would alter both the block list and the ids.
TEST(Refusal, NullEnomemAndNothingChanged) {
    const size_t page = static_cast<size_t>(getpagesize());
    // The sizes fit a 64-bit size_t and an 80-byte header. SIZE_MAX - 79 is 2^64 - 80, so adding
    // the header gives 0; SIZE_MAX - 86 rounds up to that same value. SIZE_MAX - 87 plus the
    // header is 2^64 - 8, which only page rounding wraps. SIZE_MAX - page - 79 plus the header is
    // exactly 2^64 - page, already a page multiple, so it goes to the kernel; one byte more rounds
    // up by 8 and wraps. For calloc, (SIZE_MAX / 3 + 1) * 3 is 2^64 + 2, which wraps to 2.
    const refusal cases[] = {
        {"malloc(SIZE_MAX)", entry::malloc_, SIZE_MAX, 0, false},
        {"smallest size whose rounding to 8 wraps", entry::malloc_, SIZE_MAX - 6, 0, false},
        {"SIZE_MAX - 7: rounds to itself, the header wraps", entry::malloc_, SIZE_MAX - 7, 0, false},
        {"rounded size whose header makes exactly 2^64", entry::malloc_, SIZE_MAX - 79, 0, false},
        {"size that rounds up into the header wrap", entry::malloc_, SIZE_MAX - 86, 0, false},
        {"largest real size, page rounding wraps", entry::malloc_, SIZE_MAX - 87, 0, false},
        {"smallest size whose page rounding wraps", entry::malloc_, SIZE_MAX - page - 78, 0, false},
        {"calloc product wraps to 0", entry::calloc_, 2, SIZE_MAX / 2 + 1, false},
        {"calloc product wraps to 1", entry::calloc_, SIZE_MAX, SIZE_MAX, false},
        {"calloc product wraps to 2", entry::calloc_, SIZE_MAX / 3 + 1, 3, false},
        {"realloc to SIZE_MAX", entry::realloc_, SIZE_MAX, 0, false},
        {"realloc past the header wrap", entry::realloc_, SIZE_MAX - 79, 0, false},
        {"realloc past the page wrap", entry::realloc_, SIZE_MAX - page - 78, 0, false},
        {"malloc_name(SIZE_MAX)", entry::malloc_name_, SIZE_MAX, 0, false},
        {"malloc_name past the page wrap", entry::malloc_name_, SIZE_MAX - 87, 0, false},
        {"malloc(2^62)", entry::malloc_, size_t{1} << 62, 0, true},
        {"largest size whose sizes do not wrap", entry::malloc_, SIZE_MAX - page - 79, 0, true},
        {"calloc of 2^62 bytes", entry::calloc_, size_t{1} << 31, size_t{1} << 31, true},
        {"realloc to 2^62", entry::realloc_, size_t{1} << 62, 0, true},
        {"malloc_name(2^62)", entry::malloc_name_, size_t{1} << 62, 0, true},
    };
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.what);
        const size_t old_size = 200;
        const uint32_t key = 0x5eed;
        void *old = malloc(old_size);
        ASSERT_NE(old, nullptr);
        fill(old, old_size, key);

        snapshot_mappings(mappings_before);
        snapshot_memory_map(map_before);
        int err_file = anonymous_file();
        void *result;
        int error;
        {
            redirect to_file(STDERR_FILENO, err_file);
            // Cleared so that an ENOMEM seen afterwards comes from this call.
            errno = 0;
            result = call(r, old);
            // Saved before the redirection ends, since its flush and descriptor calls may change
            // errno.
            error = errno;
        }
        snapshot_memory_map(map_after);
        snapshot_mappings(mappings_after);
        // The overload with a fixed buffer is needed here: a growing string would take allocation
        // ids before fresh does.
        read_file(err_file, errors);
        close(err_file);
        void *fresh = malloc(64);

        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(error, ENOMEM) << strerror(error);
        ASSERT_TRUE(mappings_before.complete && map_before.complete && errors.complete);
        EXPECT_TRUE(same_text(mappings_before, mappings_after))
            << "before:\n" << mappings_before.str() << "after:\n" << mappings_after.str();
        EXPECT_TRUE(same_text(map_before, map_after))
            << "before:\n" << map_before.str() << "after:\n" << map_after.str();
        // Sizes that wrap must be refused silently; the mmap message appears just when the kernel
        // was asked.
        EXPECT_EQ(after_request_line(r, errors.str()), r.reaches_mmap ? mmap_failure : "");
        EXPECT_EQ(first_mismatch(old, old_size, key), old_size);

        // The refused request used no allocation id: the next one follows.
        ASSERT_NE(fresh, nullptr);
        // If old has id 41, fresh must have 42, which holds only while nothing else allocates
        // between the two.
        EXPECT_EQ(header_of(fresh)->alloc_id, header_of(old)->alloc_id + 1);
        memset(fresh, 0x5a, 64);
        free(fresh);
        // The surviving block must also still be resizable: growing it to 400 bytes has to carry
        // over the 200 filled ones.
        old = realloc(old, 2 * old_size);
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(first_mismatch(old, old_size, key), old_size);
        free(old);
    }
}

// The terminal check in the release line's logging fails on a file and sets
// errno; the caller of free must not see that.
TEST(Errno, FreeLeavesErrnoAsItFoundIt) {
    // Zero reveals an errno that free sets, and the other values also reveal one that it clears.
    const int values[] = {0, EINTR, ENOMEM, EDOM};
    int err_file = anonymous_file();
    {
        redirect to_file(STDERR_FILENO, err_file);
        // On a terminal the check would succeed and leave errno alone, so the test would prove
        // nothing.
        ASSERT_FALSE(isatty(STDERR_FILENO));
        for (int value : values) {
            void *alone = malloc(1 << 20);
            ASSERT_NE(alone, nullptr);
            // The block must start its region for its release to stand for the unmapping case.
            ASSERT_EQ(header_of(alone)->region_start, header_of(alone));
            region_pair pair = two_blocks_in_one_region(1 << 20);
            ASSERT_EQ(header_of(pair.first)->region_start,
                      header_of(pair.second)->region_start);

            errno = value;
            // The order selects the paths: first is still in use here, so the region stays, and
            // its own release further down empties that region. errno is set again before each
            // free because the expectations in between may disturb it.
            free(pair.second);
            EXPECT_EQ(errno, value) << "region kept";
            errno = value;
            free(alone);
            EXPECT_EQ(errno, value) << "region unmapped";
            errno = value;
            free(pair.first);
            EXPECT_EQ(errno, value) << "last block of a region";
        }
    }
    // Without this, a free that logged nothing would pass the errno checks trivially. The
    // redirection has ended by now, so stderr has been flushed into the file.
    EXPECT_NE(read_file(err_file).find("Freeing block:"), std::string::npos)
        << "the release lines were not written";
    close(err_file);
}

} // namespace
