/*
 * Groups 0 to 9 by remainder and exits with 3.
 */
#include <map>
#include <vector>
int main() {
    std::map<int, std::vector<int>> m;
    for (int i = 0; i < 10; ++i) m[i % 3].push_back(i);
    return static_cast<int>(m.size());
}
