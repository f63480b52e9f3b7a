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
#ifndef ALLOCATOR_LOCK_H
#define ALLOCATOR_LOCK_H

#define ALLOCATOR_INTERNAL __attribute__((visibility("hidden")))

ALLOCATOR_INTERNAL void heap_lock();
ALLOCATOR_INTERNAL void heap_unlock();

// For pthread_atfork: before fork, in the parent after it, in the child.
ALLOCATOR_INTERNAL void heap_lock_for_fork();
ALLOCATOR_INTERNAL void heap_unlock_in_parent();
ALLOCATOR_INTERNAL void heap_reset_in_child();

#endif
