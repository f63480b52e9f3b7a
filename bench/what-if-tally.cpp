// Compiled, not run, under the allocator by bench/what-if: a std::map and a
// std::vector, so that g++ instantiates a few of the library's templates.
#include <map>
#include <string>
#include <vector>

std::map<std::string, std::vector<int>> tally(const std::vector<std::string> &words) {
    std::map<std::string, std::vector<int>> seen;
    for (size_t i = 0; i < words.size(); ++i)
        seen[words[i]].push_back(static_cast<int>(i));
    return seen;
}

int main() {
    std::vector<std::string> words = {"map", "vector", "map", "string", "vector", "map"};
    return static_cast<int>(tally(words).size());
}
