// A shared library whose static object holds blocks until the library's
// destructors run, at the very end of the process, after the program's exit
// handlers and destructors.
#include <stdlib.h>

namespace {

struct held_blocks {
    void *blocks[10];
    held_blocks() {
        for (void *&block : blocks)
            block = malloc(333);
    }
    ~held_blocks() {
        for (void *block : blocks)
            free(block);
    }
};

held_blocks held;

} // namespace

extern "C" int late_frees_library_blocks() { return sizeof held.blocks / sizeof held.blocks[0]; }
