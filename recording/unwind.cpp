#include "recording/unwind.h"

#include <string.h>
#include <unwind.h>

#if !defined(ALLOCATOR_UNWINDER_LIBGCC) && !defined(ALLOCATOR_UNWINDER_FRAME_POINTERS)
#define ALLOCATOR_UNWINDER_LIBUNWIND
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

// The walk starts here, a few frames inside the allocator; what comes before
// the public function's return address is dropped.
static int keep_from_first(uintptr_t first, uintptr_t *frames, int walked, int limit) {
    for (int i = 0; i < walked && i <= unwind_skipped_frames; ++i) {
        if (frames[i] != first)
            continue;
        int kept = walked - i < limit ? walked - i : limit;
        memmove(frames, frames + i, static_cast<size_t>(kept) * sizeof *frames);
        return kept;
    }
    frames[0] = first;
    return 1;
}

namespace {
struct frame_walk {
    uintptr_t *frames;
    int count;
    int capacity;
};
} // namespace

static _Unwind_Reason_Code collect_frame(_Unwind_Context *context, void *opaque) {
    frame_walk *walk = static_cast<frame_walk *>(opaque);
    walk->frames[walk->count++] = _Unwind_GetIP(context);
    return walk->count == walk->capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// libgcc's unwinder: its cache of unwind tables is the process's, so that a
// thread's first walk costs what any later one does, about 1,800
// instructions a frame.
__attribute__((unused)) static int walk_with_libgcc(uintptr_t first, uintptr_t *frames,
                                                  int limit) {
    frame_walk walk = {frames, 0, limit + unwind_skipped_frames};
    _Unwind_Backtrace(collect_frame, &walk);
    return keep_from_first(first, frames, walk.count, limit);
}

// Each frame's saved frame pointer and return address sit at its frame
// pointer; the chain ends at a null pointer, or wherever a frame built without
// one left something that does not point further up the same stack.
__attribute__((unused, noinline)) static int walk_frame_pointers(uintptr_t first,
                                                                 uintptr_t *frames, int limit) {
    uintptr_t *frame = static_cast<uintptr_t *>(__builtin_frame_address(0));
    int walked = 0;
    int capacity = limit + unwind_skipped_frames;
    while (frame && walked < capacity) {
        uintptr_t *up = reinterpret_cast<uintptr_t *>(frame[0]);
        uintptr_t ret = frame[1];
        if (!ret)
            break;
        frames[walked++] = ret;
        if (up <= frame ||
            reinterpret_cast<uintptr_t>(up) - reinterpret_cast<uintptr_t>(frame) > (64u << 20) ||
            reinterpret_cast<uintptr_t>(up) % sizeof(void *))
            break;
        frame = up;
    }
    return keep_from_first(first, frames, walked, limit);
}

#ifdef ALLOCATOR_UNWINDER_LIBUNWIND

// One cache per thread: no lock between threads that allocate at once.
void unwind_prepare() { unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD); }

// libunwind walks a frame it has seen before in a few instructions, from a
// cache of each thread's own; but a thread's first walks fill that cache
// from the unwind tables, frame by frame, and it is mapped, filled and
// unmapped again with every thread. A thread that allocates a few times and
// ends (thread-churn: 25,000 of them) pays that for nothing, so a thread's
// first records are walked by libgcc.
#ifndef ALLOCATOR_UNWINDER_LIBUNWIND_ONLY
static const unsigned libgcc_walks = 64;
static __thread unsigned t_walks __attribute__((tls_model("initial-exec")));
#endif

static int walk_stack(uintptr_t first, uintptr_t *frames, int limit) {
#ifndef ALLOCATOR_UNWINDER_LIBUNWIND_ONLY
    if (t_walks < libgcc_walks) {
        ++t_walks;
        return walk_with_libgcc(first, frames, limit);
    }
#endif
    int walked = unw_backtrace(reinterpret_cast<void **>(frames), limit + unwind_skipped_frames);
    return keep_from_first(first, frames, walked, limit);
}

#elif defined(ALLOCATOR_UNWINDER_LIBGCC)

void unwind_prepare() {}

static int walk_stack(uintptr_t first, uintptr_t *frames, int limit) {
    return walk_with_libgcc(first, frames, limit);
}

#else

void unwind_prepare() {}

static int walk_stack(uintptr_t first, uintptr_t *frames, int limit) {
    return walk_frame_pointers(first, frames, limit);
}

#endif

// Set while this thread walks its stack. The walk may allocate through the
// C library: libunwind's first walk in a thread stores its cache with
// pthread_setspecific, which allocates when the process has more than 32
// keys. That allocation is recorded with its return address alone, instead
// of walking again, and again.
static __thread bool t_walking __attribute__((tls_model("initial-exec")));

int unwind_callers(uintptr_t first, uintptr_t *frames, int limit) {
    if (t_walking) {
        frames[0] = first;
        return 1;
    }
    t_walking = true;
    int kept = walk_stack(first, frames, limit);
    t_walking = false;
    return kept;
}
