// A program with a known call tree, for map-view callers' trees: see
// tree_probe.h for what each function allocates. Its argument, when given,
// multiplies what grow_cache keeps, so that two runs differ in one branch.
// Markers (malloc_name blocks named "grow-start" and "grow-end", released at
// once) show the test where the growth phase lies in the history.
#include <cstdlib>
#include <map>
#include <thread>

#include "tree_probe.h"

using namespace tree_probe;

extern "C" void *malloc_name(size_t size, const char *name) __attribute__((weak));
std::map<int, int> *fill_ordered(int entries);

namespace {

void *kept[1000];
int kept_count;

void keep(void *p) { kept[kept_count++] = p; }

void marker(const char *name) {
    if (malloc_name)
        std::free(malloc_name(1, name));
}

} // namespace

__attribute__((noinline)) void *xalloc(size_t size) {
    void *p = std::malloc(size);
    if (!p)
        std::abort();
    return p;
}

__attribute__((noinline)) void parse_a() {
    for (int i = 0; i < parse_a_count; ++i)
        keep(xalloc(parse_a_size));
}

__attribute__((noinline)) void parse_b() {
    for (int i = 0; i < parse_b_count; ++i)
        keep(xalloc(parse_b_size));
}

__attribute__((noinline)) void descend(int depth) {
    keep(std::malloc(descend_size));
    if (depth > 1)
        descend(depth - 1);
}

__attribute__((noinline)) void worker() {
    void *held[worker_count];
    for (int i = 0; i < worker_count; ++i)
        held[i] = std::malloc(worker_size);
    for (int i = 0; i < worker_count; ++i)
        std::free(held[i]);
}

__attribute__((noinline)) void leak() {
    void *volatile lost = std::malloc(leak_size);
    (void)lost;
}

__attribute__((noinline)) void grow_cache(int factor) {
    for (int i = 0; i < cache_count * factor; ++i)
        keep(std::malloc(cache_size));
}

__attribute__((noinline)) void steady() {
    // Through a volatile pointer, or the optimiser drops the pair.
    for (int i = 0; i < steady_count; ++i) {
        void *volatile p = std::malloc(steady_size);
        std::free(p);
    }
}

__attribute__((noinline)) void burst() {
    void *held[burst_count];
    for (int i = 0; i < burst_count; ++i)
        held[i] = std::malloc(burst_size);
    for (int i = 0; i < burst_count; ++i)
        std::free(held[i]);
}

int main(int argc, char **argv) {
    int factor = argc > 1 ? std::atoi(argv[1]) : 1;
    parse_a();
    parse_b();
    descend(descend_depth);
    std::map<int, int> *ordered = fill_ordered(ordered_entries);
    std::thread one(worker), two(worker);
    one.join();
    two.join();
    leak();
    marker("grow-start");
    grow_cache(factor);
    steady();
    marker("grow-end");
    burst();
    // Everything but the leak and the map is released before exit.
    for (int i = 0; i < kept_count; ++i)
        std::free(kept[i]);
    return ordered->empty();
}
