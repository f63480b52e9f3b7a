// The threaded stress program, under each placement strategy and with
// scribbling: it must finish without a fault, every map it printed must be
// whole, and once it has released everything none of its blocks may still be
// in use.

#include "child.h"
#include "memory_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

struct setting {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env;
};

void PrintTo(const setting &s, std::ostream *out) { *out << s.name; }

std::string hex(uintptr_t address) {
    std::ostringstream text;
    text << std::hex << address;
    return text.str();
}

// A region whose blocks are all free should have gone back to the kernel.
std::string idle_region(const memory_map &map) {
    for (const map_region &region : map.regions) {
        bool busy = false;
        for (const map_block &block : region.blocks)
            busy = busy || block.usage != 0;
        if (!busy)
            return "region at 0x" + hex(region.start) + " has no block in use";
    }
    return "";
}

class Stress : public testing::TestWithParam<setting> {};

TEST_P(Stress, SharedPoolKeepsContentsMapsAndReleases) {
    child_options options;
    options.set_env = GetParam().env;
    // Removed first, then set: each run sees only its own setting.
    options.unset_env = {"ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE", "ALLOCATOR_MAP_AT_EXIT"};
    options.timeout_seconds = 240;
    child_result result = run_child({STRESS_PROGRAM}, options);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.signal, 0) << result.err;
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::string error;
    std::vector<memory_map> maps = parse_maps(result.out, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(maps.size(), 2u) << result.out.substr(0, 2000);
    for (const memory_map &map : maps) {
        EXPECT_EQ(check_invariants(map), "");
        EXPECT_EQ(idle_region(map), "");
    }

    // The ids of the run's own allocations, and its counters.
    std::set<unsigned long> ours;
    std::map<std::string, unsigned long> counters;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, digits;
        unsigned long value = 0;
        words >> key >> value;
        if (key == "ids" && words >> digits) {
            for (size_t i = 0; i < digits.size(); ++i) {
                unsigned bits = static_cast<unsigned>(std::stoul(digits.substr(i, 1), nullptr, 16));
                for (unsigned bit = 0; bit < 4; ++bit)
                    if (bits >> bit & 1)
                        ours.insert(value + 4 * i + bit);
            }
        } else if (key == "handovers" || key == "aligned" || key == "moves") {
            counters[key] = value;
        }
    }
    ASSERT_GT(ours.size(), 10000u);
    // The run did what it is meant to exercise.
    EXPECT_GT(counters["handovers"], 1000u);
    EXPECT_GT(counters["aligned"], 1000u);
    EXPECT_GT(counters["moves"], 100u);

    const memory_map &after = maps.back();
    for (const map_region &region : after.regions)
        for (const map_block &block : region.blocks) {
            EXPECT_FALSE(block.usage != 0 && ours.count(static_cast<unsigned long>(block.id)))
                << "block at 0x" << hex(block.start) << " (" << block.id << ") still in use";
        }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Stress,
    testing::Values(setting{"first_fit", {}},
                    setting{"best_fit", {{"ALLOCATOR_ALGORITHM", "best_fit"}}},
                    setting{"worst_fit", {{"ALLOCATOR_ALGORITHM", "worst_fit"}}},
                    setting{"scribble", {{"ALLOCATOR_SCRIBBLE", "1"}}}),
    [](const testing::TestParamInfo<setting> &info) { return std::string(info.param.name); });

} // namespace
