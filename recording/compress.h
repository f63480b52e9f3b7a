// zstd framing for histories whose file name ends in .zst. Each buffer the
// recorder writes goes out as one zstd frame, so that a reader may start at
// any frame and a crash loses at most the frame being written. A process's
// first records, which go out one at a time, are blocks of a single frame
// instead: raw blocks written by the recorder itself in a regular file, then
// the frame compressed whole (compress_whole); elsewhere blocks compressed
// here and flushed as they come.
//
// The compression context and the output live in memory mapped here once:
// compressing allocates nothing.
#ifndef ALLOCATOR_COMPRESS_H
#define ALLOCATOR_COMPRESS_H

#include <stddef.h>

#include "lock/lock.h"

// Maps the context for inputs of up to `input_capacity` bytes at a time;
// false when the kernel or the library refuses.
ALLOCATOR_INTERNAL bool compress_open(size_t input_capacity);

// Compresses `bytes` as one whole frame, into an output with at least
// `room_after` bytes free past its end. Points *out at the frame and
// returns its length, 0 when compressing failed or the output lacks room.
ALLOCATOR_INTERNAL size_t compress_whole(const void *bytes, size_t length, size_t room_after,
                                         const char **out);

// Forgets any frame left open, for a history that starts anew.
ALLOCATOR_INTERNAL void compress_restart();

// Compresses `prefix` and then `bytes` and ends the frame (one frame of
// them, unless blocks flushed before are still open); or, with `flush`,
// writes them out as a block of an open frame. Points *out at the
// compressed bytes and returns their length, 0 when compressing failed.
ALLOCATOR_INTERNAL size_t compress_bytes(const void *prefix, size_t prefix_length,
                                         const void *bytes, size_t length, bool flush,
                                         const char **out);

#endif
