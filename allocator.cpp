// A small first-fit allocator whose whole state can be printed.
//
// Memory comes from the kernel as anonymous mappings of whole pages
// (regions). Every block starts with a mem_block header, and the blocks of
// all regions form one list: regions in the order they were mapped, each
// region's blocks as one run in ascending address order. A request takes a
// free block whole, splits a block's free tail, or maps a region of its own.
// Free blocks are never merged; a region goes back to the kernel as soon as
// every block in it is free.
//
// Built with ALLOCATOR_TRACE, the allocation path traces itself on standard
// error and labels the blocks it places at the base of fresh regions.

#include "allocator.h"
#include "lock.h"
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static_assert(sizeof(mem_block) == 80, "mem_block is 80 bytes");
static_assert(offsetof(mem_block, alloc_id) == 0, "alloc_id comes first");
static_assert(offsetof(mem_block, name) == 8, "name follows alloc_id");
static_assert(offsetof(mem_block, size) == 40, "size follows name");
static_assert(offsetof(mem_block, usage) == 48, "usage follows size");
static_assert(offsetof(mem_block, region_start) == 56, "region_start follows usage");
static_assert(offsetof(mem_block, region_size) == 64, "region_size follows region_start");
static_assert(offsetof(mem_block, next) == 72, "next comes last");

#ifdef ALLOCATOR_TRACE
#define TRACE(...) LOG(__VA_ARGS__)
#else
#define TRACE(...) ((void)0)
#endif

static const size_t header_size = sizeof(mem_block);
static const size_t name_capacity = sizeof(mem_block::name);

static mem_block *g_head;
static unsigned long g_allocations;

// Counts the changes to the list's links, so that a walk's end found before
// the lock was dropped can be trusted after it is taken again.
static unsigned long g_link_changes;

static int g_started;
static bool g_map_at_exit_refused;

// A request in the three sizes the allocation path works with.
struct request {
    size_t rounded;       // the request rounded up to a multiple of 8
    size_t real;          // rounded plus the header
    size_t region_length; // real rounded up to whole pages
};

static void check_map_at_exit_path();

// Takes the lock. The first call, outside the lock, registers the fork
// handlers, so that fork() cannot find the list halfway through a change, and
// checks the exit report's path; a nested call made meanwhile finds the flag
// already set.
static void enter() {
    if (!__atomic_exchange_n(&g_started, 1, __ATOMIC_ACQ_REL)) {
        int saved_errno = errno;
        pthread_atfork(heap_lock_for_fork, heap_unlock_in_parent, heap_reset_in_child);
        check_map_at_exit_path();
        errno = saved_errno;
    }
    heap_lock();
}

static void leave() { heap_unlock(); }

static void *user_area(mem_block *block) {
    return reinterpret_cast<char *>(block) + header_size;
}

static size_t free_tail(const mem_block *block) {
    return block->size - block->usage;
}

// A block fits a request when its free tail is strictly greater than the
// request's real size.
static bool fits(const mem_block *block, size_t real) {
    return free_tail(block) > real;
}

// The name field as a terminated string, whatever the field holds.
static void copy_name(char (&out)[name_capacity + 1], const mem_block *block) {
    size_t length = strnlen(block->name, name_capacity);
    memcpy(out, block->name, length);
    out[length] = '\0';
}

// Fills in the three sizes of a request; false when any of them would wrap.
static bool size_request(size_t size, request *out) {
    if (size > SIZE_MAX - 7)
        return false;
    size_t rounded = (size & 7) ? (size & ~static_cast<size_t>(7)) + 8 : size;
    if (rounded > SIZE_MAX - header_size)
        return false;
    size_t real = rounded + header_size;
    size_t page = static_cast<size_t>(getpagesize());
    size_t pages = real / page + (real % page != 0);
    if (pages > SIZE_MAX / page)
        return false;
    *out = {rounded, real, pages * page};
    return true;
}

// The searches set `*last` to the list's last block when they walk to the
// end, so that a region mapped next can be appended without a second walk.
static mem_block *first_fit(const char *, size_t rounded, mem_block **last) {
    size_t real = rounded + header_size;
    for (mem_block *block = g_head; block; block = block->next) {
        TRACE("FIRST FIT CURRENT BLOCK: %p\n", static_cast<void *>(block));
        if (fits(block, real))
            return block;
        *last = block;
    }
    return nullptr;
}

// best_fit (smallest free tail) and worst_fit (largest) over the blocks that
// fit; ties go to the first in list order.
static mem_block *tightest_fit(size_t rounded, bool smallest, mem_block **last) {
    size_t real = rounded + header_size;
    mem_block *chosen = nullptr;
    for (mem_block *block = g_head; block; block = block->next) {
        *last = block;
        if (!fits(block, real))
            continue;
        if (!chosen ||
            (smallest ? free_tail(block) < free_tail(chosen)
                      : free_tail(block) > free_tail(chosen)))
            chosen = block;
    }
    return chosen;
}

// The strategies ALLOCATOR_ALGORITHM can name, and none.
enum class placement { first_fit, best_fit, worst_fit, none };

// Read anew for every request, before the lock is taken: the environment is
// no part of the list.
static placement current_placement() {
    const char *algorithm = getenv("ALLOCATOR_ALGORITHM");
    if (!algorithm || strcmp(algorithm, "first_fit") == 0)
        return placement::first_fit;
    if (strcmp(algorithm, "best_fit") == 0)
        return placement::best_fit;
    if (strcmp(algorithm, "worst_fit") == 0)
        return placement::worst_fit;
    return placement::none;
}

// The block the strategy picks for `rounded` bytes, with the lock held;
// `*last` as the searches leave it.
static mem_block *choose_block(placement how, size_t rounded, mem_block **last) {
    switch (how) {
    case placement::first_fit:
        return first_fit("first_fit", rounded, last);
    case placement::best_fit:
        return tightest_fit(rounded, true, last);
    case placement::worst_fit:
        return tightest_fit(rounded, false, last);
    case placement::none:
        break;
    }
    return nullptr;
}

// Cuts a new block off the free tail of `block`, right behind its used bytes.
static mem_block *split(mem_block *block, const request &r) {
    mem_block *cut = reinterpret_cast<mem_block *>(
        reinterpret_cast<char *>(block) + block->usage);
    cut->alloc_id = g_allocations++;
    cut->size = block->size - block->usage;
    cut->usage = r.real;
    cut->region_start = block->region_start;
    cut->region_size = block->region_size;
    cut->next = block->next;
    // The field holds whatever the free tail held, often a caller's old data.
    cut->name[0] = '\0';
    block->size = block->usage;
    block->next = cut;
    g_link_changes++;
    return cut;
}

// Makes the fresh mapping at `base` the one block of a new region and
// appends it to the list, behind `last` when that is known to be the tail.
static mem_block *append_region(void *base, const request &r, mem_block *last) {
    mem_block *region = static_cast<mem_block *>(base);
    region->alloc_id = g_allocations++;
    region->size = r.region_length;
    region->usage = r.real;
    region->region_start = region;
    region->region_size = r.region_length;
    region->next = nullptr;
#ifdef ALLOCATOR_TRACE
    memcpy(region->name, "hoi", 4);
#endif
    if (!g_head) {
        g_head = region;
    } else {
        if (!last)
            for (last = g_head; last->next; last = last->next) {
            }
        last->next = region;
    }
    g_link_changes++;
    return region;
}

// Places a block for the request: takes the block the strategy chose whole,
// splits its free tail, or maps a region. Called and returns with the lock
// held, which is dropped while the kernel maps; null, with errno from the
// kernel, when the mapping was refused.
static mem_block *place(const request &r, placement how) {
    mem_block *last = nullptr;
    mem_block *block = choose_block(how, r.rounded, &last);
    if (block && block->usage == 0) {
        block->alloc_id = g_allocations++;
        block->usage = r.real;
        return block;
    }
    if (block)
        return split(block, r);
    unsigned long changes = g_link_changes;
    leave();
    void *base = mmap(nullptr, r.region_length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    enter();
    if (base == MAP_FAILED)
        return nullptr;
    return append_region(base, r, changes == g_link_changes ? last : nullptr);
}

// "mmap: <reason>" or "munmap: <reason>", as perror writes it. perror itself
// opens a second stream, an allocation, while standard error has not been
// written to yet, which would leave a trace in the map of a failed request.
static void report_system_error(const char *call) {
    fprintf(stderr, "%s: %s\n", call, strerror(errno));
}

// The end of every allocation, after the lock is released: the mapping
// failure report, or the marker bytes over the caller's new bytes.
static void *hand_out(mem_block *block, size_t rounded) {
    if (!block) {
        report_system_error("mmap");
        errno = ENOMEM;
        return nullptr;
    }
    if (getenv("ALLOCATOR_SCRIBBLE"))
        memset(user_area(block), 0xAA, rounded);
    return user_area(block);
}

// The allocation behind malloc and malloc_name. A non-null label is recorded
// in the block's name; malloc passes none and leaves the name as it is.
static void *allocate(size_t size, const char *label) {
    request r;
    if (!size_request(size, &r)) {
        errno = ENOMEM;
        return nullptr;
    }
    placement how = current_placement();
    enter();
    mem_block *block = place(r, how);
    if (block && label) {
        size_t length = strnlen(label, name_capacity - 1);
        memcpy(block->name, label, length);
        block->name[length] = '\0';
    }
    leave();
    return hand_out(block, r.rounded);
}

// An aligned block is cut out of a larger one placed as usual. The bytes in
// front of it, when the larger block's user area is not aligned already,
// stay behind as a free block of their own, so the region stays tiled.
static void *allocate_aligned(size_t alignment, size_t size) {
    if (alignment <= 8)
        return allocate(size, nullptr);
    request wanted, padded;
    if (size > SIZE_MAX - alignment - header_size ||
        !size_request(size, &wanted) ||
        !size_request(size + alignment + header_size, &padded)) {
        errno = ENOMEM;
        return nullptr;
    }
    placement how = current_placement();
    enter();
    mem_block *block = place(padded, how);
    if (block) {
        uintptr_t base = reinterpret_cast<uintptr_t>(block);
        if ((base + header_size) % alignment != 0) {
            uintptr_t user = (base + 2 * header_size + alignment - 1) &
                             ~static_cast<uintptr_t>(alignment - 1);
            mem_block *aligned = reinterpret_cast<mem_block *>(user - header_size);
            size_t lead = user - header_size - base;
            aligned->alloc_id = g_allocations++;
            aligned->name[0] = '\0';
            aligned->size = block->size - lead;
            aligned->region_start = block->region_start;
            aligned->region_size = block->region_size;
            aligned->next = block->next;
            block->size = lead;
            block->usage = 0;
            block->next = aligned;
            g_link_changes++;
            block = aligned;
        }
        block->usage = wanted.real;
    }
    leave();
    return hand_out(block, wanted.rounded);
}

static bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A pointer that is not the user area of a block in use would corrupt the
// list if it were released or resized, so the process stops here instead.
[[noreturn]] static void misuse(const char *operation, void *ptr,
                                const char *what) {
    leave();
    fprintf(stderr, "allocator: %s(%p): %s\n", operation, ptr, what);
    abort();
}

// Where a block in use sits in the list, as the release path needs it.
struct position {
    mem_block *block;         // the block whose user area was given
    mem_block *before_region; // the block in front of its region's run, or null
    bool region_busy;         // a block of the region in front of it is in use
};

// Finds the block in use whose user area is `ptr`, with the lock held,
// gathering on the same walk what releasing it needs to know.
static position locate(void *ptr, const char *operation) {
    position at = {nullptr, nullptr, false};
    mem_block *previous = nullptr;
    for (mem_block *block = g_head; block;
         previous = block, block = block->next) {
        if (block == block->region_start) {
            at.before_region = previous;
            at.region_busy = false;
        }
        if (user_area(block) == ptr) {
            if (block->usage == 0)
                misuse(operation, ptr, "block is already free");
            at.block = block;
            return at;
        }
        if (block->usage != 0)
            at.region_busy = true;
    }
    misuse(operation, ptr, "not a block of this allocator");
}

// Takes the run of blocks of the region that starts behind `before` (at the
// head when `before` is null) out of the list.
static void unlink_run(mem_block *before, mem_block *successor) {
    if (before)
        before->next = successor;
    else
        g_head = successor;
    g_link_changes++;
}

// Whether every block behind `from` in its region's run is free; if so,
// `successor` is the block just past the run, or null at the list's end.
static bool rest_of_run_free(mem_block *from, mem_block **successor) {
    mem_block *block = from->next;
    for (; block && block->region_start == from->region_start; block = block->next)
        if (block->usage != 0)
            return false;
    *successor = block;
    return true;
}

// When the located block is the last one in use in its region, marks it free
// and unlinks the region's run, all from what the one walk found, and returns
// the region for the caller to unmap. Otherwise changes nothing.
static mem_block *unlink_if_last(const position &at) {
    mem_block *successor;
    if (at.region_busy || !rest_of_run_free(at.block, &successor))
        return nullptr;
    at.block->usage = 0;
    unlink_run(at.before_region, successor);
    return at.block->region_start;
}

// Marks a block free that is known to be in the list and, when that leaves
// its whole region free, unlinks the region's run and returns the region.
static mem_block *mark_free(mem_block *block) {
    block->usage = 0;
    mem_block *region = block->region_start;
    for (mem_block *other = region; other != block; other = other->next)
        if (other->usage != 0)
            return nullptr;
    mem_block *successor;
    if (!rest_of_run_free(block, &successor))
        return nullptr;
    mem_block *before = nullptr;
    if (g_head != region) {
        before = g_head;
        while (before->next != region)
            before = before->next;
    }
    unlink_run(before, successor);
    return region;
}

// Writes the region and block lines of the map, one line at a time through
// `emit`, with the lock held. Each line is formatted on the stack: the
// report made at exit must not allocate while it walks the list.
static void write_map(void (*emit)(void *sink, const char *line, size_t length),
                      void *sink) {
    char line[256];
    mem_block *region = nullptr;
    for (mem_block *block = g_head; block; block = block->next) {
        int length;
        if (block->region_start != region) {
            region = block->region_start;
            length = snprintf(line, sizeof line, "[REGION] %p-%p %zu\n",
                              static_cast<void *>(region),
                              static_cast<void *>(reinterpret_cast<char *>(region) +
                                                  region->region_size),
                              region->region_size);
            emit(sink, line, static_cast<size_t>(length));
        }
        char name[name_capacity + 1];
        copy_name(name, block);
        length = snprintf(line, sizeof line,
                          "[BLOCK]  %p-%p (%ld) '%s' %zu %zu %zu\n",
                          static_cast<void *>(block),
                          static_cast<void *>(reinterpret_cast<char *>(block) +
                                              block->size),
                          static_cast<long>(block->alloc_id), name, block->size,
                          block->usage,
                          block->usage ? block->usage - header_size : 0);
        emit(sink, line, static_cast<size_t>(length));
    }
}

static const char map_title[] = "-- Current Memory State --\n";

static void emit_to_stdout(void *, const char *line, size_t length) {
    fwrite(line, 1, length, stdout);
}

// Lines for the exit report collect in a buffer on the stack and go out
// with write(2).
struct file_sink {
    int fd;
    bool failed;
    size_t used;
    char buffer[8192];
};

static void flush_sink(file_sink *sink) {
    size_t done = 0;
    while (done < sink->used) {
        ssize_t n = write(sink->fd, sink->buffer + done, sink->used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sink->failed = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    sink->used = 0;
}

static void emit_to_file(void *opaque, const char *line, size_t length) {
    file_sink *sink = static_cast<file_sink *>(opaque);
    if (sink->used + length > sizeof sink->buffer)
        flush_sink(sink);
    memcpy(sink->buffer + sink->used, line, length);
    sink->used += length;
}

// ALLOCATOR_MAP_AT_EXIT names a file that receives the final map when the
// process exits normally, for programs that never call print_memory. It is
// ignored in a process running with raised privileges.
static const char *map_at_exit_path() {
    const char *path = secure_getenv("ALLOCATOR_MAP_AT_EXIT");
    return path && *path ? path : nullptr;
}

static void report_map_at_exit_failure(const char *path, int error) {
    fprintf(stderr, "allocator: cannot write the map to %s: %s\n", path,
            strerror(error));
}

// An unwritable path is reported at the first allocation, while standard
// error is surely open: some programs close it on their way out.
static void check_map_at_exit_path() {
    const char *path = map_at_exit_path();
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        g_map_at_exit_refused = true;
        report_map_at_exit_failure(path, errno);
        return;
    }
    close(fd);
}

__attribute__((destructor)) static void write_map_at_exit() {
    const char *path = map_at_exit_path();
    if (!path || g_map_at_exit_refused)
        return;
    int saved_errno = errno;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        report_map_at_exit_failure(path, errno);
        errno = saved_errno;
        return;
    }
    file_sink sink;
    sink.fd = fd;
    sink.failed = false;
    sink.used = 0;
    emit_to_file(&sink, map_title, sizeof map_title - 1);
    enter();
    write_map(emit_to_file, &sink);
    flush_sink(&sink);
    leave();
    if (close(fd) != 0)
        sink.failed = true;
    if (sink.failed)
        report_map_at_exit_failure(path, errno);
    errno = saved_errno;
}

extern "C" {

void *malloc(size_t size) noexcept {
    TRACE("ALLOCATING FOR %ld\n", static_cast<long>(size));
    return allocate(size, nullptr);
}

// The release lines are written outside the lock, so that the lock is never
// held while waiting for standard error. The block stays the caller's until
// its second line is written: that line may go into the very block, when the
// C library frees standard error's own buffer. So the last block in use of a
// region leaves the list at once and its region is unmapped only after the
// line, and any other block is marked free only after the line.
void free(void *ptr) noexcept {
    if (!ptr)
        return;
    int saved_errno = errno;
    LOG("FREE request at %p\n", ptr);
    enter();
    position at = locate(ptr, "free");
    char name[name_capacity + 1];
    copy_name(name, at.block);
    size_t region_size = at.block->region_size;
    mem_block *unlinked = unlink_if_last(at);
    leave();
    LOG("Freeing block:%s, region size: %zu\n", name, region_size);
    if (!unlinked) {
        enter();
        unlinked = mark_free(at.block);
        leave();
    }
    if (unlinked && munmap(unlinked, region_size) != 0)
        report_system_error("munmap");
    errno = saved_errno;
}

void *calloc(size_t nmemb, size_t size) noexcept {
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *result = malloc(bytes);
    if (result)
        memset(result, 0, bytes);
    return result;
}

void *realloc(void *ptr, size_t size) noexcept {
    if (!ptr)
        return malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    // The pointer is checked first: a bad one stops the process whatever
    // the size asked for.
    request r = {};
    bool representable = size_request(size, &r);
    enter();
    mem_block *block = locate(ptr, "realloc").block;
    if (!representable) {
        leave();
        errno = ENOMEM;
        return nullptr;
    }
    size_t old_usable = block->usage - header_size;
    if (r.real <= block->size) {
        block->usage = r.real;
        leave();
        // Bytes the block grew by are new to the caller, and marked as such.
        if (r.rounded > old_usable && getenv("ALLOCATOR_SCRIBBLE"))
            memset(static_cast<char *>(ptr) + old_usable, 0xAA,
                   r.rounded - old_usable);
        return ptr;
    }
    leave();
    void *moved = malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, ptr, old_usable < size ? old_usable : size);
    free(ptr);
    return moved;
}

void *reallocarray(void *ptr, size_t nmemb, size_t size) noexcept {
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(ptr, bytes);
}

// The aligned entry points and malloc_usable_size serve programs that use
// them; left to the C library, their blocks would reach free() here.
int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void *) || !power_of_two(alignment))
        return EINVAL;
    int saved_errno = errno;
    void *result = allocate_aligned(alignment, size);
    errno = saved_errno;
    if (!result)
        return ENOMEM;
    *out = result;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    if (!power_of_two(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return allocate_aligned(alignment, size);
}

// As the C library's: an alignment that is not a power of two is rounded up
// to one, and 0 asks for no more than malloc gives.
void *memalign(size_t alignment, size_t size) noexcept {
    if (alignment > SIZE_MAX / 2 + 1) {
        errno = EINVAL;
        return nullptr;
    }
    size_t rounded = 1;
    while (rounded < alignment)
        rounded <<= 1;
    return allocate_aligned(rounded, size);
}

void *valloc(size_t size) noexcept {
    return allocate_aligned(static_cast<size_t>(getpagesize()), size);
}

void *pvalloc(size_t size) noexcept {
    size_t page = static_cast<size_t>(getpagesize());
    if (size > SIZE_MAX - (page - 1)) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate_aligned(page, (size + page - 1) & ~(page - 1));
}

size_t malloc_usable_size(void *ptr) noexcept {
    if (!ptr)
        return 0;
    enter();
    size_t usable = locate(ptr, "malloc_usable_size").block->usage - header_size;
    leave();
    return usable;
}

void *malloc_name(size_t size, const char *name) {
    LOG("Allocation request with size = %zu\n", size);
    return allocate(size, name ? name : "");
}

void *reuse(size_t size) {
    // No block spans more than the address space; the real size must not wrap.
    if (size > SIZE_MAX - header_size)
        return nullptr;
    placement how = current_placement();
    mem_block *last = nullptr;
    enter();
    mem_block *block = choose_block(how, size, &last);
    leave();
    return block;
}

// Standard output's lock is taken before the allocator's, the same order as
// a thread whose printf allocates, so the two cannot deadlock. The list is
// read only after the title is written: a block the title's output buffer
// took is listed too.
void print_memory(void) {
    flockfile(stdout);
    fputs(map_title, stdout);
    enter();
    write_map(emit_to_stdout, nullptr);
    leave();
    funlockfile(stdout);
}

} // extern "C"
