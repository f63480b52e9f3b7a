// Checks that a fixed run of labelled allocations and releases costs the
// process at most one page more than it had at the start.
#include "allocator.h"
#include "vmsize.h"

#include <stdio.h>
#include <stdlib.h>

// Neither 0 (within budget) nor 1 (over budget): a failed measurement must
// never read as a verdict.
static const int not_measured = 2;

static unsigned long measure(void) {
    unsigned long pages = vmsize();
    if (pages == 0) {
        fprintf(stderr, "page-budget: could not measure the pages of this process\n");
        exit(not_measured);
    }
    return pages;
}

int main(void) {
    unsigned long vm_start = measure();

    // Only the second and fourth are released; the rest stay allocated.
    [[maybe_unused]] void *a0 = malloc_name(500, "Test Allocation: 0");
    void *a1 = malloc_name(1000, "Test Allocation: 1");
    [[maybe_unused]] void *a2 = malloc_name(250, "Test Allocation: 2");
    void *a3 = malloc_name(250, "Test Allocation: 3");
    [[maybe_unused]] void *a4 = malloc_name(500, "Test Allocation: 4");
    free(a1);
    free(a3);
    [[maybe_unused]] void *a5 = malloc_name(600, "Test Allocation: 5");
    [[maybe_unused]] void *a6 = malloc_name(150, "Test Allocation: 6");
    [[maybe_unused]] void *a7 = malloc_name(50, "Test Allocation: 7");

    unsigned long vm_end = measure();
    printf("Pages at start = %lu; pages after allocations = %lu\n", vm_start,
           vm_end);
    // Unsigned on purpose: a count that went down fails too.
    if (vm_end - vm_start <= 1)
        return 0;
    printf("Allocated too many pages!\n");
    return 1;
}
