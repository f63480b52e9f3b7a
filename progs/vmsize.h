// vmsize(): the calling process's total program size in pages, the first
// field of its statm file in the proc filesystem.
#ifndef PROGS_VMSIZE_H
#define PROGS_VMSIZE_H

#include <stdio.h>
#include <unistd.h>

// 0 when the file cannot be opened or read, reported on standard error: no
// process has an empty address space, so 0 can only mean "not measured".
static inline unsigned long vmsize(void) {
    char path[4096] = {0};
    snprintf(path, sizeof path, "/proc/%d/statm", (int)getpid());
    FILE *statm = fopen(path, "r");
    if (!statm) {
        perror(path);
        return 0;
    }
    unsigned long pages = 0;
    if (fscanf(statm, "%lu ", &pages) != 1) {
        fprintf(stderr, "%s: no program size to read\n", path);
    }
    fclose(statm);
    return pages;
}

#endif
