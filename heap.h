// What the allocator's files share: the list as they are given it, and the
// helpers that read a block. The list belongs to allocator.cpp, which hands
// it to the others to read with the lock held.
#ifndef ALLOCATOR_HEAP_H
#define ALLOCATOR_HEAP_H

#include <stddef.h>
#include <string.h>

#include "allocator.h"
#include "lock/lock.h"

// The list as the allocator gives it to its other pieces to read, with the
// lock held: its first block, and the id the next allocation will take.
struct heap_list {
    const mem_block *head;
    unsigned long next_id;
};

constexpr size_t header_size = sizeof(mem_block);
constexpr size_t name_capacity = sizeof(mem_block::name);

// The name field's bytes up to its terminator, never past the field.
inline size_t name_length(const mem_block *block) {
    return strnlen(block->name, name_capacity);
}

// The name field as a terminated string, whatever the field holds.
inline void copy_name(char (&out)[name_capacity + 1], const mem_block *block) {
    size_t length = name_length(block);
    memcpy(out, block->name, length);
    out[length] = '\0';
}

#endif
