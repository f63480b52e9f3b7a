#include "recording/stack_table.h"

#include <string.h>
#include <sys/mman.h>

#include "recording/history.h"

namespace {

struct stack_node {
    uintptr_t address;
    uint32_t parent;
};

// Open addressing over twice the node capacity: a slot holds a node id, 0
// when empty, so that a lookup ends at the first empty slot.
constexpr uint32_t slot_count = stack_table_capacity * 2;

struct stack_table {
    stack_node *nodes; // nodes[id - 1]
    uint32_t *slots;
    uint32_t used;
    // The last stack looked up, outermost first with its node ids: stacks
    // that follow one another share their outer frames, which are matched
    // here without hashing.
    uintptr_t last_frames[history_max_frames];
    uint32_t last_nodes[history_max_frames];
    int last_count;
};

} // namespace

static stack_table g_table;

static const size_t nodes_bytes = sizeof(stack_node) * stack_table_capacity;
static const size_t slots_bytes = sizeof(uint32_t) * slot_count;

bool stack_table_open() {
    if (g_table.nodes)
        return true;
    // Reserved, not committed: pages are touched as nodes arrive.
    void *memory = mmap(nullptr, nodes_bytes + slots_bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    g_table.nodes = static_cast<stack_node *>(memory);
    g_table.slots = reinterpret_cast<uint32_t *>(static_cast<char *>(memory) + nodes_bytes);
    return true;
}

void stack_table_reset() {
    if (!g_table.nodes)
        return;
    // Gives the pages back; they read as zeros when touched again.
    madvise(g_table.nodes, nodes_bytes + slots_bytes, MADV_DONTNEED);
    g_table.used = 0;
    g_table.last_count = 0;
}

static uint32_t slot_of(uint32_t parent, uintptr_t address) {
    uint64_t key = (static_cast<uint64_t>(address) ^ (static_cast<uint64_t>(parent) << 40)) *
                   0x9e3779b97f4a7c15ull;
    return static_cast<uint32_t>(key >> 43) & (slot_count - 1);
}

static_assert(slot_count >= 2 && (slot_count & (slot_count - 1)) == 0,
              "slot count is a power of two");
static_assert(slot_count <= (1u << 21), "the hash gives 21 bits");

// The node (parent, address), added when missing; 0 when the table is full.
static uint32_t child_node(uint32_t parent, uintptr_t address,
                           void (*emit)(uint32_t, uint32_t, uintptr_t)) {
    for (uint32_t slot = slot_of(parent, address);; slot = (slot + 1) & (slot_count - 1)) {
        uint32_t id = g_table.slots[slot];
        if (id == 0) {
            if (g_table.used == stack_table_capacity)
                return 0;
            id = ++g_table.used;
            g_table.nodes[id - 1] = stack_node{address, parent};
            g_table.slots[slot] = id;
            emit(id, parent, address);
            return id;
        }
        const stack_node &node = g_table.nodes[id - 1];
        if (node.address == address && node.parent == parent)
            return id;
    }
}

uint32_t stack_table_find(const uintptr_t *frames, int count,
                          void (*emit)(uint32_t, uint32_t, uintptr_t)) {
    if (!g_table.nodes || count <= 0)
        return 0;
    // Outer frames shared with the last stack keep their nodes.
    int depth = 0;
    while (depth < count && depth < g_table.last_count &&
           g_table.last_frames[depth] == frames[count - 1 - depth])
        ++depth;
    uint32_t node = depth ? g_table.last_nodes[depth - 1] : 0;
    for (; depth < count; ++depth) {
        uintptr_t address = frames[count - 1 - depth];
        node = child_node(node, address, emit);
        if (!node) {
            g_table.last_count = depth;
            return 0;
        }
        g_table.last_frames[depth] = address;
        g_table.last_nodes[depth] = node;
    }
    g_table.last_count = count;
    return node;
}
