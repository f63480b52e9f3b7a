// A program that frees blocks after main returns, as large programs do: an
// exit handler registered after its first allocation releases blocks of 444
// bytes, a static object of the program blocks of 222 bytes, and its shared
// library's static object blocks of 333 bytes. All of them must be free in
// the map it leaves at exit.
#include <stdio.h>
#include <stdlib.h>

extern "C" int late_frees_library_blocks();

namespace {

void *handler_blocks[10];

void release_handler_blocks() {
    for (void *block : handler_blocks)
        free(block);
}

struct program_blocks {
    void *blocks[10];
    program_blocks() {
        for (void *&block : blocks)
            block = malloc(222);
    }
    ~program_blocks() {
        for (void *block : blocks)
            free(block);
    }
};

program_blocks program_held;

} // namespace

int main() {
    void *first = malloc(100);
    for (void *&block : handler_blocks)
        block = malloc(444);
    atexit(release_handler_blocks);
    free(first);
    printf("%d library blocks\n", late_frees_library_blocks());
    return 0;
}
