// growing-probe: a program whose heap grows while someone watches. Each line
// on standard input ("N") is a phase: N blocks allocated, of sizes that vary,
// and every third of the blocks allocated so far released; the program exits
// at the end of its input. Plain C calls and read(2) only, so that nothing
// but the phases allocates, and a phase's records are in the history (the
// first thousand go out one by one) before the next line is read.
#include <stdlib.h>
#include <unistd.h>

int main() {
    enum { most = 4096 };
    static void *blocks[most];
    int count = 0;
    char line[32];
    int length = 0;
    char c;
    while (read(0, &c, 1) == 1) {
        if (c != '\n') {
            if (length < static_cast<int>(sizeof line) - 1)
                line[length++] = c;
            continue;
        }
        line[length] = '\0';
        length = 0;
        for (int n = atoi(line); n > 0 && count < most; --n, ++count)
            blocks[count] = malloc(static_cast<size_t>(24 + (count * 37) % 900));
        for (int i = 0; i < count; i += 3) {
            free(blocks[i]);
            blocks[i] = nullptr;
        }
    }
    return 0;
}
