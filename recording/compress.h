// zstd framing for histories whose file name ends in .zst: each buffer the
// recorder writes goes out as one zstd frame, so that the file decompresses
// to the plain text and a crash loses at most the frame being written.
//
// The compression context and the output live in memory mapped here once:
// compressing allocates nothing.
#ifndef ALLOCATOR_COMPRESS_H
#define ALLOCATOR_COMPRESS_H

#include <stddef.h>

#include "lock/lock.h"

// Maps the context for inputs of up to `input_capacity` bytes; false when
// the kernel or the library refuses.
ALLOCATOR_INTERNAL bool compress_open(size_t input_capacity);

// One frame of `text`; points *frame at it and returns its length, or 0 when
// compressing failed.
ALLOCATOR_INTERNAL size_t compress_frame(const char *text, size_t length, const char **frame);

#endif
