// Preloaded into page-budget: its openings of its own statm file, in order,
// are served the entries of PAGE_BUDGET_STATM, separated by '|'. An entry is
// the file's text, or "!" for an opening that fails; an opening past the last
// entry fails too. Any other path goes to the C library's fopen.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_openings;

static FILE *open_entry(const char *entries, int index) {
    const char *entry = entries;
    for (int i = 0; i < index && entry; i++) {
        entry = strchr(entry, '|');
        if (entry)
            entry++;
    }
    size_t length = entry ? strcspn(entry, "|") : 0;
    if (!entry || length == 0 || (length == 1 && entry[0] == '!')) {
        errno = ENOENT;
        return NULL;
    }
    return fmemopen(const_cast<char *>(entry), length, "r");
}

extern "C" FILE *fopen(const char *path, const char *mode) {
    char own[64];
    snprintf(own, sizeof own, "/proc/%d/statm", (int)getpid());
    const char *entries = getenv("PAGE_BUDGET_STATM");
    if (entries && strcmp(path, own) == 0)
        return open_entry(entries, g_openings++);
    typedef FILE *(*fopen_function)(const char *, const char *);
    fopen_function next = reinterpret_cast<fopen_function>(dlsym(RTLD_NEXT, "fopen"));
    return next(path, mode);
}
