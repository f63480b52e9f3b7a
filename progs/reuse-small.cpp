// Small labelled blocks, two released in the middle, then one more request
// that takes a released block whole; the map shows the reuse.
#include "allocator.h"

#include <stdlib.h>

int main(void) {
    [[maybe_unused]] void *a0 = malloc_name(100, "Test Allocation: 0");
    void *a1 = malloc_name(100, "Test Allocation: 1");
    [[maybe_unused]] void *a2 = malloc_name(100, "Test Allocation: 2");
    void *a3 = malloc_name(10, "Test Allocation: 3");
    [[maybe_unused]] void *a4 = malloc_name(100, "Test Allocation: 4");
    [[maybe_unused]] void *a5 = malloc_name(100, "Test Allocation: 5");
    free(a1);
    free(a3);
    [[maybe_unused]] void *a6 = malloc_name(10, "Test Allocation: 6");
    print_memory();
    return 0;
}
