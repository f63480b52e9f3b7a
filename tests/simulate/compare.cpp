/*
 * Reduces two parsed histories to one verdict and a message about the first mismatch, for the
 * tests to print. The helpers in the unnamed namespace each compare one part and answer only yes
 * or no; compare_histories runs them in a fixed order and words the result. Header and snapshot
 * come first and end the comparison, then the records, and the module and stack tables are
 * reported only when all records agree.
 */
#include "compare.h"

#include <gtest/gtest.h>

using namespace map_view::history;

namespace {

// Order counts: the same effects listed in another order are a difference.
bool same_effects(const record &a, const record &b) {
    if (a.effects.size() != b.effects.size())
        return false;
    for (size_t i = 0; i < a.effects.size(); ++i) {
        const effect &x = a.effects[i], &y = b.effects[i];
        if (x.kind != y.kind || x.value != y.value || x.length != y.length || x.text != y.text)
            return false;
    }
    return true;
}

// Stacks are compared here by id alone; same_stacks later shows that equal ids name the same
// frames.
bool same_record(const record &a, const record &b, bool ignore_searched) {
    return a.seq == b.seq && a.ns == b.ns && a.tid == b.tid && a.call == b.call &&
           a.arguments == b.arguments && a.size == b.size && a.count == b.count &&
           a.align == b.align && a.ptr == b.ptr && a.label == b.label &&
           a.how_text == b.how_text && a.asked == b.asked && a.base == b.base &&
           a.length == b.length && a.via_realloc == b.via_realloc && a.result == b.result &&
           a.value == b.value && a.errno_name == b.errno_name && same_effects(a, b) &&
           (ignore_searched || (a.has_searched == b.has_searched && a.searched == b.searched)) &&
           a.frames == b.frames && a.stack == b.stack;
}

bool same_stacks(const stack_table &a, const stack_table &b) {
    if (a.size() != b.size())
        return false;
    // Ids run from 1 to size() inclusive, so a table of 3 is checked at 1, 2 and 3.
    for (uint32_t id = 1; id <= a.size(); ++id)
        if (a.parent(id) != b.parent(id) || a.address(id) != b.address(id))
            return false;
    return true;
}

bool same_snapshot(const snapshot &a, const snapshot &b) {
    if (a.next_id != b.next_id || a.regions.size() != b.regions.size())
        return false;
    for (size_t i = 0; i < a.regions.size(); ++i) {
        const snapshot_region &x = a.regions[i], &y = b.regions[i];
        if (x.base != y.base || x.length != y.length || x.blocks.size() != y.blocks.size())
            return false;
        for (size_t k = 0; k < x.blocks.size(); ++k) {
            const snapshot_block &p = x.blocks[k], &q = y.blocks[k];
            if (p.at != q.at || p.size != q.size || p.usage != q.usage || p.id != q.id ||
                p.name != q.name)
                return false;
        }
    }
    return true;
}

} // namespace

history_difference compare_histories(const history &expected, const history &actual,
                                     bool ignore_searched) {
    history_difference d;
    const header &e = expected.head, &a = actual.head;
    if (e.version != a.version || e.pid != a.pid || e.ppid != a.ppid || e.program != a.program ||
        e.page_size != a.page_size || e.start != a.start || e.frames != a.frames) {
        d.same = false;
        d.what = "the headers differ";
        return d;
    }
    // The flag is compared besides the content, so a history with an empty snapshot does not match
    // one with none.
    if (expected.has_snapshot != actual.has_snapshot ||
        !same_snapshot(expected.start, actual.start)) {
        d.same = false;
        d.what = "the snapshots differ";
        return d;
    }
    // Worked out here but reported after the records, so that a differing record, which says more,
    // is named first. Unequal sizes keep the loop from starting, so no index passes the shorter
    // list.
    bool modules_same = expected.modules.size() == actual.modules.size();
    for (size_t i = 0; modules_same && i < expected.modules.size(); ++i) {
        const module &x = expected.modules[i], &y = actual.modules[i];
        modules_same = x.base == y.base && x.build_id == y.build_id && x.path == y.path &&
                       x.before_record == y.before_record;
    }
    size_t n = std::min(expected.records.size(), actual.records.size());
    // The result's own field is the counter: it stops at the differing record, or ends at n. With
    // 5 records against 6 and the first 5 alike, it ends at 5.
    for (d.record = 0; d.record < n; ++d.record)
        if (!same_record(expected.records[d.record], actual.records[d.record], ignore_searched)) {
            d.same = false;
            // The message counts from 1, the field from 0: index 3 is printed as record 4.
            d.what = "record " + std::to_string(d.record + 1) + " differs:\n  expected " +
                     format_record(expected.records[d.record], e.version) +
                     "\n  actual   " + format_record(actual.records[d.record], a.version);
            return d;
        }
    if (expected.records.size() != actual.records.size()) {
        d.same = false;
        d.what = std::to_string(expected.records.size()) + " records against " +
                 std::to_string(actual.records.size());
    } else if (!modules_same) {
        d.same = false;
        d.what = "the module lines differ";
    } else if (!same_stacks(expected.stacks, actual.stacks)) {
        d.same = false;
        d.what = "the stack tables differ";
    }
    return d;
}

// EXPECT_TRUE does not stop the test, so after a failed read the caller goes on with whatever h
// holds. The fatal ASSERT_TRUE needs a function returning void.
history load_history(const std::string &path) {
    history h;
    std::string error;
    EXPECT_TRUE(read_history(path, &h, &error)) << error;
    return h;
}
