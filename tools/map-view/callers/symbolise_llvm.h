// LLVM's symboliser run in this process: the library llvm-symbolizer is
// made of, asked the same questions with the options that program gives it
// (--inlines --demangle), without a process to start that loads the whole
// of LLVM (some 60 MB) before it reads a file.
#ifndef MAP_VIEW_SYMBOLISE_LLVM_H
#define MAP_VIEW_SYMBOLISE_LLVM_H

#include <cstdint>
#include <string>
#include <vector>

namespace map_view {

// An address of a file, as the file's own addresses go.
struct symbol_query {
    const std::string *path;
    uint64_t address;
};

// One function the address lies in, as llvm-symbolizer's JSON gives it:
// empty strings and zeros where it knows nothing.
struct symbol_frame {
    std::string function, file;
    unsigned line = 0, column = 0;
    uint64_t start = 0; // the function's start, 0 when not known
};

// The frames of each query's address, innermost inlined call first; an
// address whose file cannot be read has none.
std::vector<std::vector<symbol_frame>> symbolise_here(const std::vector<symbol_query> &queries);

} // namespace map_view

#endif
