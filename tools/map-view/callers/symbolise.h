// Names for caller addresses: the module each falls in (from a history's
// module lines), and there the function, source file and line, inlined
// calls included, as llvm-symbolizer reads them from the file on this
// machine. A module without debug information gives the function from its
// symbol table and the offset into it; a module without either, or whose
// file is gone or no longer has the build id the history recorded, gives
// the module and the offset; an address in no module stays an address.
#ifndef MAP_VIEW_SYMBOLISE_H
#define MAP_VIEW_SYMBOLISE_H

#include <cstdint>
#include <string>
#include <vector>

#include "history.h"

namespace map_view {

// One function a return address lies in: the innermost inlined call first,
// the function whose code it is last.
struct source_location {
    std::string function; // demangled
    std::string file;     // empty when the module has no line information
    unsigned line = 0, column = 0;
};

struct frame_name {
    uint64_t address = 0;
    int module = -1;     // index into the modules given, or -1: in none
    std::string module_path;
    uint64_t offset = 0; // from the module's base
    std::vector<source_location> locations; // empty when nothing is known
    // The return address's distance from the start of the function whose code
    // it is, when the symbol table gave that start.
    bool has_function_offset = false;
    uint64_t function_offset = 0;
    std::string problem; // why the module's file could not be read, or empty

    // "main at t.cpp:12", "helper+0x1a in libfoo.so", "libfoo.so+0x1234",
    // "0x7f00deadbeef": one of the locations (the innermost by default), or
    // where the address is when none is known.
    std::string text(size_t location = 0) const;
};

// Whether the module is the C or C++ runtime, the loader or this allocator:
// code that allocates for its caller (operator new, strdup, fopen), so that
// the call site is further out.
bool is_runtime_module(const std::string &path);

// Whether a source file is a system header (a template of the C++ library
// inlined into the program), not the program's own source.
bool is_system_header(const std::string &file);

struct symbolise_options {
    // The llvm-symbolizer to run; empty: the first of llvm-symbolizer-14,
    // llvm-symbolizer and /usr/lib/llvm-14/bin/llvm-symbolizer found, unless
    // MAP_VIEW_SYMBOLIZER names one ("none": run none, give offsets only).
    std::string symbolizer;
};

// Names every address, each a return address (its call is the instruction
// before it). An address falls in the last module listed whose range holds
// it: from its base to the end of the file's loaded segments, or to the next
// module's base. The symboliser runs once for all of them. *warning is set
// when it could not be run, in which case every name is a module and offset.
std::vector<frame_name> symbolise(const std::vector<uint64_t> &addresses,
                                  const std::vector<history::module> &modules,
                                  std::string *warning = nullptr,
                                  const symbolise_options &options = {});

// Writes a warning on standard error, once per module, for each module among
// the names whose file has another build id than the history recorded: its
// frames are named by offset, and bare offsets do not say why.
void warn_of_changed_files(const std::vector<frame_name> &names);

} // namespace map_view

#endif
