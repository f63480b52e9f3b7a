// The one lock over the allocator's list, and its part in fork().
//
// The lock is recursive: the C library's stdio, called with it held (by
// print_memory), may allocate on the same thread.
//
// Across fork() the C library holds the lock over its list of open streams
// and then its allocator's locks, in that order; a thread inside getline or
// fflush holds a stream's lock and may be waiting for ours. So whatever we
// hold across fork() is taken after the stream-list lock: the handler that
// runs before fork takes the stream-list lock first, then ours, and the
// handlers after it let go of both in the parent and reset both in the child,
// as the C library does with its own.
//
// A second lock keeps the allocator's reads of its settings apart from the
// program's changes to the environment (environment/): a change holds it
// while it allocates, so it is taken before ours, and across fork() between
// the stream-list lock and ours. A read of a setting never waits for it.
#ifndef ALLOCATOR_LOCK_H
#define ALLOCATOR_LOCK_H

#define ALLOCATOR_INTERNAL __attribute__((visibility("hidden")))

ALLOCATOR_INTERNAL void heap_lock();
ALLOCATOR_INTERNAL void heap_unlock();

// Recursive: a change's own allocations read the settings on its thread.
ALLOCATOR_INTERNAL void environment_lock();
ALLOCATOR_INTERNAL bool environment_try_lock();
ALLOCATOR_INTERNAL void environment_unlock();

// For pthread_atfork: before fork, in the parent after it, in the child.
ALLOCATOR_INTERNAL void heap_lock_for_fork();
ALLOCATOR_INTERNAL void heap_unlock_in_parent();
ALLOCATOR_INTERNAL void heap_reset_in_child();

#endif
