// The files the allocator writes for a process (its map at exit, its
// history): one file per process, named from a path template, never one that
// already exists, and a line that says which process wrote it.
#ifndef ALLOCATOR_PROCESS_FILE_H
#define ALLOCATOR_PROCESS_FILE_H

#include <stddef.h>
#include <sys/types.h>

#include "report/line_format.h"
#include "lock/lock.h"

// The longest file name a template expands to, its terminator included.
constexpr size_t process_file_name_capacity = 4096;

// A file template from the environment, copied as the process starts: the
// program may rewrite its environment later (perl's `$0 = ...` writes over
// the strings), and its files must still be the ones it was started with.
struct file_template {
    bool set;      // the variable names a template
    bool too_long; // longer than any file name: reported, never expanded
    char text[process_file_name_capacity];
};

// Fills `out` from `variable`, which is ignored (unset) when empty or in a
// process with raised privileges.
ALLOCATOR_INTERNAL void read_file_template(const char *variable, file_template *out);

// Expands `path_template` for this process into `name`: "%p" becomes the
// process id and "%%" a "%"; a template without "%p" gets ".<pid>" appended,
// so that processes sharing the setting never share a file. False when the
// name does not fit.
ALLOCATOR_INTERNAL bool expand_process_file_name(const char *path_template, char *name,
                                                 size_t capacity);

// Creates the process's file, write-only and closed on exec. When the name is
// taken (by this process's image before an exec, say), "<name>.2",
// "<name>.3", ... are tried, so nothing is ever overwritten; a name ending in
// ".zst" keeps it last ("<stem>.2.zst"). Returns the
// descriptor and leaves the name in `name`, or -1 with errno set.
ALLOCATOR_INTERNAL int create_process_file(const char *path_template, char *name,
                                           size_t capacity);

// Moves a descriptor the allocator keeps for the process's life out of the
// low numbers that programs reuse and redirect (to 100 or above, closed on
// exec), and notes the file it names, so that a program's own file that
// later takes the number is told apart. Returns the descriptor to keep.
ALLOCATOR_INTERNAL int keep_descriptor(int fd, dev_t *device, ino_t *inode);

// Whether a file could be created under the expanded name's directory; if
// not, errno says why.
ALLOCATOR_INTERNAL bool process_file_creatable(const char *name);

// Appends the executable's path (/proc/self/exe), quoted.
ALLOCATOR_INTERNAL void put_program(line_builder *line);

// Appends `pid <id> ppid <id> program "<executable>"` to the line.
ALLOCATOR_INTERNAL void put_process_identity(line_builder *line);

// Appends the current wall-clock time, as put_utc_time writes it.
ALLOCATOR_INTERNAL void put_wall_clock(line_builder *line);

// Writes all of `length` bytes; false when a write fails (errno set).
ALLOCATOR_INTERNAL bool write_fully(int fd, const char *bytes, size_t length);

#endif
