// The raw blocks of a history's first frame written through a shared
// mapping of the file instead of a write each: a store into the page cache
// is kept when the process is killed, as a written block is, and costs no
// system call (a write and the fstat before it were some 2 µs a record).
//
// The frame must read at every instruction the process may be killed at.
// Past the last block stands a stopper, the header of a compressed block
// longer than what the file holds after it: a reader waits for the rest,
// and at the end of the file says the history is cut, as it does for a
// frame whose blocks simply end. A block goes in behind the stopper, and the
// one 4-byte store that turns the stopper into its header makes it part of
// the frame; a new stopper stands behind it already.
//
// The file is kept a few KiB longer than the blocks (allocated, so that a
// full disk fails the allocation, not a store) until the frame ends and the
// file is cut back to the blocks.
#ifndef ALLOCATOR_MAPPED_FRAME_H
#define ALLOCATOR_MAPPED_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "lock/lock.h"

// Maps the regular file `fd` whose open frame's blocks end at `end` and puts
// a stopper there; false when it cannot, the file as it was. The file is
// made longer or cut only while `still_ours` says the descriptor is still
// the file's.
ALLOCATOR_INTERNAL bool mapped_frame_start(int fd, uint64_t end, bool (*still_ours)());

// Whether blocks go through the mapping.
ALLOCATOR_INTERNAL bool mapped_frame_active();

// `blocks`, raw blocks with their headers (at least one byte of items),
// placed after the last ones; false when they do not fit what can be mapped
// or the file cannot be made longer, nothing placed.
ALLOCATOR_INTERNAL bool mapped_frame_append(const char *blocks, size_t length);

// The end of the blocks placed so far.
ALLOCATOR_INTERNAL uint64_t mapped_frame_end();

// Cuts the file back to the end of its blocks, unmaps it and leaves the
// descriptor's offset there, for writes to go on from; false when the
// file could not be cut.
ALLOCATOR_INTERNAL bool mapped_frame_stop();

// Unmaps without touching the file: the mapping a child of fork inherited.
ALLOCATOR_INTERNAL void mapped_frame_forget();

#endif
