// The executables and shared libraries mapped in the process, as the
// history's module lines, so that caller addresses can be named later.
//
// /proc/self/maps is read with open/read into a fixed buffer and each ELF
// image's build id is copied out of memory with process_vm_readv: nothing
// here allocates or takes the dynamic loader's lock, which a thread inside
// dlopen holds while it allocates.
#ifndef ALLOCATOR_MODULES_H
#define ALLOCATOR_MODULES_H

#include <stddef.h>

#include "lock/lock.h"

// Writes one line, `module base=0x... build-id=<hex or -> path="..."`, through
// `emit` for every file-backed module with an executable mapping that has not
// been reported since the last forget_modules(). The base is the start of the
// module's mapping at file offset 0. Calls must not overlap: the caller
// serialises them.
ALLOCATOR_INTERNAL void report_new_modules(void (*emit)(void *sink, const char *line,
                                                        size_t length),
                                           void *sink);

// Forgets what was reported, so that the next call lists every module again
// (a child of fork starts a history of its own).
ALLOCATOR_INTERNAL void forget_modules();

#endif
