// Three plain allocations of one size, then the memory map. Linked with the
// traced copy of the allocator, which shows its path on standard error.
#include "allocator.h"

#include <stdlib.h>

int main(void) {
    // Kept, never used or released: the map shows them as they were placed.
    [[maybe_unused]] void *first = malloc(4000);
    [[maybe_unused]] void *second = malloc(4000);
    [[maybe_unused]] void *third = malloc(4000);
    print_memory();
    return 0;
}
