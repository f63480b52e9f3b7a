#include "environment/environment.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static void copy_value(const char *value, char *out, size_t capacity) {
    size_t length = strnlen(value, capacity - 1);
    memcpy(out, value, length);
    out[length] = '\0';
}

bool read_setting(const char *name, char *out, size_t capacity, bool holding_heap_lock,
                  setting_memory *last) {
    if (holding_heap_lock ? !environment_try_lock() : (environment_lock(), false)) {
        if (out && capacity)
            copy_value(last->set ? last->value : "", out, capacity);
        return last->set;
    }
    const char *value = getenv(name);
    last->set = value != nullptr;
    if (value)
        copy_value(value, last->value, sizeof last->value);
    environment_unlock();
    if (out && capacity)
        copy_value(last->set ? last->value : "", out, capacity);
    return last->set;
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
    environment_unlock();
    return result;
}

int unsetenv(const char *name) noexcept {
    unsetenv_function real = next_definition(&g_unsetenv, "unsetenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real(name);
    environment_unlock();
    return result;
}

int putenv(char *text) noexcept {
    putenv_function real = next_definition(&g_putenv, "putenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real(text);
    environment_unlock();
    return result;
}

int clearenv() noexcept {
    clearenv_function real = next_definition(&g_clearenv, "clearenv");
    if (!real)
        return missing();
    environment_lock();
    int result = real();
    environment_unlock();
    return result;
}

} // extern "C"
