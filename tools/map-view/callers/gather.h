// A history read once into its stack table, its frames named: what callers,
// summary and sizes start from. Pinned memory needs the list as it was at
// one step, so when it is asked for the list is replayed beside the stacks
// up to that step (by default the peak of bytes mapped, which a first,
// lighter pass finds: see pinned.h).
#ifndef MAP_VIEW_GATHER_H
#define MAP_VIEW_GATHER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_tree.h"
#include "history.h"
#include "pinned.h"
#include "progress.h"
#include "strategy_seen.h"
#include "suppressions.h"
#include "symbolise.h"

namespace map_view::calls {

struct gather_request {
    std::string path;
    history_input *input = nullptr; // for a reading after another of input read once
    bool has_at = false, has_since = false;
    uint64_t at = 0, since = 0;
    bool credit_resizer = false;
    bool sizes = false;          // keep each stack's requests by size
    bool pinned = false;         // charge pinned memory
    bool has_pinned_at = false;  // at this step rather than the peak of bytes mapped
    uint64_t pinned_at = 0;
    const suppressions *leaks = nullptr; // stacks whose leaks are left out, or none
    // Called with every record, after the stack table took it.
    std::function<void(const history::record &)> each;
};

struct gathered {
    std::string name; // the file name used in messages
    history::header head;
    std::unique_ptr<stack_table> table;
    std::vector<uint64_t> addresses;
    std::vector<frame_name> names;
    uint64_t at = 0;        // the step whose live bytes count
    uint64_t pinned_at = 0; // the step pinned memory was charged at
    mapping_facts mapping;  // when pinned memory was asked for
    std::string warning;
    history::strategy_seen strategies; // what the records read
};

// Reads and names; the exit status on failure (its line written), else 0.
int gather(const gather_request &request, gathered *out);

// The tree of what was gathered.
call_tree tree_of(const gathered &g, direction dir);
// The tree as far as the view shows it (see build_shown_tree).
call_tree shown_tree_of(const gathered &g, direction dir, const tree_view &view);

// The named frames of a stack, innermost first (inlined calls included).
void named_stack(const gathered &g, uint32_t stack, std::vector<frame> *out);

} // namespace map_view::calls

#endif
