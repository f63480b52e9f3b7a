// Preloaded into thread-churn: malloc refuses every request for one byte or
// more made outside the main thread, so that every worker that asks for
// memory is refused. Everything else is the C library's own allocator.
#include <errno.h>
#include <stddef.h>
#include <unistd.h>

extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size) {
    if (size > 0 && gettid() != getpid()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
