#include "lock/lock.h"

#include <pthread.h>

// The C library's lock over its list of open streams. glibc exports these;
// on a C library that does not, the weak references stay null and there is
// no such lock to order against.
extern "C" {
void _IO_list_lock(void) __attribute__((weak));
void _IO_list_unlock(void) __attribute__((weak));
void _IO_list_resetlock(void) __attribute__((weak));
}

static pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static pthread_mutex_t g_environment_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

void heap_lock() { pthread_mutex_lock(&g_lock); }
void heap_unlock() { pthread_mutex_unlock(&g_lock); }

void environment_lock() { pthread_mutex_lock(&g_environment_lock); }
bool environment_try_lock() { return pthread_mutex_trylock(&g_environment_lock) == 0; }
void environment_unlock() { pthread_mutex_unlock(&g_environment_lock); }

void heap_lock_for_fork() {
    if (_IO_list_lock)
        _IO_list_lock();
    environment_lock();
    heap_lock();
}

void heap_unlock_in_parent() {
    heap_unlock();
    environment_unlock();
    if (_IO_list_unlock)
        _IO_list_unlock();
}

static void make_recursive(pthread_mutex_t *lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// The child has one thread, which does not own the lock the parent took for
// it, so it gets a fresh lock over the list the parent left whole.
void heap_reset_in_child() {
    make_recursive(&g_lock);
    make_recursive(&g_environment_lock);
    if (_IO_list_resetlock)
        _IO_list_resetlock();
}
