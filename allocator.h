// The allocator's public interface: the block header that sits in front of
// every block, and the entry points beyond the standard set. malloc, free,
// calloc and realloc keep the declarations <stdlib.h> gives them.
#ifndef ALLOCATOR_H
#define ALLOCATOR_H

#include <stddef.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Header of one block. Blocks tile their region: each starts where the one
// before it ends, and the last ends at region_start + region_size.
struct mem_block {
    unsigned long alloc_id;         // allocation that last took this block
    char name[32];                  // label, NUL-terminated
    size_t size;                    // bytes spanned, header included
    size_t usage;                   // bytes in use, header included; 0 = free
    struct mem_block *region_start; // base of the region (its first header)
    size_t region_size;             // length of the region, whole pages
    struct mem_block *next;         // next block in the list, null at the tail
};

// malloc with a label recorded in the block's name (cut to 31 bytes).
void *malloc_name(size_t size, const char *name);

// Prints every region and block to standard output, in list order.
void print_memory(void);

// The block the placement strategy in ALLOCATOR_ALGORITHM picks for a request
// of `size` bytes (already a multiple of 8), or null if none fits.
void *reuse(size_t size);

#ifdef __cplusplus
}
#endif

#endif
