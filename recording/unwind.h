// The caller frames of a record: return addresses from the public function's
// own outward, innermost first.
//
// libunwind's unw_backtrace serves the allocator: it walks from its cache of
// unwind information, allocates nothing (its caches are mmap'd), and works in
// a child of fork. The benchmarks build the library with the other walks for
// comparison (ALLOCATOR_UNWINDER=libgcc, or frame_pointers, which gets only
// as far as the first frame built without them).
#ifndef ALLOCATOR_UNWIND_H
#define ALLOCATOR_UNWIND_H

#include <stdint.h>

#include "lock/lock.h"

// Frames the walk passes before it reaches `first` (the unwinder's own and
// the public function's), which the storage must hold besides the frames kept.
constexpr int unwind_skipped_frames = 8;

// Fills frames[0..] with up to `limit` return addresses, starting at `first`;
// `frames` holds limit + unwind_skipped_frames. Returns how many it kept:
// at least 1, `first` itself, when the walk does not come across it.
ALLOCATOR_INTERNAL int unwind_callers(uintptr_t first, uintptr_t *frames, int limit);

// Once, at the start of recording.
ALLOCATOR_INTERNAL void unwind_prepare();

#endif
