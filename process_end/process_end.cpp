#include "process_end/process_end.h"
#include "environment/environment.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);

execvpe_function g_real_execvpe;
fexecve_function g_real_fexecve;

// The process the allocator's state was made for: set when the allocator is
// loaded and in every child of fork. A child of vfork runs no fork handler,
// and getpid() there is not this.
static pid_t g_owner;

static void note_owner() { g_owner = getpid(); }

bool heap_is_ours() { return g_owner == 0 || g_owner == getpid(); }

static process_end_writer g_write_end;
static process_end_writer g_write_before_exec;

void name_process_end_writers(process_end_writer at_end, process_end_writer before_exec) {
    g_write_end = at_end;
    g_write_before_exec = before_exec;
}

void write_process_end() {
    if (g_write_end)
        g_write_end();
}

void write_history_before_exec() {
    if (g_write_before_exec)
        g_write_before_exec();
}

static void at_exit(void *) { write_process_end(); }

static void at_quick_exit_handler() { write_process_end(); }

static int g_watching;

// The exit handler runs after every handler registered after it, so it is
// registered as early as the process lets us: at its first allocation or
// when the allocator is loaded, whichever comes first. For the preloaded
// library both come before the C library registers the dynamic loader's
// finaliser, which then runs before it: every destructor of the program and
// of its libraries has run when the end is written. Only the C library's
// flushing of its streams comes later, which frees nothing, and, when more
// handlers came before this one than its first block of them holds (32),
// its freeing of the blocks that held them. The handler is registered with
// no shared object, so that the finaliser does not run it along with this
// library's destructors. A copy linked into an executable is loaded after
// the finaliser's registration: unless a library allocated before, its
// handler runs after the program's other exit handlers and static
// destructors, and before the libraries' destructors. quick_exit runs
// handlers of its own, and none of those: the end is registered there too.
void watch_process_end() {
    if (__atomic_exchange_n(&g_watching, 1, __ATOMIC_ACQ_REL))
        return;
    note_owner();
    pthread_atfork(nullptr, nullptr, note_owner);
    __cxa_atexit(at_exit, nullptr, nullptr);
    at_quick_exit(at_quick_exit_handler);
}

__attribute__((constructor(101))) static void on_load() {
    watch_process_end();
    find_environment_functions();
    g_real_execvpe = reinterpret_cast<execvpe_function>(dlsym(RTLD_NEXT, "execvpe"));
    g_real_fexecve = reinterpret_cast<fexecve_function>(dlsym(RTLD_NEXT, "fexecve"));
}
