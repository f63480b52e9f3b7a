/*
 * Wraps setenv, unsetenv, putenv and clearenv so that the C library's own version runs under the
 * environment lock, followed by a copy of the two settings into a noted record. A read of a
 * setting tries the same lock: if it gets it, getenv answers, otherwise the noted record does. The
 * count beside the record lets such a reader detect a copy torn by a concurrent change and take it
 * again. The real functions are found through dlsym before the lock is taken, then cached.
 */
#include "environment/environment.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

// Indexed by the value of `setting`, so the order must match its enumerators: algorithm is 0,
// scribble is 1.
static const char *const setting_names[] = {"ALLOCATOR_ALGORITHM", "ALLOCATOR_SCRIBBLE"};

struct noted_setting {
    bool set;
    char value[72];
};

// The settings as the last change left them, written with the environment
// lock held and read without it: the count is odd while they are written.
static noted_setting g_noted[2];
static unsigned g_noted_writes;

// Cuts the value to fit and terminates it. `capacity` must be at least 1, since 0 would wrap in
// the subtraction.
static void copy_value(const char *value, char *out, size_t capacity) {
    size_t length = strnlen(value, capacity - 1);
    memcpy(out, value, length);
    out[length] = '\0';
}

void note_settings() {
    __atomic_store_n(&g_noted_writes, g_noted_writes + 1, __ATOMIC_RELAXED);
    // Orders the odd count before the writes to the record; the release store at the end orders
    // them before the even one. Over one call the count goes, say, 4, 5, 6.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (int which = 0; which < 2; ++which) {
        const char *value = getenv(setting_names[which]);
        g_noted[which].set = value != nullptr;
        copy_value(value ? value : "", g_noted[which].value, sizeof g_noted[which].value);
    }
    __atomic_store_n(&g_noted_writes, g_noted_writes + 1, __ATOMIC_RELEASE);
}

static noted_setting noted(setting which) {
    for (;;) {
        unsigned before = __atomic_load_n(&g_noted_writes, __ATOMIC_ACQUIRE);
        noted_setting copy = g_noted[static_cast<int>(which)];
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        // The copy stands only if the count was even and has not moved: 4 before and 6 after means
        // a change ran meanwhile, so it is taken again.
        if (before % 2 == 0 && __atomic_load_n(&g_noted_writes, __ATOMIC_RELAXED) == before)
            return copy;
        sched_yield();
    }
}

bool read_setting(setting which, char *out, size_t capacity) {
    noted_setting found;
    if (environment_try_lock()) {
        const char *value = getenv(setting_names[static_cast<int>(which)]);
        found.set = value != nullptr;
        copy_value(value ? value : "", found.value, sizeof found.value);
        environment_unlock();
    } else {
        found = noted(which);
    }
    // With a null `out` or zero capacity the caller learns only whether the setting is present.
    if (out && capacity)
        copy_value(found.value, out, capacity);
    return found.set;
}

using setenv_function = int (*)(const char *, const char *, int);
using unsetenv_function = int (*)(const char *);
using putenv_function = int (*)(char *);
using clearenv_function = int (*)();

static setenv_function g_setenv;
static unsetenv_function g_unsetenv;
static putenv_function g_putenv;
static clearenv_function g_clearenv;

// dlsym may allocate, and takes the dynamic loader's lock: never with
// either of ours held.
template <typename function>
static function next_definition(function *slot, const char *name) {
    function found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // A failed lookup leaves the slot null, so the next call searches again.
    if (!found) {
        found = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(slot, found, __ATOMIC_RELEASE);
    }
    return found;
}

void find_environment_functions() {
    next_definition(&g_setenv, "setenv");
    next_definition(&g_unsetenv, "unsetenv");
    next_definition(&g_putenv, "putenv");
    next_definition(&g_clearenv, "clearenv");
}

static int missing() {
    errno = ENOSYS;
    return -1;
}

extern "C" {

int setenv(const char *name, const char *value, int overwrite) noexcept {
    setenv_function real = next_definition(&g_setenv, "setenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real(name, value, overwrite);
    // Noted whether or not the call succeeded, and before the unlock, so that the record matches
    // the environment once the lock is free.
    note_settings();
    environment_unlock();
    return result;
}

int unsetenv(const char *name) noexcept {
    unsetenv_function real = next_definition(&g_unsetenv, "unsetenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real(name);
    note_settings();
    environment_unlock();
    return result;
}

int putenv(char *text) noexcept {
    putenv_function real = next_definition(&g_putenv, "putenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real(text);
    note_settings();
    environment_unlock();
    return result;
}

int clearenv() noexcept {
    clearenv_function real = next_definition(&g_clearenv, "clearenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real();
    note_settings();
    environment_unlock();
    return result;
}

} // extern "C"
