/* A program whose call tree the flame graph's tests know from this source:
   every block comes through wrapper(); left() reaches it through a function
   inlined into it, right() from two call sites of its own, recurse() four
   calls deep. Half of left()'s blocks are released; the rest stay live to
   the end. Built without optimisation, so that each call is a frame. */
#include <stdlib.h>

static void *kept[16];
static void *last;

__attribute__((noinline)) void *wrapper(size_t n) { return malloc(n); }

static inline __attribute__((always_inline)) void *inlined_helper(size_t n) { return wrapper(n); }

__attribute__((noinline)) void left(int i) { kept[i] = inlined_helper(1000); }

__attribute__((noinline)) void right(int i) {
    if (i % 2)
        kept[8 + i] = wrapper(300);
    else
        kept[8 + i] = wrapper(300);
}

__attribute__((noinline)) void recurse(int depth) {
    if (depth == 0) {
        last = wrapper(777);
        return;
    }
    recurse(depth - 1);
}

int main(void) {
    for (int i = 0; i < 8; i++)
        left(i);
    for (int i = 0; i < 8; i += 2)
        free(kept[i]);
    for (int i = 0; i < 4; i++)
        right(i);
    recurse(3);
    return 0;
}
