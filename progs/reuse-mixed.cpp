// Labelled blocks of mixed sizes, two released in the middle, then three
// requests: one takes a released block whole, two are split off free tails.
#include "allocator.h"

#include <stdlib.h>

int main(void) {
    [[maybe_unused]] void *a0 = malloc_name(500, "Test Allocation: 0");
    void *a1 = malloc_name(1000, "Test Allocation: 1");
    [[maybe_unused]] void *a2 = malloc_name(250, "Test Allocation: 2");
    void *a3 = malloc_name(290, "Test Allocation: 3");
    [[maybe_unused]] void *a4 = malloc_name(500, "Test Allocation: 4");
    free(a1);
    free(a3);
    [[maybe_unused]] void *a5 = malloc_name(600, "Test Allocation: 5");
    [[maybe_unused]] void *a6 = malloc_name(150, "Test Allocation: 6");
    [[maybe_unused]] void *a7 = malloc_name(50, "Test Allocation: 7");
    print_memory();
    return 0;
}
