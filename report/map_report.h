// The memory map as text: print_memory's lines, and the map a process leaves
// at exit in the file ALLOCATOR_MAP_AT_EXIT names.
#ifndef ALLOCATOR_MAP_REPORT_H
#define ALLOCATOR_MAP_REPORT_H

#include <stddef.h>

#include "allocator.h"
#include "lock/lock.h"

ALLOCATOR_INTERNAL extern const char map_title[];
// The last line of a map file: a map without it was cut short.
ALLOCATOR_INTERNAL extern const char map_end[];

// Writes the region and block lines of the map of the list from `head`, one
// line at a time through `emit`, with the lock held. Each line is formatted
// on the stack, so that the report made at exit allocates nothing while it
// walks the list.
ALLOCATOR_INTERNAL void write_map(mem_block *head,
                                  void (*emit)(void *sink, const char *line, size_t length),
                                  void *sink);

// Reads ALLOCATOR_MAP_AT_EXIT, once per process image, before the program
// can change its environment.
ALLOCATOR_INTERNAL void map_at_exit_read_setting();

// At the process's first allocation: reports a map path that cannot be
// written, while standard error is surely open (some programs close it on
// their way out).
ALLOCATOR_INTERNAL void check_map_at_exit_path();

// At exit, with the lock held: writes the final map, if one is asked for.
ALLOCATOR_INTERNAL void write_map_at_exit(mem_block *head);

#endif
