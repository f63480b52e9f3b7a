// Faults the check must catch. The workload (workload.cpp) is built with the
// allocator and with three copies of it that each carry one fault (see
// CMakeLists.txt). Run the same way, the correct and a faulty history agree
// record for record until the fault first changes what the allocator does;
// that record is the first wrong one, and map-view check must name it.

#include "history_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the workload with address randomisation off, so that two runs map
// their regions at the same addresses; its history goes to `history`.
// Where the system refuses to turn it off (some containers do), every mapping
// of a run still moves by one distance, which the comparison below takes out.
int run_workload(const std::string &program, const std::string &history) {
    pid_t pid = fork();
    if (pid == 0) {
        personality(ADDR_NO_RANDOMIZE);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        unsetenv("LD_PRELOAD");
        unsetenv("ALLOCATOR_ALGORITHM");
        unsetenv("ALLOCATOR_SCRIBBLE");
        unsetenv("ALLOCATOR_MAP_AT_EXIT");
        setenv("ALLOCATOR_HISTORY", history.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The record's call, arguments, result and effects with every address made
// relative to the first region the history mapped.
std::string relative(const std::string &what, unsigned long long base) {
    std::string out;
    for (size_t at = 0; at < what.size();) {
        size_t hex = what.find("0x", at);
        if (hex == std::string::npos) {
            out += what.substr(at);
            break;
        }
        size_t end = what.find_first_not_of("0123456789abcdef", hex + 2);
        if (end == std::string::npos)
            end = what.size();
        unsigned long long value = std::stoull(what.substr(hex + 2, end - hex - 2), nullptr, 16);
        std::ostringstream shifted;
        if (value == 0)
            shifted << "0x0";
        else
            shifted << "base" << std::showpos << static_cast<long long>(value - base);
        out += what.substr(at, hex - at) + shifted.str();
        at = end;
    }
    return out;
}

unsigned long long first_region(const history_text &h) {
    for (const history_record &r : h.records) {
        size_t at = r.what.find(" map=0x");
        if (at != std::string::npos)
            return std::stoull(r.what.substr(at + 7), nullptr, 16);
    }
    return 0;
}

// The index of the first record that differs between the two, or the
// shorter one's length when one is a prefix of the other.
size_t first_difference(const history_text &a, const history_text &b) {
    unsigned long long base_a = first_region(a), base_b = first_region(b);
    size_t i = 0;
    while (i < a.records.size() && i < b.records.size() &&
           relative(a.records[i].what, base_a) == relative(b.records[i].what, base_b))
        ++i;
    return i;
}

history_text recorded_run(const std::string &program, const std::string &dir,
                          const std::string &name) {
    EXPECT_EQ(run_workload(program, dir + "/" + name + ".%p"), 0) << program;
    std::vector<history_text> found = histories_in(dir, name + ".");
    EXPECT_EQ(found.size(), 1u) << program;
    if (found.size() != 1)
        return {};
    EXPECT_EQ(found[0].error, "");
    EXPECT_TRUE(found[0].has_exit);
    return found[0];
}

struct faulty_allocator {
    const char *name;
    const char *workload;
};

void PrintTo(const faulty_allocator &f, std::ostream *out) { *out << f.name; }

class FaultyAllocator : public testing::TestWithParam<faulty_allocator> {};

TEST_P(FaultyAllocator, CheckNamesTheFirstRecordTheFaultChanged) {
    scratch_dir dir;
    history_text correct = recorded_run(WORKLOAD, dir.path(), "correct");
    history_text faulty = recorded_run(GetParam().workload, dir.path(), "faulty");
    ASSERT_FALSE(correct.records.empty());
    ASSERT_FALSE(faulty.records.empty());

    // Run again, the correct workload agrees with itself throughout: the
    // records it shares with a faulty one are not shared by chance.
    history_text again = recorded_run(WORKLOAD, dir.path(), "again");
    ASSERT_EQ(again.records.size(), correct.records.size());
    EXPECT_EQ(first_difference(correct, again), correct.records.size());

    size_t wrong = first_difference(correct, faulty);
    ASSERT_LT(wrong, faulty.records.size()) << "the fault never showed";
    ASSERT_LT(wrong, correct.records.size());
    std::string seq = std::to_string(faulty.records[wrong].seq);

    child_result check = map_view({"check", faulty.path});
    EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
    std::string named = "check: " + faulty.path + ": record " + seq + " (line ";
    EXPECT_EQ(check.out.compare(0, named.size(), named), 0)
        << "the first wrong record is " << seq << ":\n  correct: " << correct.records[wrong].line
        << "\n  faulty:  " << faulty.records[wrong].line << "\ncheck said:\n"
        << check.out << check.err;

    child_result correct_check = map_view({"check", correct.path});
    EXPECT_EQ(correct_check.exit_code, 0) << correct_check.out << correct_check.err;
}

const faulty_allocator faults[] = {
    {"non_strict_fit", WORKLOAD_NON_STRICT_FIT},
    {"region_kept_after_its_last_release", WORKLOAD_REGION_KEPT},
    {"first_fit_takes_the_last_of_a_run", WORKLOAD_LAST_OF_RUN},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultyAllocator, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<faulty_allocator> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
