// Allocates from known lines, for map-view callers to name: a std::map
// filled through operator new, and malloc, calloc and realloc called
// directly. Prints "<what> <line>" for each site so that the test knows
// where it is without counting lines.
#include <cstdio>
#include <cstdlib>
#include <map>

// Out of line, so that each is a frame of its own whatever the optimiser
// does with main.
__attribute__((noinline)) std::map<int, int> *fill_map(int entries) {
    auto *m = new std::map<int, int>;
    std::printf("map-new %d\n", __LINE__ - 1);
    for (int i = 0; i < entries; ++i)
        (*m)[i] = i;
    std::printf("map-fill %d\n", __LINE__ - 1);
    return m;
}

__attribute__((noinline)) void churn(int blocks) {
    void *held[100];
    for (int i = 0; i < blocks; ++i)
        held[i] = std::malloc(1000);
    std::printf("churn %d\n", __LINE__ - 1);
    for (int i = 0; i < blocks; ++i)
        std::free(held[i]);
}

__attribute__((noinline)) void *zeroed() {
    void *p = std::calloc(10, 30);
    std::printf("calloc %d\n", __LINE__ - 1);
    return p;
}

__attribute__((noinline)) void *shrink(void *p) {
    void *q = std::realloc(p, 100);
    std::printf("shrink %d\n", __LINE__ - 1);
    return q;
}

__attribute__((noinline)) void *grow(void *p) {
    void *q = std::realloc(p, 100000);
    std::printf("grow %d\n", __LINE__ - 1);
    return q;
}

int main() {
    std::map<int, int> *kept = fill_map(500);
    churn(100);
    void *p = zeroed();
    p = shrink(p);
    void *moved = grow(p);
    std::printf("map-entries %zu kept %p\n", kept->size(), moved);
    return 0;
}
