// callers --pprof: what a history allocated as pprof's profile (the
// profile.proto message, gzipped), with the sample types of Go's heap
// profiles: alloc_objects and alloc_space (every placement and the bytes
// asked for), inuse_objects and inuse_space (the blocks and bytes live after
// the chosen step). One sample per distinct stack; one location per return
// address, its inlined calls as lines, each with the function's name and
// file and the line.
#ifndef MAP_VIEW_PPROF_H
#define MAP_VIEW_PPROF_H

#include <string>

#include "gather.h"

namespace map_view::calls {

// The message's bytes, before compression.
std::string pprof_profile(const gathered &g);

// Writes the profile gzipped to `path`; the exit status (2, with a line,
// when it cannot be written).
int write_pprof(const gathered &g, const std::string &path);

} // namespace map_view::calls

#endif
