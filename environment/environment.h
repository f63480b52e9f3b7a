// The allocator's settings read from the environment at every use, and the
// C library's functions that change the environment, kept apart.
//
// getenv walks the `environ` array with no lock, and setenv, unsetenv,
// putenv and clearenv replace that array and release the old one through
// this allocator's free, before `environ` points at the new one. A block
// released here may be taken by another thread or its region unmapped at
// once, so a reader in between would walk garbage or fault. These four are
// taken over: each holds the environment lock across the C library's own,
// allocations included, and every read of a setting holds it too, so that
// no read ever sees the array halfway through a change. (A program that
// assigns `environ` itself, or another library that calls the C library's
// internal functions, is not seen.)
#ifndef ALLOCATOR_ENVIRONMENT_H
#define ALLOCATOR_ENVIRONMENT_H

#include <stddef.h>

#include "lock/lock.h"

// Whether `name` is set; its value, cut to `capacity - 1` bytes, into `out`
// (when not null). With the allocator's lock held (`holding_heap_lock`), a
// change in progress on another thread waits for that lock, so the read
// does not wait for the change: it answers as this thread's last read of
// the same setting did, from before the change.
struct setting_memory {
    bool set;
    char value[72];
};
ALLOCATOR_INTERNAL bool read_setting(const char *name, char *out, size_t capacity,
                                     bool holding_heap_lock, setting_memory *last);

// Finds the C library's functions, as the allocator is loaded.
ALLOCATOR_INTERNAL void find_environment_functions();

#endif
