// The allocator's settings read from the environment at every use, and the
// C library's functions that change the environment, kept apart.
//
// getenv walks the `environ` array with no lock, and setenv, unsetenv,
// putenv and clearenv replace that array and release the old one through
// this allocator's free, before `environ` points at the new one. A block
// released here may be taken by another thread or its region unmapped at
// once, so a reader in between would walk garbage or fault. These four are
// taken over: each holds the environment lock across the C library's own,
// allocations included, and a read of a setting looks at the environment
// only while it holds that lock. A read never waits for it: a change holds
// it while it allocates, and may be waiting for the list lock or, inside
// the unwinder, for the dynamic loader's lock, either of which the reading
// thread may hold. A read that finds the lock taken answers from the
// settings as the last change left them, which each change notes before it
// lets go of the lock. (A program that assigns `environ` itself, or another
// library that calls the C library's internal functions, is not seen.)
#ifndef ALLOCATOR_ENVIRONMENT_H
#define ALLOCATOR_ENVIRONMENT_H

#include <stddef.h>

#include "lock/lock.h"

enum class setting { algorithm, scribble }; // ALLOCATOR_ALGORITHM, ALLOCATOR_SCRIBBLE

// Whether the setting is present; its value, cut to `capacity - 1` bytes
// (at most 71), into `out` when that is not null.
ALLOCATOR_INTERNAL bool read_setting(setting which, char *out, size_t capacity);

// With the environment lock held: notes the settings as the environment
// holds them now, for the reads that find the lock taken.
ALLOCATOR_INTERNAL void note_settings();

// Finds the C library's functions, as the allocator is loaded.
ALLOCATOR_INTERNAL void find_environment_functions();

#endif
