/* Links the installed allocator: a labelled block, then the map. */
#include <allocator.h>

int main(void) {
    char *block = malloc_name(100, "installed copy");
    if (!block)
        return 1;
    print_memory();
    free(block);
    return 0;
}
