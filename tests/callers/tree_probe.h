// What the tree probe allocates, shared with the test that reads its
// history, so that each figure the test expects is the one the probe uses.
#ifndef TREE_PROBE_H
#define TREE_PROBE_H

#include <cstddef>

namespace tree_probe {

// Through one wrapper, from two callers.
constexpr int parse_a_count = 10;
constexpr size_t parse_a_size = 100;
constexpr int parse_b_count = 5;
constexpr size_t parse_b_size = 300;

// A recursion that allocates at every level.
constexpr int descend_depth = 4;
constexpr size_t descend_size = 48;

// Entries of a std::map filled by code built without optimisation.
constexpr int ordered_entries = 200;

// Two threads, each running the same function.
constexpr int worker_count = 8;
constexpr size_t worker_size = 1000;

// Never released.
constexpr size_t leak_size = 777;

// Between the markers "grow-start" and "grow-end": one branch keeps what it
// allocates (grow_cache, times the run's factor), another releases it all
// (steady).
constexpr int cache_count = 10;
constexpr size_t cache_size = 500;
constexpr int steady_count = 20;
constexpr size_t steady_size = 64;

// The peak: while the grown cache is live, a burst held all at once.
constexpr int burst_count = 50;
constexpr size_t burst_size = 4000;

} // namespace tree_probe

#endif
