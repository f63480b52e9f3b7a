// The stacks a history has written: a tree of frames rooted at the outermost
// one, each node (parent, return address) written once as a `stack` line, so
// that a record names its whole stack by its innermost node.
//
// The table lives in memory it maps itself, of a fixed capacity, and is used
// with the allocator's lock held. Node ids are the order the nodes were
// written in, from 1.
#ifndef ALLOCATOR_STACK_TABLE_H
#define ALLOCATOR_STACK_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "lock/lock.h"

// Nodes the table holds (a power of two; a build may choose a smaller one).
// Once the table is full, a record whose stack is not in it carries its
// frames itself.
#ifndef ALLOCATOR_STACK_TABLE_NODES
#define ALLOCATOR_STACK_TABLE_NODES (1u << 20)
#endif
constexpr uint32_t stack_table_capacity = ALLOCATOR_STACK_TABLE_NODES;

// Maps the table; false when the kernel refuses, and every record then
// carries its frames.
ALLOCATOR_INTERNAL bool stack_table_open();

// Empties it, for a history that starts anew (a child of fork).
ALLOCATOR_INTERNAL void stack_table_reset();

// The innermost node of the stack frames[0..count) (innermost first), adding
// the nodes it lacks and handing each new one to `emit`, outermost first, so
// that a node's line always comes before the lines that refer to it. 0 when
// the table could not hold the whole stack.
ALLOCATOR_INTERNAL uint32_t stack_table_find(const uintptr_t *frames, int count,
                                             void (*emit)(uint32_t id, uint32_t parent,
                                                          uintptr_t address));

#endif
