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
#include "heap.h"
#include "recording/history.h"
#include "environment/environment.h"
#include "lock/lock.h"
#include "report/log.h"
#include "report/map_report.h"
#include "process_end/process_end.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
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

// The list and the allocation counter: the allocator's whole state.
static mem_block *g_head;
static unsigned long g_allocations;

// Counts the changes to the list's links, so that a walk's end found before
// the lock was dropped can be trusted after it is taken again.
static unsigned long g_link_changes;

// A request in the three sizes the allocation path works with.
struct request {
    size_t rounded;       // the request rounded up to a multiple of 8
    size_t real;          // rounded plus the header
    size_t region_length; // real rounded up to whole pages
};

static void before_fork() {
    heap_lock_for_fork();
    history_flush();
}

// Whether the process's end has been written: once, by whichever comes
// first of exit, _exit and _Exit.
static bool g_ended;

static void after_fork_in_child() {
    heap_reset_in_child();
    g_ended = false;
    log_open();
    heap_list inherited = {g_head, g_allocations};
    history_restart_in_child(&inherited);
}

static int g_settings_read;

// The settings of the files the process writes, read once, before the
// program can change its environment: as the allocator is loaded, or at the
// first allocation if that comes first.
static void read_process_settings() {
    if (__atomic_exchange_n(&g_settings_read, 1, __ATOMIC_ACQ_REL))
        return;
    environment_lock();
    log_read_setting();
    history_read_setting();
    map_at_exit_read_setting();
    note_settings();
    environment_unlock();
}

// 0 before the first call, 1 while that call sets up, 2 once it has.
static int g_started;
static int g_starter;

// The first call of the process reads the settings of the files it writes
// (unless the allocator's loading did), opens its log and history, registers the fork
// handlers (so that fork() cannot find the list halfway through a change) and
// the exit handler that writes the process's end, and checks the exit
// report's path, before any record is made. A call that the set-up itself
// makes on the same thread goes on; another thread waits. A first call from
// calloc leaves the exit handler to the allocator's loading: the C library
// calls calloc while it holds the lock over its exit handlers, to make room
// for one more.
static void start(bool from_calloc = false) {
    if (__atomic_load_n(&g_started, __ATOMIC_ACQUIRE) == 2)
        return;
    int expected = 0;
    int self = static_cast<int>(gettid());
    if (__atomic_compare_exchange_n(&g_started, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&g_starter, self, __ATOMIC_RELAXED);
        int saved_errno = errno;
        read_process_settings();
        log_open();
        history_start();
        pthread_atfork(before_fork, heap_unlock_in_parent, after_fork_in_child);
        if (!from_calloc)
            watch_process_end();
        check_map_at_exit_path();
        errno = saved_errno;
        __atomic_store_n(&g_started, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_started, __ATOMIC_ACQUIRE) != 2 &&
           __atomic_load_n(&g_starter, __ATOMIC_RELAXED) != self)
        sched_yield();
}

// How deep the thread is in the allocator's locked sections. A signal
// handler that ends the process while its thread is inside one would find
// the list, or the record being written, halfway through a change.
static __thread int t_inside __attribute__((tls_model("initial-exec")));

// Cancellation is held off in the locked sections: the recorder's write is
// a cancellation point, and a thread cancelled there would leave the lock
// held for ever. The thread's own state comes back once it lets go of the
// lock, so that a cancellation that came meanwhile acts outside it.
static __thread int t_cancel_state __attribute__((tls_model("initial-exec")));

// Every entry point has started before it takes the lock.
static void enter() {
    heap_lock();
    if (t_inside++ == 0)
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_cancel_state);
}

static void leave() {
    bool outermost = --t_inside == 0;
    int cancel_state = t_cancel_state;
    heap_unlock();
    if (outermost)
        pthread_setcancelstate(cancel_state, nullptr);
}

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

// What an overrun from the block in front has made of a header, found by
// checks that read nothing but the header itself; null for a header that
// describes a block of its region.
static const char *header_fault(const mem_block *block) {
    uintptr_t at = reinterpret_cast<uintptr_t>(block);
    uintptr_t base = reinterpret_cast<uintptr_t>(block->region_start);
    size_t page = static_cast<size_t>(getpagesize());
    if (block->region_size == 0 || block->region_size % page != 0)
        return "its region size is not whole pages";
    if (at < base || at - base >= block->region_size)
        return "it lies outside the region it names";
    if (block->size < header_size || block->size > block->region_size - (at - base))
        return "its size runs past its region";
    if (block->usage > block->size)
        return "its usage exceeds its size";
    if (block->usage != 0 && block->usage < header_size)
        return "its usage is less than a header";
    if (block->size % 8 != 0 || block->usage % 8 != 0)
        return "its size or usage is not a multiple of 8";
    return nullptr;
}

// A header found overwritten stops the process, as a bad pointer does:
// going on would follow or write where the damaged one points. The history
// is written out first; the operation that found it leaves no record.
[[noreturn]] static void header_overwritten(const mem_block *block, const char *fault) {
    history_flush();
    leave();
    log_line("allocator: block %p: header overwritten: %s\n",
             static_cast<const void *>(reinterpret_cast<const char *>(block) + header_size),
             fault);
    abort();
}

// Before a block is written through: the whole header.
static void check_header(const mem_block *block) {
    if (const char *fault = header_fault(block))
        header_overwritten(block, fault);
}

static uintptr_t g_page_mask;

// The page size less one, for the walks.
static uintptr_t page_mask() {
    uintptr_t mask = __atomic_load_n(&g_page_mask, __ATOMIC_RELAXED);
    if (!mask) {
        mask = static_cast<uintptr_t>(getpagesize()) - 1;
        __atomic_store_n(&g_page_mask, mask, __ATOMIC_RELAXED);
    }
    return mask;
}

[[noreturn]] __attribute__((noinline)) static void link_broken(const mem_block *block,
                                                               bool ends_region) {
    const char *fault = header_fault(block);
    if (!fault)
        fault = ends_region ? "the next region does not start on a page"
                            : "the next block is not where its size ends";
    header_overwritten(block, fault);
}

// Of every block a walk passes, little more than it reads anyway: a block
// that does not end its region is followed by the block where it ends, and
// one that does by another region's base, on a page boundary, or by none.
static inline void check_link(const mem_block *block, uintptr_t page_mask) {
    uintptr_t end = reinterpret_cast<uintptr_t>(block) + block->size;
    uintptr_t region_end = reinterpret_cast<uintptr_t>(block->region_start) + block->region_size;
    uintptr_t next = reinterpret_cast<uintptr_t>(block->next);
    bool ends_region = end == region_end;
    if (__builtin_expect(ends_region ? (next & page_mask) != 0 : next != end, 0))
        link_broken(block, ends_region);
}


// The searches set `*last` to the list's last block when they walk to the
// end, so that a region mapped next can be appended without a second walk.
static mem_block *first_fit(const char *, size_t rounded, mem_block **last) {
    size_t real = rounded + header_size;
    uintptr_t mask = page_mask();
    for (mem_block *block = g_head; block; block = block->next) {
        TRACE("FIRST FIT CURRENT BLOCK: %p\n", static_cast<void *>(block));
        check_link(block, mask);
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
    uintptr_t mask = page_mask();
    for (mem_block *block = g_head; block; block = block->next) {
        *last = block;
        check_link(block, mask);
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
// A record keeps this much of a value that names none of them.
static const size_t asked_capacity = 64;

enum class placement { first_fit, best_fit, worst_fit, none };

// The value ALLOCATOR_ALGORITHM held, as far as a record keeps it.
struct asked_strategy {
    bool set;
    char value[asked_capacity + 1];
};

// Read anew for every request, before the lock is taken: the environment is
// no part of the list. `*asked` is the value read, for the record.
static placement current_placement(asked_strategy *asked) {
    asked->set = read_setting(setting::algorithm, asked->value, sizeof asked->value);
    const char *algorithm = asked->set ? asked->value : nullptr;
    if (!algorithm || strcmp(algorithm, "first_fit") == 0)
        return placement::first_fit;
    if (strcmp(algorithm, "best_fit") == 0)
        return placement::best_fit;
    if (strcmp(algorithm, "worst_fit") == 0)
        return placement::worst_fit;
    return placement::none;
}

static const char *placement_argument(placement how) {
    switch (how) {
    case placement::first_fit:
        return " how=first_fit";
    case placement::best_fit:
        return " how=best_fit";
    case placement::worst_fit:
        return " how=worst_fit";
    case placement::none:
        break;
    }
    return " how=none";
}

// The strategy's argument of a record; for none, with the value the
// environment asked for, so that a misspelt strategy shows in the history.
static void record_placement(history_op *op, placement how, const asked_strategy &asked) {
    history_arg_word(op, placement_argument(how));
    if (how != placement::none || !op->on)
        return;
    if (asked.set)
        history_arg_quoted(op, " asked=", asked.value, strlen(asked.value));
}

// ALLOCATOR_SCRIBBLE, read anew for every block handed out.
static bool scribble_wanted() {
    return read_setting(setting::scribble, nullptr, 0);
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
static mem_block *append_region(void *base, const request &r, mem_block *last,
                                history_op *op) {
    mem_block *region = static_cast<mem_block *>(base);
    region->alloc_id = g_allocations++;
    region->size = r.region_length;
    region->usage = r.real;
    region->region_start = region;
    region->region_size = r.region_length;
    region->next = nullptr;
    history_effect_region(op, " map=", region, r.region_length);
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
static mem_block *place(const request &r, placement how, history_op *op) {
    history_effect_value(op, " real=", r.real);
    mem_block *last = nullptr;
    mem_block *block = choose_block(how, r.rounded, &last);
    if (block)
        check_header(block);
    if (block && block->usage == 0) {
        block->alloc_id = g_allocations++;
        block->usage = r.real;
        history_effect(op, " take=", block);
        return block;
    }
    if (block) {
        history_effect(op, " split=", block);
        return split(block, r);
    }
    unsigned long changes = g_link_changes;
    history_effect_value(op, " searched=", history_sequence());
    leave();
    void *base = mmap(nullptr, r.region_length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    enter();
    if (base == MAP_FAILED) {
        history_effect_value(op, " mmap-failed=", r.region_length);
        return nullptr;
    }
    return append_region(base, r, changes == g_link_changes ? last : nullptr, op);
}

// "mmap: <reason>" or "munmap: <reason>", as perror writes it, on the
// allocator's own line: perror would go through the program's stderr
// stream.
static void report_system_error(const char *call) {
    log_line("%s: %s\n", call, strerror(errno));
}

// The record of an allocation that placed `block` (or failed to), with the
// lock held.
static void commit_placement(history_op *op, mem_block *block) {
    if (!block) {
        history_commit_error(op, ENOMEM);
        return;
    }
    history_effect_quoted(op, " name=", block->name, name_length(block));
    history_effect_value(op, " id=", block->alloc_id);
    history_effect_value(op, " usage=", block->usage);
    history_commit_pointer(op, user_area(block));
}

// The record of a request refused before the lock was needed.
static void commit_refusal(history_op *op, int error) {
    if (!op->on)
        return;
    if (error == ENOMEM)
        history_effect_word(op, " refused");
    enter();
    history_commit_error(op, error);
    leave();
}

// The end of every allocation, after the lock is released: the mapping
// failure report, or the marker bytes over the caller's new bytes.
static void *hand_out(mem_block *block, size_t rounded) {
    if (!block) {
        report_system_error("mmap");
        errno = ENOMEM;
        return nullptr;
    }
    if (scribble_wanted())
        memset(user_area(block), 0xAA, rounded);
    return user_area(block);
}

// The allocation behind malloc and malloc_name. A non-null label is recorded
// in the block's name; malloc passes none and leaves the name as it is.
static void *allocate(size_t size, const char *label, placement how, history_op *op) {
    request r;
    if (!size_request(size, &r)) {
        commit_refusal(op, ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    enter();
    mem_block *block = place(r, how, op);
    if (block && label) {
        size_t length = strnlen(label, name_capacity - 1);
        memcpy(block->name, label, length);
        block->name[length] = '\0';
    }
    commit_placement(op, block);
    leave();
    return hand_out(block, r.rounded);
}

// An aligned block is cut out of a larger one placed as usual. The bytes in
// front of it, when the larger block's user area is not aligned already,
// stay behind as a free block of their own, so the region stays tiled.
static void *allocate_aligned(size_t alignment, size_t size, placement how, history_op *op) {
    if (alignment <= 8)
        return allocate(size, nullptr, how, op);
    request wanted, padded;
    if (size > SIZE_MAX - alignment - header_size ||
        !size_request(size, &wanted) ||
        !size_request(size + alignment + header_size, &padded)) {
        commit_refusal(op, ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    enter();
    mem_block *block = place(padded, how, op);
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
            history_effect(op, " lead=", aligned);
            block = aligned;
        }
        block->usage = wanted.real;
    }
    commit_placement(op, block);
    leave();
    return hand_out(block, wanted.rounded);
}

static bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A pointer that is not the user area of a block in use would corrupt the
// list if it were released or resized, so the process stops here instead,
// its history written out first.
[[noreturn]] static void misuse(const char *operation, void *ptr, const char *what,
                                history_op *op) {
    history_effect_quoted(op, " misuse=", what, strlen(what));
    history_commit(op, "abort");
    history_flush();
    leave();
    log_line("allocator: %s(%p): %s\n", operation, ptr, what);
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
static position locate(void *ptr, const char *operation, history_op *op) {
    position at = {nullptr, nullptr, false};
    mem_block *previous = nullptr;
    uintptr_t mask = page_mask();
    for (mem_block *block = g_head; block;
         previous = block, block = block->next) {
        check_link(block, mask);
        if (block == block->region_start) {
            at.before_region = previous;
            at.region_busy = false;
        }
        if (user_area(block) == ptr) {
            if (block->usage == 0)
                misuse(operation, ptr, "block is already free", op);
            check_header(block);
            at.block = block;
            return at;
        }
        if (block->usage != 0)
            at.region_busy = true;
    }
    misuse(operation, ptr, "not a block of this allocator", op);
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

// The record of a release, in the section that changed the list.
static void commit_release(history_op *op, const char *result, mem_block *block,
                           mem_block *unlinked) {
    history_effect(op, " free=", block);
    if (unlinked)
        history_effect_region(op, " unmap=", unlinked, unlinked->region_size);
    history_commit(op, result);
}

// The release behind free, realloc(p, 0) and a moving realloc. The release
// lines are written outside the lock, so that the lock is never held while
// waiting for standard error. The block stays the caller's until its second
// line is written: that line may go into the very block, when the C library
// frees standard error's own buffer. So the last block in use of a region
// leaves the list at once and its region is unmapped only after the line,
// and any other block is marked free only after the line.
static void release(void *ptr, const char *result, history_op *op) {
    int saved_errno = errno;
    LOG_AS("free", "FREE request at %p\n", ptr);
    enter();
    position at = locate(ptr, "free", op);
    char name[name_capacity + 1];
    copy_name(name, at.block);
    size_t region_size = at.block->region_size;
    mem_block *unlinked = unlink_if_last(at);
    if (unlinked)
        commit_release(op, result, at.block, unlinked);
    leave();
    LOG_AS("free", "Freeing block:%s, region size: %zu\n", name, region_size);
    if (!unlinked) {
        enter();
        unlinked = mark_free(at.block);
        commit_release(op, result, at.block, unlinked);
        leave();
    }
    if (unlinked && munmap(unlinked, region_size) != 0) {
        int error = errno;
        enter();
        history_munmap_failed(op, unlinked, region_size, error);
        leave();
        errno = error;
        report_system_error("munmap");
    }
    errno = saved_errno;
}

// realloc and reallocarray, once the size is known. The pointer is checked
// first: a bad one stops the process whatever the size asked for.
static void *resize(void *ptr, size_t size, placement how, history_op *op) {
    if (!ptr)
        return allocate(size, nullptr, how, op);
    if (size == 0) {
        release(ptr, "null", op);
        return nullptr;
    }
    request r = {};
    bool representable = size_request(size, &r);
    enter();
    mem_block *block = locate(ptr, "realloc", op).block;
    if (!representable) {
        history_effect_word(op, " refused");
        history_commit_error(op, ENOMEM);
        leave();
        errno = ENOMEM;
        return nullptr;
    }
    size_t old_usable = block->usage - header_size;
    if (r.real <= block->size) {
        block->usage = r.real;
        history_effect(op, " resize=", block);
        history_effect_value(op, " usage=", block->usage);
        history_commit_pointer(op, ptr);
        leave();
        // Bytes the block grew by are new to the caller, and marked as such.
        if (r.rounded > old_usable && scribble_wanted())
            memset(static_cast<char *>(ptr) + old_usable, 0xAA,
                   r.rounded - old_usable);
        return ptr;
    }
    leave();
    history_effect(op, " move=", block);
    void *moved = allocate(size, nullptr, how, op);
    if (!moved)
        return nullptr;
    memcpy(moved, ptr, old_usable < size ? old_usable : size);
    history_op release_op;
    history_begin_like(&release_op, "free", op);
    history_arg_pointer(&release_op, " ptr=", ptr);
    history_arg_word(&release_op, " via=realloc");
    release(ptr, "ok", &release_op);
    return moved;
}

// The bytes of `count` elements of `size`; false, with the request refused,
// when the product does not fit in 64 bits.
static bool product(size_t count, size_t size, size_t *bytes, history_op *op) {
    if (!__builtin_mul_overflow(count, size, bytes))
        return true;
    commit_refusal(op, ENOMEM);
    errno = ENOMEM;
    return false;
}

// The first frame of a record is the public function's return address.
#define CALLER __builtin_return_address(0)

extern "C" {

void *malloc(size_t size) noexcept {
    TRACE("ALLOCATING FOR %ld\n", static_cast<long>(size));
    start();
    asked_strategy asked;
    placement how = current_placement(&asked);
    history_op op;
    history_begin(&op, "malloc", CALLER);
    history_arg(&op, " size=", size);
    record_placement(&op, how, asked);
    return allocate(size, nullptr, how, &op);
}

// free(NULL) does nothing and leaves no record: the C library's thread exit
// alone makes some eighteen such calls a thread.
void free(void *ptr) noexcept {
    if (!ptr)
        return;
    start();
    history_op op;
    history_begin(&op, "free", CALLER);
    history_arg_pointer(&op, " ptr=", ptr);
    release(ptr, "ok", &op);
}

void *calloc(size_t nmemb, size_t size) noexcept {
    start(true);
    asked_strategy asked;
    placement how = current_placement(&asked);
    history_op op;
    history_begin(&op, "calloc", CALLER);
    history_arg(&op, " count=", nmemb);
    history_arg(&op, " size=", size);
    record_placement(&op, how, asked);
    size_t bytes;
    if (!product(nmemb, size, &bytes, &op))
        return nullptr;
    void *result = allocate(bytes, nullptr, how, &op);
    if (result)
        memset(result, 0, bytes);
    return result;
}

void *realloc(void *ptr, size_t size) noexcept {
    start();
    asked_strategy asked;
    placement how = current_placement(&asked);
    history_op op;
    history_begin(&op, "realloc", CALLER);
    history_arg_pointer(&op, " ptr=", ptr);
    history_arg(&op, " size=", size);
    record_placement(&op, how, asked);
    return resize(ptr, size, how, &op);
}

void *reallocarray(void *ptr, size_t nmemb, size_t size) noexcept {
    start();
    asked_strategy asked;
    placement how = current_placement(&asked);
    history_op op;
    history_begin(&op, "reallocarray", CALLER);
    history_arg_pointer(&op, " ptr=", ptr);
    history_arg(&op, " count=", nmemb);
    history_arg(&op, " size=", size);
    record_placement(&op, how, asked);
    size_t bytes;
    if (!product(nmemb, size, &bytes, &op))
        return nullptr;
    return resize(ptr, bytes, how, &op);
}

// The record of an aligned entry point, up to its strategy; inlined, so that
// the unwinder starts in the entry point itself.
__attribute__((always_inline)) static inline placement begin_aligned(history_op *op, const char *call, void *caller,
                               const size_t *alignment, size_t size) {
    start();
    asked_strategy asked;
    placement how = current_placement(&asked);
    history_begin(op, call, caller);
    if (alignment)
        history_arg(op, " align=", *alignment);
    history_arg(op, " size=", size);
    record_placement(op, how, asked);
    return how;
}

// The aligned entry points and malloc_usable_size serve programs that use
// them; left to the C library, their blocks would reach free() here.
int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    history_op op;
    placement how = begin_aligned(&op, "posix_memalign", CALLER, &alignment, size);
    if (alignment < sizeof(void *) || !power_of_two(alignment)) {
        commit_refusal(&op, EINVAL);
        return EINVAL;
    }
    int saved_errno = errno;
    void *result = allocate_aligned(alignment, size, how, &op);
    errno = saved_errno;
    if (!result)
        return ENOMEM;
    *out = result;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    history_op op;
    placement how = begin_aligned(&op, "aligned_alloc", CALLER, &alignment, size);
    if (!power_of_two(alignment)) {
        commit_refusal(&op, EINVAL);
        errno = EINVAL;
        return nullptr;
    }
    return allocate_aligned(alignment, size, how, &op);
}

// As the C library's: an alignment that is not a power of two is rounded up
// to one, and 0 asks for no more than malloc gives.
void *memalign(size_t alignment, size_t size) noexcept {
    history_op op;
    placement how = begin_aligned(&op, "memalign", CALLER, &alignment, size);
    if (alignment > SIZE_MAX / 2 + 1) {
        commit_refusal(&op, EINVAL);
        errno = EINVAL;
        return nullptr;
    }
    size_t rounded = 1;
    while (rounded < alignment)
        rounded <<= 1;
    return allocate_aligned(rounded, size, how, &op);
}

void *valloc(size_t size) noexcept {
    history_op op;
    placement how = begin_aligned(&op, "valloc", CALLER, nullptr, size);
    return allocate_aligned(static_cast<size_t>(getpagesize()), size, how, &op);
}

void *pvalloc(size_t size) noexcept {
    history_op op;
    placement how = begin_aligned(&op, "pvalloc", CALLER, nullptr, size);
    size_t page = static_cast<size_t>(getpagesize());
    if (size > SIZE_MAX - (page - 1)) {
        commit_refusal(&op, ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    return allocate_aligned(page, (size + page - 1) & ~(page - 1), how, &op);
}

size_t malloc_usable_size(void *ptr) noexcept {
    start();
    history_op op;
    history_begin(&op, "malloc_usable_size", CALLER);
    history_arg_pointer(&op, " ptr=", ptr);
    if (!ptr) {
        if (op.on) {
            enter();
            history_commit_number(&op, 0);
            leave();
        }
        return 0;
    }
    enter();
    size_t usable = locate(ptr, "malloc_usable_size", &op).block->usage - header_size;
    history_commit_number(&op, usable);
    leave();
    return usable;
}

void *malloc_name(size_t size, const char *name) {
    start();
    LOG("Allocation request with size = %zu\n", size);
    asked_strategy asked;
    placement how = current_placement(&asked);
    const char *label = name ? name : "";
    history_op op;
    history_begin(&op, "malloc_name", CALLER);
    history_arg(&op, " size=", size);
    history_arg_quoted(&op, " label=", label, strnlen(label, name_capacity - 1));
    record_placement(&op, how, asked);
    return allocate(size, label, how, &op);
}

void *reuse(size_t size) {
    start();
    asked_strategy asked;
    placement how = current_placement(&asked);
    history_op op;
    history_begin(&op, "reuse", CALLER);
    history_arg(&op, " size=", size);
    record_placement(&op, how, asked);
    // No block spans more than the address space; the real size must not wrap.
    mem_block *block = nullptr;
    mem_block *last = nullptr;
    enter();
    if (size <= SIZE_MAX - header_size)
        block = choose_block(how, size, &last);
    history_commit_pointer(&op, block);
    leave();
    return block;
}

static void emit_to_stdout(void *, const char *line, size_t length) {
    fwrite(line, 1, length, stdout);
}

// Standard output's lock is taken before the allocator's, the same order as
// a thread whose printf allocates, so the two cannot deadlock. The list is
// read only after the title is written: a block the title's output buffer
// took is listed too.
void print_memory(void) {
    start();
    history_op op;
    history_begin(&op, "print_memory", CALLER);
    flockfile(stdout);
    fputs(map_title, stdout);
    enter();
    history_commit(&op, "ok");
    write_map(g_head, emit_to_stdout, nullptr);
    leave();
    funlockfile(stdout);
}

} // extern "C"

// The exit record, the map at exit if one is asked for, and the history
// written out, all from one look at the list. A process that never allocated
// starts here, and leaves its empty map and a history with its exit record.
// Nothing in a process whose heap is not its own, nor on a thread
// interrupted inside an entry point.
static void write_end_of_process() {
    if (!heap_is_ours() || t_inside)
        return;
    int saved_errno = errno;
    start();
    history_op op;
    history_begin(&op, "exit", nullptr);
    enter();
    if (!g_ended) {
        g_ended = true;
        history_commit(&op, "ok");
        write_map_at_exit(g_head);
        history_flush_at_exit();
    }
    leave();
    errno = saved_errno;
}

// The records the history still buffers, written out before exec, on the
// same terms.
static void write_out_before_exec() {
    if (!heap_is_ours() || t_inside || __atomic_load_n(&g_started, __ATOMIC_ACQUIRE) != 2)
        return;
    int saved_errno = errno;
    enter();
    history_flush();
    leave();
    errno = saved_errno;
}

// As early as the exit handler is registered when the allocator is loaded;
// the settings of the process's files too, before the program runs.
__attribute__((constructor(101))) static void name_the_end_writers() {
    name_process_end_writers(write_end_of_process, write_out_before_exec);
    read_process_settings();
}
