#include "recording/mapped_frame.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// The first frame's blocks stay well within this: 256 KiB of items, and a
// block header for each record or buffer.
static const size_t map_capacity = 512 * 1024;
// The file grows a page at a time past the blocks: a reader following the
// file while it is written sees new records when it does.
static const uint64_t reserve_step = 4096;
// A compressed block of 128 KiB, the most a block may hold: the file never
// has that much behind the stopper.
static const uint32_t stopper = (128u * 1024u) << 3 | 2u << 1;
static const uint64_t stopper_reach = 3 + 128 * 1024;

static char *g_map;
static int g_fd = -1;
static bool (*g_still_ours)();
static uint64_t g_end;      // where the blocks end and the stopper stands
static uint64_t g_reserved; // the file's length

// Four bytes in one store: a process killed at any instruction has all of
// them or none. Elsewhere than x86 the blocks are written, not mapped.
#if defined(__x86_64__) || defined(__i386__)
static const bool one_store_of_four = true;
static void store_four(char *at, uint32_t value) {
    __asm__ volatile("movl %1, (%0)" : : "r"(at), "r"(value) : "memory");
}
#else
static const bool one_store_of_four = false;
static void store_four(char *, uint32_t) {}
#endif

static uint32_t little_endian_four(const char *bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The file made `length` long, its new bytes allocated.
static bool reserve(uint64_t length) {
    if (!g_still_ours())
        return false;
    if (fallocate(g_fd, 0, static_cast<off_t>(g_reserved),
                  static_cast<off_t>(length - g_reserved)) != 0)
        return false;
    g_reserved = length;
    return true;
}

bool mapped_frame_start(int fd, uint64_t end, bool (*still_ours)()) {
    if (!one_store_of_four || g_map || end + 4 + reserve_step > map_capacity)
        return false;
    void *map = mmap(nullptr, map_capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    g_fd = fd;
    g_still_ours = still_ours;
    g_reserved = end;
    if (!reserve(end + 4 + reserve_step)) {
        // A failed allocation may have left the file longer: cut back. Should
        // that fail too, the zeros past the blocks read as empty blocks.
        int cut = still_ours() ? ftruncate(fd, static_cast<off_t>(end)) : 0;
        (void)cut;
        munmap(map, map_capacity);
        g_fd = -1;
        return false;
    }
    g_map = static_cast<char *>(map);
    g_end = end;
    store_four(g_map + end, stopper);
    return true;
}

bool mapped_frame_active() { return g_map != nullptr; }

uint64_t mapped_frame_end() { return g_end; }

bool mapped_frame_append(const char *blocks, size_t length) {
    uint64_t after = g_end + length;
    if (length < 4)
        return false;
    if (after + 4 > g_reserved) {
        uint64_t want = after + 4 + reserve_step;
        if (want > map_capacity || want >= g_end + stopper_reach || !reserve(want))
            return false;
    }
    // Behind the stopper, where no reader looks: the items, the blocks after
    // the first, and the next stopper. Then the first block's header in
    // place of the stopper, with the items' first byte, already there.
    memcpy(g_map + g_end + 3, blocks + 3, length - 3);
    store_four(g_map + after, stopper);
    store_four(g_map + g_end, little_endian_four(blocks));
    g_end = after;
    return true;
}

bool mapped_frame_stop() {
    bool cut = g_still_ours() && ftruncate(g_fd, static_cast<off_t>(g_end)) == 0 &&
               lseek(g_fd, static_cast<off_t>(g_end), SEEK_SET) >= 0;
    mapped_frame_forget();
    return cut;
}

void mapped_frame_forget() {
    if (g_map)
        munmap(g_map, map_capacity);
    g_map = nullptr;
    g_fd = -1;
}
