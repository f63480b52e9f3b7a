// Built without optimisation: each library template of the std::map insert
// is a call, a frame of its own, between the probe's line and operator new.
#include <map>

std::map<int, int> *fill_ordered(int entries) {
    auto *m = new std::map<int, int>;
    for (int i = 0; i < entries; ++i)
        (*m)[i] = i;
    return m;
}
