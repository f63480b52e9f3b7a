// The replayed list's indexes held against plain models: the tree in list
// order and the index by free tail against a vector and a set, the hash by
// header against std::unordered_map, each through enough operations to
// split, empty and rebuild their nodes (or merge their arrays) many times;
// and the replayed list itself, driven by random records, against a scan of
// its blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "best_fit_index.h"
#include "block_tree.h"
#include "header_map.h"
#include "history.h"
#include "replay.h"

using namespace map_view::history;

namespace {

constexpr uint32_t nil = block_tree::nil;

// What the tree in list order must hold: handles in order with their tails.
struct list_model {
    std::vector<uint32_t> handles;
    std::vector<uint64_t> tails;

    size_t index(uint32_t h) const {
        return static_cast<size_t>(std::find(handles.begin(), handles.end(), h) -
                                   handles.begin());
    }
    uint32_t first_above(uint64_t above) const {
        for (size_t i = 0; i < handles.size(); ++i)
            if (tails[i] > above)
                return handles[i];
        return nil;
    }
    uint32_t smallest_above(uint64_t above) const {
        size_t best = handles.size();
        for (size_t i = 0; i < handles.size(); ++i)
            if (tails[i] > above && (best == handles.size() || tails[i] < tails[best]))
                best = i;
        return best == handles.size() ? nil : handles[best];
    }
};

void expect_same(const block_tree &tree, const list_model &model, std::mt19937_64 &rng) {
    ASSERT_EQ(tree.size(), model.handles.size());
    std::vector<uint32_t> walked;
    tree.each([&](uint32_t h) { walked.push_back(h); });
    ASSERT_EQ(walked, model.handles);
    uint64_t largest = 0;
    for (uint64_t t : model.tails)
        largest = std::max(largest, t);
    ASSERT_EQ(tree.largest(), largest);
    ASSERT_EQ(tree.first(), model.handles.empty() ? nil : model.handles.front());
    for (int probe = 0; probe < 8 && !model.handles.empty(); ++probe) {
        size_t i = rng() % model.handles.size();
        uint32_t h = model.handles[i];
        ASSERT_EQ(tree.rank(h), i + 1);
        ASSERT_EQ(tree.next(h), i + 1 < model.handles.size() ? model.handles[i + 1] : nil);
        ASSERT_EQ(tree.prev(h), i > 0 ? model.handles[i - 1] : nil);
        uint64_t above = model.tails[rng() % model.tails.size()] - (rng() % 2);
        ASSERT_EQ(tree.first_above(above), model.first_above(above)) << "above " << above;
        ASSERT_EQ(tree.smallest_above(above), model.smallest_above(above)) << "above " << above;
        // Only odd handles accepted: the search must go past fitting ones.
        uint32_t odd = nil;
        for (size_t k = 0; k < model.handles.size() && odd == nil; ++k)
            if (model.tails[k] > above && model.handles[k] % 2 == 1)
                odd = model.handles[k];
        ASSERT_EQ(tree.first_above_where(above, [](uint32_t x) { return x % 2 == 1; }), odd);
    }
    ASSERT_EQ(tree.first_above(largest), nil);
    ASSERT_EQ(tree.smallest_above(largest), nil);
}

TEST(replay_index, the_tree_in_list_order_follows_a_vector) {
    std::mt19937_64 rng(7);
    block_tree tree;
    list_model model;
    std::vector<uint32_t> spare;
    uint32_t next_handle = 0;
    auto fresh = [&] {
        if (!spare.empty() && rng() % 2) {
            uint32_t h = spare.back();
            spare.pop_back();
            return h;
        }
        return next_handle++;
    };
    // Phases that grow, churn and shrink the sequence, so that nodes split,
    // empty out and the tree is rebuilt; the last one grows.
    for (int phase = 0; phase < 7; ++phase) {
        bool growing = phase % 2 == 0;
        for (int step = 0; step < 6000; ++step) {
            unsigned what = rng() % 10;
            if (model.handles.empty() || (growing && what < 6) || (!growing && what < 2)) {
                uint32_t h = fresh();
                // Tails from a few values: many ties, as free blocks of one
                // size have.
                uint64_t tail = (rng() % 4 == 0) ? 0 : 80 + 8 * (rng() % 40);
                if (model.handles.empty() || rng() % 4 == 0) {
                    tree.push_back(h, tail);
                    model.handles.push_back(h);
                    model.tails.push_back(tail);
                } else {
                    size_t i = rng() % model.handles.size();
                    tree.insert_after(model.handles[i], h, tail);
                    model.handles.insert(model.handles.begin() + i + 1, h);
                    model.tails.insert(model.tails.begin() + i + 1, tail);
                }
            } else if (what < 8) {
                // A run leaves, as a region's blocks do when it is unmapped.
                size_t i = rng() % model.handles.size();
                size_t run = std::min<size_t>(1 + rng() % (growing ? 3 : 60),
                                              model.handles.size() - i);
                for (size_t k = 0; k < run; ++k) {
                    tree.erase(model.handles[i]);
                    spare.push_back(model.handles[i]);
                    model.handles.erase(model.handles.begin() + i);
                    model.tails.erase(model.tails.begin() + i);
                }
            } else {
                size_t i = rng() % model.handles.size();
                uint64_t tail = rng() % 3 == 0 ? 0 : 80 + 8 * (rng() % 400);
                tree.set_tail(model.handles[i], tail);
                model.tails[i] = tail;
            }
            if (step % 97 == 0)
                expect_same(tree, model, rng);
            if (HasFatalFailure())
                return;
        }
        expect_same(tree, model, rng);
    }
    // Built at once from a sequence, as a checkpoint is, then changed.
    ASSERT_FALSE(model.handles.empty());
    tree.build(model.handles, model.tails);
    expect_same(tree, model, rng);
    tree.insert_after(model.handles.front(), next_handle, 5000);
    model.handles.insert(model.handles.begin() + 1, next_handle);
    model.tails.insert(model.tails.begin() + 1, 5000);
    expect_same(tree, model, rng);
}

// Blocks come and go and change tails by handle, as the replayed list moves
// them; handles are reused.
TEST(replay_index, the_best_fit_index_follows_an_ordered_set) {
    std::mt19937_64 rng(13);
    best_fit_index index;
    std::map<best_fit_index::key, uint32_t> model;
    std::map<uint32_t, best_fit_index::key> by_handle;
    std::vector<uint32_t> spare;
    uint32_t next_handle = 0;
    auto check = [&] {
        ASSERT_EQ(index.size(), model.size());
        for (int probe = 0; probe < 6; ++probe) {
            uint64_t above = 70 + rng() % 400;
            auto it = model.upper_bound({above, UINT64_MAX, UINT64_MAX});
            ASSERT_EQ(index.first_above(above), it == model.end() ? nil : it->second)
                << "above " << above;
        }
        for (int probe = 0; probe < 4 && next_handle; ++probe) {
            uint32_t h = static_cast<uint32_t>(rng() % next_handle);
            auto it = by_handle.find(h);
            ASSERT_EQ(index.holds(h), it != by_handle.end()) << "handle " << h;
            if (it != by_handle.end()) {
                ASSERT_EQ(index.key_of(h), it->second);
            }
        }
    };
    auto take_out = [&](uint32_t h) {
        index.erase(h);
        model.erase(by_handle[h]);
        by_handle.erase(h);
    };
    for (int phase = 0; phase < 6; ++phase) {
        bool growing = phase % 2 == 0;
        for (int step = 0; step < 8000; ++step) {
            unsigned what = rng() % 10;
            if (model.empty() || what < (growing ? 5u : 2u)) {
                // Few tails and regions: keys tie on the tail, often on the
                // region too, and are told apart by the address.
                best_fit_index::key k{80 + 8 * (rng() % 24), rng() % 6,
                                      0x1000 + 8 * (rng() % 4096)};
                if (model.count(k))
                    continue;
                uint32_t h = next_handle++;
                if (!spare.empty() && rng() % 2) {
                    h = spare.back();
                    spare.pop_back();
                    --next_handle;
                }
                index.insert(k, h);
                model[k] = h;
                by_handle[h] = k;
            } else if (what < 8) {
                // A block's tail changes: out under the old key, in under
                // the new one.
                auto it = by_handle.begin();
                std::advance(it, rng() % by_handle.size());
                uint32_t h = it->first;
                best_fit_index::key k = it->second;
                k.tail = 80 + 8 * (rng() % 24);
                if (model.count(k))
                    continue;
                take_out(h);
                index.insert(k, h);
                model[k] = h;
                by_handle[h] = k;
            } else {
                auto it = by_handle.begin();
                std::advance(it, rng() % by_handle.size());
                uint32_t h = it->first;
                take_out(h);
                spare.push_back(h);
            }
            if (step % 89 == 0)
                check();
            if (HasFatalFailure())
                return;
        }
        check();
    }
    std::vector<best_fit_index::key> keys;
    std::vector<uint32_t> handles;
    for (const auto &[k, h] : model) {
        keys.push_back(k);
        handles.push_back(h);
    }
    index.build(keys, handles);
    check();
    // Emptied, then filled again.
    while (!by_handle.empty())
        take_out(by_handle.begin()->first);
    check();
    index.insert({96, 0, 0x2000}, 3);
    model[{96, 0, 0x2000}] = 3;
    by_handle[3] = {96, 0, 0x2000};
    check();
}

TEST(replay_index, the_hash_by_header_follows_an_unordered_map) {
    std::mt19937_64 rng(3);
    header_map map;
    std::unordered_map<uint64_t, uint32_t> model;
    // Headers close together, as a region's are, and a few far apart;
    // removals close gaps in runs of probes that wrap around the table.
    auto header = [&] {
        return rng() % 8 == 0 ? rng() : 0x7f0000000000ull + 8 * (rng() % 20000);
    };
    for (int step = 0; step < 200000; ++step) {
        uint64_t h = header();
        switch (rng() % 3) {
        case 0:
        case 1:
            map.set(h, static_cast<uint32_t>(step));
            model[h] = static_cast<uint32_t>(step);
            break;
        default:
            if (!model.empty() && rng() % 2) {
                // One that is there.
                h = model.begin()->first;
            }
            map.erase(h);
            model.erase(h);
            break;
        }
        ASSERT_EQ(map.size(), model.size());
        uint64_t probe = step % 2 ? h : header();
        auto it = model.find(probe);
        ASSERT_EQ(map.find(probe), it == model.end() ? header_map::nil : it->second);
    }
    for (const auto &[h, v] : model)
        ASSERT_EQ(map.find(h), v);
}

// The replayed list driven by random records that keep to it: splits and
// takes of chosen blocks, fresh regions, releases, unmaps of regions left
// with nothing in use; after each, the strategies' choices and positions
// against a scan of blocks(), and a state started from the checkpoint
// against the one replayed.
struct driven_list {
    replay_state state{4096};
    std::mt19937_64 rng{5};
    uint64_t next_base = 0x10000000;
    uint64_t records = 0;

    void apply(record r) {
        r.seq = ++records;
        std::string error;
        ASSERT_TRUE(state.apply(r, nullptr, &error)) << error;
    }
    static effect of(effect_kind kind, uint64_t value, uint64_t length = 0) {
        effect e;
        e.kind = kind;
        e.value = value;
        e.length = length;
        return e;
    }
    void place(uint64_t real) {
        record r;
        r.call = call_kind::malloc;
        r.effects.push_back(of(effect_kind::real, real));
        choice c = state.choose(strategy::first_fit, real);
        std::vector<block_state> blocks = state.blocks();
        if (c.found && rng() % 3) {
            // The block found, or another that fits: any fitting block may be
            // recorded as chosen, whatever the strategy.
            std::vector<block_state> fitting;
            for (const block_state &b : blocks)
                if (b.free_tail() > real)
                    fitting.push_back(b);
            const block_state &b = fitting[rng() % fitting.size()];
            r.effects.push_back(of(b.in_use() ? effect_kind::split : effect_kind::take, b.header));
        } else {
            uint64_t length = (real + 4095) / 4096 * 4096 * (1 + rng() % 3);
            r.effects.push_back(of(effect_kind::map, next_base, length));
            next_base += length + 4096 * (rng() % 2);
        }
        r.effects.push_back(of(effect_kind::id, state.next_id()));
        r.effects.push_back(of(effect_kind::usage, real));
        apply(r);
    }
    void release() {
        std::vector<block_state> used;
        for (const block_state &b : state.blocks())
            if (b.in_use())
                used.push_back(b);
        if (used.empty())
            return;
        const block_state &b = used[rng() % used.size()];
        record r;
        r.call = call_kind::free;
        r.ptr = b.header + 80;
        r.effects.push_back(of(effect_kind::free, b.header));
        region_state region;
        state.region_of(b.header, &region);
        if (region.in_use == 1)
            r.effects.push_back(of(effect_kind::unmap, region.base, region.length));
        apply(r);
    }
};

void expect_choices_scan(const replay_state &state, std::mt19937_64 &rng, int probes = 6) {
    std::vector<block_state> blocks = state.blocks();
    for (int probe = 0; probe < probes; ++probe) {
        uint64_t real = 80 + 8 * (rng() % 600);
        const block_state *first = nullptr, *best = nullptr, *worst = nullptr;
        size_t first_at = 0, best_at = 0, worst_at = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const block_state &b = blocks[i];
            if (b.free_tail() <= real)
                continue;
            if (!first) {
                first = &b;
                first_at = i + 1;
            }
            if (!best || b.free_tail() < best->free_tail()) {
                best = &b;
                best_at = i + 1;
            }
            if (!worst || b.free_tail() > worst->free_tail()) {
                worst = &b;
                worst_at = i + 1;
            }
        }
        struct expected {
            strategy how;
            const block_state *block;
            size_t position;
        };
        for (const expected &e : {expected{strategy::first_fit, first, first_at},
                                  expected{strategy::best_fit, best, best_at},
                                  expected{strategy::worst_fit, worst, worst_at}}) {
            choice c = state.choose(e.how, real);
            ASSERT_EQ(c.found, e.block != nullptr) << strategy_name(e.how) << " " << real;
            if (!e.block)
                continue;
            ASSERT_EQ(c.header, e.block->header) << strategy_name(e.how) << " " << real;
            ASSERT_EQ(c.position, e.position) << strategy_name(e.how) << " " << real;
        }
    }
    ASSERT_EQ(state.block_count(), blocks.size());
}

TEST(replay_index, the_replayed_list_chooses_as_a_scan_of_its_blocks_does) {
    driven_list list;
    std::mt19937_64 probes(9);
    for (int step = 0; step < 6000; ++step) {
        // Mostly placing for the first half, mostly releasing after.
        bool placing = list.rng() % 10 < (step < 3000 ? 7u : 4u);
        if (placing)
            list.place(80 + 8 * (list.rng() % 200));
        else
            list.release();
        if (testing::Test::HasFatalFailure())
            return;
        if (step % 50 == 0) {
            expect_choices_scan(list.state, probes);
            replay_state again(4096);
            std::string error;
            ASSERT_TRUE(again.reset(list.state.to_snapshot(), &error)) << error;
            ASSERT_EQ(again.print_memory(), list.state.print_memory());
            expect_choices_scan(again, probes);
            std::vector<region_state> regions = list.state.regions();
            ASSERT_EQ(regions.size(), list.state.region_count());
            for (size_t i = 1; i < regions.size(); ++i)
                ASSERT_LT(regions[i - 1].base, regions[i].base); // mapped in rising order
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
    EXPECT_GT(list.state.region_count(), 1u);
}

} // namespace

namespace {

// Best fit searches after every record keep the index by free tail; one
// every hundred records or so is left to a walk of the list, and the index
// is dropped. Phases of each, so that the index is built, kept, dropped and
// built again, the list changing all the while.
TEST(replay_index, best_fit_chooses_alike_whether_searches_are_frequent_or_rare) {
    driven_list list;
    std::mt19937_64 probes(17);
    for (int step = 0; step < 8000; ++step) {
        bool placing = list.rng() % 10 < (step < 4000 ? 7u : 4u);
        if (placing)
            list.place(80 + 8 * (list.rng() % 200));
        else
            list.release();
        if (testing::Test::HasFatalFailure())
            return;
        bool frequent = (step / 1500) % 2 == 1;
        if (frequent || step % 331 == 0) {
            expect_choices_scan(list.state, probes, frequent ? 6 : 1);
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

} // namespace
