// A fixed sequence of malloc, calloc, realloc and free over a small pool of
// slots, the same on every run. It is linked once with the allocator and once
// with each faulty copy of it, and the histories are compared.
//
// The sizes are few and repeat: a block released between two others keeps a
// size equal to the real size of the next request of the same size (an equal
// free tail); the tails of consecutive blocks and regions often fit the same
// request; and the large sizes get regions of their own, emptied and unmapped
// by their release.
#include <stdlib.h>
#include <string.h>

int main(void) {
    static const size_t sizes[] = {8, 24, 24, 40, 100, 100, 200, 1000, 3000, 5000, 9000};
    enum { slots = 48, steps = 1500 };
    static void *slot[slots];
    unsigned long state = 20261222;
    for (int step = 0; step < steps; ++step) {
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        unsigned long r = state >> 33;
        int i = static_cast<int>(r % slots);
        size_t size = sizes[(r / slots) % (sizeof sizes / sizeof sizes[0])];
        unsigned choice = static_cast<unsigned>((r / 1024) % 8);
        if (!slot[i]) {
            slot[i] = choice == 0 ? calloc(size / 8, 8) : malloc(size);
            memset(slot[i], step & 0xff, size);
        } else if (choice < 5) {
            free(slot[i]);
            slot[i] = nullptr;
        } else {
            slot[i] = realloc(slot[i], size);
            memset(slot[i], step & 0xff, size);
        }
    }
    for (int i = 0; i < slots; ++i)
        free(slot[i]);
    return 0;
}
