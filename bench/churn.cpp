// A malloc/free churn loop: the same request made and released N times
// (default 5,000,000), the history that compresses best, for comparing
// the compact form with other recorders on a repeated pattern.
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    long pairs = argc > 1 ? atol(argv[1]) : 5000000;
    volatile char sink = 0;
    for (long i = 0; i < pairs; ++i) {
        char *p = static_cast<char *>(malloc(64));
        p[0] = static_cast<char>(i);
        sink = sink + p[0];
        free(p);
    }
    printf("%ld pairs\n", pairs);
    return 0;
}
