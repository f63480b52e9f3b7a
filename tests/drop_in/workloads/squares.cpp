// Compiled and run by the real-program tests: a vector that grows through
// operator new and a template instantiated for it.
#include <cstdio>
#include <vector>

template <typename T> T checksum(const std::vector<T> &values) {
    T sum = 0;
    for (T v : values)
        sum = sum * 31 + v;
    return sum;
}

int main() {
    std::vector<unsigned long> values;
    for (unsigned long i = 0; i < 100000; ++i)
        values.push_back(i * i % 9973);
    std::vector<std::vector<unsigned long>> copies(50, values);
    std::printf("%zu %zu %lu\n", values.size(), copies.size(),
                checksum(copies.back()));
    return 0;
}
