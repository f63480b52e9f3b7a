// Bad inputs to the allocation family, each run in a probe process of its
// own: requests that cannot be served, alignments that are not valid,
// pointers that are not blocks in use, and aligned requests of every size
// of alignment.

#include "child.h"
#include "memory_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Clears these three variables so that a setting in the environment the tests are started from
// cannot reach the probe and change what it prints. Both BadCall and Misuse, as well as Aligned,
// run their probe with these options.
child_options quiet_environment() {
    child_options options;
    options.unset_env = {"ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE", "ALLOCATOR_MAP_AT_EXIT"};
    options.timeout_seconds = 30;
    return options;
}

// The value of the first "<key> <value>" line of `out`, or empty.
std::string value_of(const std::string &out, const std::string &key) {
    std::istringstream lines(out);
    // The space is part of the prefix, so the key "old" does not match a line that starts with
    // "older". For "outcome null ENOMEM" the value is all that follows the first space, "null
    // ENOMEM".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    // A missing key and a key with nothing after its space both give the empty string, so a caller
    // that must tell that the line was there checks for a non-empty value, as Misuse does for
    // "pointer".
    return "";
}

// A final newline adds no empty last line, so back() of the result is the last line of text
// written. Empty text gives an empty vector, on which back() must not be called.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A case's description as a test name: letters and digits, the rest '_'.
std::string identifier(const std::string &what) {
    std::string name;
    // The cast is needed because isalnum is undefined for a negative char. Each other character
    // becomes its own underscore: "malloc of SIZE_MAX - 7" gives "malloc_of_SIZE_MAX___7". Two
    // descriptions in one table must therefore differ in more than punctuation, or their test
    // names clash.
    for (char c : what)
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Compares by position, so the same regions in another order count as different. Only region
// starts and each block's start, id, size and usage are looked at; a difference in another field,
// such as usable, goes unnoticed. The counts are compared before indexing, so b is not read past
// its end.
bool same_blocks(const memory_map &a, const memory_map &b) {
    if (a.regions.size() != b.regions.size())
        return false;
    for (size_t r = 0; r < a.regions.size(); ++r) {
        const auto &x = a.regions[r].blocks, &y = b.regions[r].blocks;
        if (a.regions[r].start != b.regions[r].start || x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i].start != y[i].start || x[i].id != y[i].id || x[i].size != y[i].size ||
                x[i].usage != y[i].usage)
                return false;
    }
    return true;
}

struct bad_call {
    const char *what;
    std::vector<std::string> call; // function and arguments, as the probe takes them
    const char *outcome;           // the probe's "outcome" line
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// bad_call. Without it a failure would show the parameter as raw bytes.
void PrintTo(const bad_call &c, std::ostream *out) { *out << c.what; }

class BadCall : public testing::TestWithParam<bad_call> {};

// A refused request changes nothing: the block that was live before it is
// intact, realloc's and reallocarray's included, and the map printed after it
// is the map printed before it.
TEST_P(BadCall, HasItsOutcomeAndLeavesTheMapAlone) {
    const bad_call &c = GetParam();
    std::vector<std::string> argv = {PROBE, "call"};
    argv.insert(argv.end(), c.call.begin(), c.call.end());
    child_result result = run_child(argv, quiet_environment());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(value_of(result.out, "outcome"), c.outcome);
    EXPECT_EQ(value_of(result.out, "old"), "intact");

    std::string error;
    std::vector<memory_map> maps = parse_maps(result.out, &error);
    ASSERT_EQ(error, "");
    // One map from before the call and one from after it. This has to be an ASSERT, since the next
    // check indexes both.
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_TRUE(same_blocks(maps[0], maps[1])) << result.out;
}

// The sizes near SIZE_MAX wrap at different steps of rounding to 8, adding 80 bytes and rounding
// to a page. SIZE_MAX - 80 rounds up to 2^64 - 80, and adding 80 gives 0; SIZE_MAX - 4096 survives
// that, as 2^64 - 4016, but wraps when rounded to a 4096-byte page. 2^32 by 2^32 wraps to 0, while
// 2^31 by 2^31 is 2^62 and fits. Alignment 2^63 is a power of two, hence ENOMEM and not EINVAL; 24
// is a multiple of 8 but not a power of two.
const bad_call bad_calls[] = {
    {"malloc of SIZE_MAX", {"malloc", "max"}, "null ENOMEM"},
    {"malloc of SIZE_MAX - 1", {"malloc", "max-1"}, "null ENOMEM"},
    {"malloc of SIZE_MAX - 7", {"malloc", "max-7"}, "null ENOMEM"},
    {"malloc of SIZE_MAX - 80", {"malloc", "max-80"}, "null ENOMEM"},
    {"malloc of SIZE_MAX - 4096", {"malloc", "max-4096"}, "null ENOMEM"},
    {"malloc of 2^63", {"malloc", "2^63"}, "null ENOMEM"},
    {"malloc of 2^62, which the kernel refuses", {"malloc", "2^62"}, "null ENOMEM"},
    {"calloc of SIZE_MAX by 2", {"calloc", "max", "2"}, "null ENOMEM"},
    {"calloc of 2^32 by 2^32, a product of exactly 2^64", {"calloc", "2^32", "2^32"},
     "null ENOMEM"},
    {"calloc of 2^31 by 2^31, too large to map", {"calloc", "2^31", "2^31"}, "null ENOMEM"},
    {"realloc to SIZE_MAX", {"realloc", "max"}, "null ENOMEM"},
    {"realloc to SIZE_MAX - 80", {"realloc", "max-80"}, "null ENOMEM"},
    {"realloc to 2^62", {"realloc", "2^62"}, "null ENOMEM"},
    {"reallocarray of SIZE_MAX by 2", {"reallocarray", "max", "2"}, "null ENOMEM"},
    {"reallocarray of 2^32 by 2^32", {"reallocarray", "2^32", "2^32"}, "null ENOMEM"},
    {"reallocarray of 2^31 by 2^31", {"reallocarray", "2^31", "2^31"}, "null ENOMEM"},
    {"posix_memalign with alignment 0", {"posix_memalign", "0", "16"}, "EINVAL untouched"},
    {"posix_memalign with alignment 1", {"posix_memalign", "1", "16"}, "EINVAL untouched"},
    {"posix_memalign with alignment 3", {"posix_memalign", "3", "16"}, "EINVAL untouched"},
    {"posix_memalign with alignment 4, below the pointer size",
     {"posix_memalign", "4", "16"}, "EINVAL untouched"},
    {"posix_memalign with alignment 24", {"posix_memalign", "24", "16"}, "EINVAL untouched"},
    {"posix_memalign with alignment 48", {"posix_memalign", "48", "16"}, "EINVAL untouched"},
    {"posix_memalign of SIZE_MAX", {"posix_memalign", "64", "max"}, "ENOMEM untouched"},
    {"posix_memalign with alignment 2^63", {"posix_memalign", "2^63", "16"},
     "ENOMEM untouched"},
    {"aligned_alloc with alignment 0", {"aligned_alloc", "0", "16"}, "null EINVAL"},
    {"aligned_alloc with alignment 3", {"aligned_alloc", "3", "16"}, "null EINVAL"},
    {"aligned_alloc with alignment 24", {"aligned_alloc", "24", "16"}, "null EINVAL"},
    {"aligned_alloc of SIZE_MAX - 4096", {"aligned_alloc", "4096", "max-4096"},
     "null ENOMEM"},
    {"aligned_alloc with alignment 2^63", {"aligned_alloc", "2^63", "16"}, "null ENOMEM"},
    {"aligned_alloc of 2^62, which the kernel refuses", {"aligned_alloc", "4096", "2^62"},
     "null ENOMEM"},
    {"posix_memalign of 2^62, which the kernel refuses", {"posix_memalign", "64", "2^62"},
     "ENOMEM untouched"},
    {"memalign of SIZE_MAX", {"memalign", "64", "max"}, "null ENOMEM"},
    {"valloc of SIZE_MAX", {"valloc", "max"}, "null ENOMEM"},
    {"pvalloc of SIZE_MAX", {"pvalloc", "max"}, "null ENOMEM"},
    {"pvalloc of SIZE_MAX - 4096", {"pvalloc", "max-4096"}, "null ENOMEM"},
};

INSTANTIATE_TEST_SUITE_P(Table, BadCall, testing::ValuesIn(bad_calls),
                         [](const testing::TestParamInfo<bad_call> &info) {
                             return identifier(info.param.what);
                         });

struct misuse {
    const char *what;
    const char *kind; // the probe's kind of bad pointer
    const char *call;
    // The text expected after "call(pointer): " at the end of the line, compared exactly.
    const char *complaint;
};

void PrintTo(const misuse &m, std::ostream *out) { *out << m.what; }

// Which of the two is expected depends on whether the region is still mapped: a freed pointer
// gives already_free while it is, and not_ours once the region has been unmapped.
const char not_ours[] = "not a block of this allocator";
const char already_free[] = "block is already free";

class Misuse : public testing::TestWithParam<misuse> {};

// The process aborts with one line naming the call and the pointer, last on
// standard error; free writes its request line first.
TEST_P(Misuse, AbortsWithOneLineNamingTheCallAndThePointer) {
    const misuse &m = GetParam();
    // A writable array, because mkdtemp replaces the X characters in place. The probe gets the
    // resulting path as its last argument.
    char dir[] = "/tmp/drop-in-misuse-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    child_result result =
        run_child({PROBE, "misuse", m.kind, m.call, dir}, quiet_environment());
    std::string forged = std::string(dir) + "/forged", expected = std::string(dir) + "/expected";
    // If the probe leaves no such files, both streams stay empty and the comparison at the end of
    // the test holds trivially; it matters for the kinds that do write them.
    std::ifstream forged_in(forged), expected_in(expected);
    std::stringstream forged_bytes, expected_bytes;
    forged_bytes << forged_in.rdbuf();
    expected_bytes << expected_in.rdbuf();
    // The files are read and removed before the first check on the result, so that an ASSERT that
    // returns early leaves nothing in /tmp. rmdir comes last because it only removes an empty
    // directory.
    unlink(forged.c_str());
    unlink(expected.c_str());
    rmdir(dir);

    EXPECT_EQ(result.signal, SIGABRT) << result.out << result.err;
    std::string pointer = value_of(result.out, "pointer");
    ASSERT_NE(pointer, "") << result.out;
    EXPECT_EQ(result.out.find("no abort"), std::string::npos);
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_FALSE(lines.empty());
    // For a double free this is "allocator: free(<pointer>): block is already free", with the
    // pointer spelled as the probe printed it on standard output.
    EXPECT_EQ(lines.back(),
              std::string("allocator: ") + m.call + "(" + pointer + "): " + m.complaint);
    if (std::string(m.call) == "free") {
        ASSERT_GE(lines.size(), 2u);
        const std::string request = "free(): FREE request at " + pointer;
        const std::string &before = lines[lines.size() - 2];
        // Only the end of the line is compared, so anything may stand before the request. The size
        // test comes first because the subtraction would otherwise wrap and compare would throw.
        EXPECT_TRUE(before.size() >= request.size() &&
                    before.compare(before.size() - request.size(), request.size(), request) == 0)
            << before;
    }
    // Nothing was written through the pointer before the check.
    EXPECT_TRUE(forged_bytes.str() == expected_bytes.str());
}

// The same kind of pointer is handed to several calls, and the complaint goes with the kind, not
// the call: "double-free" gives already_free for free, realloc and malloc_usable_size alike.
const misuse misuses[] = {
    {"double free, region still mapped", "double-free", "free", already_free},
    {"double free, region unmapped", "unmapped", "free", not_ours},
    {"free of a stack address", "stack", "free", not_ours},
    {"free of a global", "global", "free", not_ours},
    {"free into the middle of a user area", "middle", "free", not_ours},
    {"free one byte into a user area", "unaligned", "free", not_ours},
    {"free of a block's header address", "header", "free", not_ours},
    {"free of a low address, never mapped", "low", "free", not_ours},
    {"free of the old pointer of a moved block", "moved-away", "free", already_free},
    {"free of a copy of a live block", "forged", "free", not_ours},
    {"realloc of a freed pointer, region still mapped", "double-free", "realloc", already_free},
    {"realloc of a freed pointer, region unmapped", "unmapped", "realloc", not_ours},
    {"realloc of a stack address", "stack", "realloc", not_ours},
    {"realloc into the middle of a user area", "middle", "realloc", not_ours},
    {"realloc of a copy of a live block", "forged", "realloc", not_ours},
    {"malloc_usable_size of a freed pointer", "double-free", "malloc_usable_size", already_free},
    {"malloc_usable_size of an unmapped pointer", "unmapped", "malloc_usable_size", not_ours},
    {"malloc_usable_size of a stack address", "stack", "malloc_usable_size", not_ours},
    {"malloc_usable_size into the middle of a user area", "middle", "malloc_usable_size",
     not_ours},
};

INSTANTIATE_TEST_SUITE_P(Table, Misuse, testing::ValuesIn(misuses),
                         [](const testing::TestParamInfo<misuse> &info) {
                             return identifier(info.param.what);
                         });

// Integer division drops the remainder: round_up(10, 8) is 17 / 8 * 8 = 16, and a multiple of 8, 0
// included, stays as it is. `to` must not be zero, and n + to - 1 must not overflow.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

class Aligned : public testing::TestWithParam<const char *> {};

// Each block falls on its boundary, is an ordinary block of the map with the
// usable bytes asked for, is accepted by malloc_usable_size, realloc and
// free, and leaves no region behind once released.
TEST_P(Aligned, BlocksFallOnTheBoundaryAndAreOrdinaryBlocks) {
    // Held as std::string so that the comparisons with "valloc" and "pvalloc" below compare text
    // and not addresses.
    const std::string function = GetParam();
    const size_t page = static_cast<size_t>(getpagesize());
    child_result result = run_child({PROBE, "aligned", function}, quiet_environment());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string error;
    std::vector<memory_map> maps = parse_maps(result.out, &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(maps.empty());
    // The map printed before the first block, against which each released map is compared.
    const memory_map &start = maps[0];

    bool page_only = function == "valloc" || function == "pvalloc";
    std::vector<size_t> expected, seen;
    if (page_only) {
        expected = {page, page};
    } else {
        // Two blocks are expected for each alignment. With 4096-byte pages the loop runs from 16
        // to 8192, ten alignments, and the 65536 pair brings the list to 22 entries.
        for (size_t a = 16; a <= 2 * page; a *= 2)
            expected.insert(expected.end(), {a, a});
        expected.insert(expected.end(), {65536, 65536});
    }

    // After the starting map come two maps for each block line, in the order of those lines: block
    // n, counted from 0, has maps 2n + 1 and 2n + 2.
    size_t map_index = 1;
    for (const std::string &line : split_lines(result.out)) {
        size_t alignment, size, usable_bytes;
        void *pointer;
        char shrunk[16], contents[16], region[16];
        // Seven conversions mark a block line. The width 15 leaves room for the terminating null
        // in the 16-byte arrays.
        if (sscanf(line.c_str(), "block %zu %zu %p usable %zu shrunk %15s contents %15s region %15s",
                   &alignment, &size, &pointer, &usable_bytes, shrunk, contents, region) != 7) {
            // The output also holds the lines of the maps, which are skipped, but a line that
            // reports a failed request fails the test.
            EXPECT_NE(line.rfind("failed ", 0), 0u) << line;
            continue;
        }
        SCOPED_TRACE(line);
        seen.push_back(alignment);
        uintptr_t user = reinterpret_cast<uintptr_t>(pointer);
        EXPECT_EQ(user % alignment, 0u);
        // pvalloc rounds the size up to whole pages, the others to 8 bytes: a size of 100 gives
        // 4096 usable bytes from pvalloc with 4096-byte pages, and 104 from the rest.
        size_t usable = function == "pvalloc" ? round_up(size, page) : round_up(size, 8);
        EXPECT_EQ(usable_bytes, usable);
        EXPECT_STREQ(shrunk, "in-place");
        EXPECT_STREQ(contents, "kept");
        EXPECT_STREQ(region, "unmapped");

        ASSERT_LT(map_index + 1, maps.size());
        // The two increments must keep this order, as the map with the block in it is printed
        // before the one taken after its release.
        const memory_map &allocated = maps[map_index++];
        const memory_map &released = maps[map_index++];
        EXPECT_EQ(check_invariants(allocated), "");
        const map_block *found = nullptr;
        // A block's user area begins 80 bytes after its start, so the block is found by its exact
        // address. A pointer into the middle of a block would not match.
        for (const map_region &r : allocated.regions)
            for (const map_block &block : r.blocks)
                if (block.start + 80 == user)
                    found = &block;
        ASSERT_NE(found, nullptr) << "no block in the map for the pointer";
        // Usage counts the 80 bytes in front of the user area too: 104 usable bytes make a usage
        // of 184.
        EXPECT_EQ(found->usage, usable + 80);
        EXPECT_EQ(found->usable, usable);
        EXPECT_TRUE(same_blocks(released, start)) << "regions left behind";
    }
    // Catches blocks that were never reported, or came in another order. Without it, output with
    // no block lines at all would skip every check in the loop and pass.
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Aligned,
                         testing::Values("posix_memalign", "aligned_alloc", "memalign", "valloc",
                                         "pvalloc"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // The function names can serve as test names unchanged, being made of
                             // letters and underscores only.
                             return std::string(info.param);
                         });

} // namespace
