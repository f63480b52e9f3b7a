// Compiled, not run, under the allocator: a template and a standard header.
#include <cstdio>

template <typename T> T square(T x) { return x * x; }

int main() {
    std::printf("%ld\n", square(12L));
    return 0;
}
