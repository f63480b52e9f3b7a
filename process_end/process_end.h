// The end of a process, as its history and its map at exit show it.
//
// The exit record and the map are written as late as the process lets us:
// at normal exit after every other exit handler, the program's and the
// libraries' destructors included, and from _exit and _Exit, which run no
// handlers. Records still buffered are written out before exec replaces the
// image. None of it is done for a child of vfork (or of a clone that no fork
// handler saw), which shares its parent's memory and would write the
// parent's list under its own name.
#ifndef ALLOCATOR_PROCESS_END_H
#define ALLOCATOR_PROCESS_END_H

#include "lock/lock.h"

// Registers the exit handler that writes the process's end, once: at the
// process's first allocation, or as the allocator is loaded.
ALLOCATOR_INTERNAL void watch_process_end();

// Whether the allocator's state belongs to the calling process: false in a
// child that shares the memory of the process the state was made for.
ALLOCATOR_INTERNAL bool heap_is_ours();

// What the end of the process and an exec write: the exit record, the map
// at exit and the rest of the history, and the records still buffered. The
// allocator names them as it is loaded, so that this piece needs nothing of
// it; until then there is nothing to write.
using process_end_writer = void (*)();
ALLOCATOR_INTERNAL void name_process_end_writers(process_end_writer at_end,
                                                 process_end_writer before_exec);

// Call the writers named, if any.
ALLOCATOR_INTERNAL void write_process_end();
ALLOCATOR_INTERNAL void write_history_before_exec();

// The C library's execvpe and fexecve, which search PATH and fall back as
// it does; found when the allocator is loaded.
using execvpe_function = int (*)(const char *, char *const[], char *const[]);
using fexecve_function = int (*)(int, char *const[], char *const[]);
ALLOCATOR_INTERNAL extern execvpe_function g_real_execvpe;
ALLOCATOR_INTERNAL extern fexecve_function g_real_fexecve;

#endif
