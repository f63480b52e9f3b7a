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

// The exit record, the map at exit and the rest of the history, once per
// process (allocator.cpp). Nothing in a process whose heap is not its own,
// nor on a thread interrupted inside an entry point.
ALLOCATOR_INTERNAL void write_process_end();

// Reads the settings of the files the process writes, once, before the
// program can change its environment (allocator.cpp): as the allocator is
// loaded, or at the first allocation if that comes first.
ALLOCATOR_INTERNAL void read_process_settings();

// Writes out the records the history still buffers (allocator.cpp), on the
// same terms.
ALLOCATOR_INTERNAL void write_history_before_exec();

// The C library's execvpe and fexecve, which search PATH and fall back as
// it does; found when the allocator is loaded.
using execvpe_function = int (*)(const char *, char *const[], char *const[]);
using fexecve_function = int (*)(int, char *const[], char *const[]);
ALLOCATOR_INTERNAL extern execvpe_function g_real_execvpe;
ALLOCATOR_INTERNAL extern fexecve_function g_real_fexecve;

#endif
