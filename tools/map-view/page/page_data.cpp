// The page's data. What the page receives, base64 in one <script> element and described by a
// JSON one beside it (the counts, the strings, the frames' names, where each
// section starts). Sections of unsigned LEB128 numbers, "z" zigzag-coded:
//
//   regions   per region, in mapping order: base >> 32, base & 0xffffffff,
//             length
//   slots     per slot (a block from its creation until its region is
//             unmapped), in creation order: z(region - the previous slot's
//             region), offset in the region
//   snapshot  per slot the history starts with: usage, id, name
//   records   per record: call, flags, z(tid delta), z(ns delta), the
//             fields the flags name, the blocks the record touched (role |
//             changes << 3, the slot unless the block is created by it, and
//             the changed usage, z(id - the last id written) and name), the
//             result, and the region unmapped; page.js's decodeRecord
//             reads them in this order.
//   addresses per distinct return address: address >> 32, address & 0xffffffff
//   frames    per frame (a return address, or one of the calls inlined at
//             it): address << 1 | inlined, function, where (string indices)
//   nodes     the callers' tree, a node per frame on a path from the
//             outermost frame in; node 0, the root, is not written. Per
//             node: its index - its parent's, its frame
//   callers   per record: the node of its innermost frame, 0 when it has none
//
// Every distinct stack is a path of the tree, written once however many
// records share it; an address with inlined calls is a chain of nodes, the
// function whose code it is outermost.
//
// Names, labels, strategies and the like are indices into the JSON's string
// table. A number that a double cannot hold exactly (a refused size of
// 2^64 - 1) is written as 0 and a string index; any other as itself plus 1.
#include "page_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "layout.h"
#include "pinned.h"
#include "text.h"

namespace map_view {

using namespace history;

namespace {

// Record flags; page.js reads the same bits.
enum record_flag : uint32_t {
    f_size = 1u << 0,
    f_count = 1u << 1,
    f_align = 1u << 2,
    f_ptr = 1u << 3,
    f_label = 1u << 4,
    f_how = 1u << 5,
    f_via_realloc = 1u << 6,
    f_real = 1u << 7,
    f_search = 1u << 8,      // visited, and the chosen block's free tail
    f_errno = 1u << 9,
    f_base = 1u << 10,       // munmap's base and len
    f_mapped = 1u << 11,
    f_unmapped = 1u << 12,
    f_refused = 1u << 13,
    f_mmap_failed = 1u << 14,
    f_misuse = 1u << 15,
    f_move = 1u << 16,
    f_name = 1u << 17,       // name= a placement gives, other than "" or its label
};

// Block roles, in replay.h's order.
static_assert(static_cast<int>(block_role::chosen) == 0 &&
                  static_cast<int>(block_role::created) == 1 &&
                  static_cast<int>(block_role::lead) == 2 &&
                  static_cast<int>(block_role::released) == 3 &&
                  static_cast<int>(block_role::resized) == 4 &&
                  static_cast<int>(block_role::moved) == 5,
              "the page numbers the roles the same way");

// Calls and results, in history.h's order, as the page names them.
static_assert(static_cast<int>(call_kind::malloc) == 0 && static_cast<int>(call_kind::free) == 10 &&
                  static_cast<int>(call_kind::reuse) == 12 && static_cast<int>(call_kind::exit) == 14 &&
                  static_cast<int>(call_kind::munmap) == 15,
              "the page lists the calls in history.h's order");
static_assert(static_cast<int>(result_kind::pointer) == 0 && static_cast<int>(result_kind::number) == 3 &&
                  static_cast<int>(result_kind::abort) == 4 &&
                  static_cast<int>(result_kind::failed) == 5,
              "the page numbers the results the same way");

enum change_bit : unsigned { changed_usage = 1, changed_id = 2, changed_name = 4 };

constexpr uint64_t exact_limit = uint64_t(1) << 53;

// JSON text that may stand inside a <script> element: '<' never appears
// as itself, so neither can "</script".
void append_script_json(std::string &out, const std::string &text) {
    std::string quoted;
    append_json_string(quoted, text);
    for (char c : quoted) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
}

// Base64 of bytes [from, to) into `out`; only the last piece of a text may
// end other than on a multiple of three bytes.
void append_base64(std::string &out, const std::string &bytes, size_t from, size_t to) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    size_t i = from;
    for (; i + 3 <= to; i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < to) {
        uint32_t v = at(i) << 16 | (i + 1 < to ? at(i + 1) << 8 : 0);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < to ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
}

void write_base64(output &out, const std::string &bytes) {
    constexpr size_t piece = 3 << 14;
    std::string line;
    for (size_t from = 0; from < bytes.size(); from += piece) {
        line.clear();
        append_base64(line, bytes, from, std::min(bytes.size(), from + piece));
        out << line;
        out.step();
    }
}

} // namespace

uint32_t page_check(std::string_view bytes) {
    uint32_t hash = 2166136261u;
    for (char c : bytes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}


void page_data::add_region(uint64_t base, uint64_t length) {
    regions_.number(base >> 32);
    regions_.number(base & 0xffffffffu);
    regions_.number(length);
    region_by_base_[base] = static_cast<uint32_t>(region_count_);
    region_base_.push_back(base);
    region_slots_.emplace_back();
    ++region_count_;
}

uint32_t page_data::add_slot(uint32_t region, uint64_t offset, const slot_state &state) {
    uint32_t slot = static_cast<uint32_t>(slot_region_.size());
    slots_.signed_number(static_cast<int64_t>(region) - static_cast<int64_t>(last_slot_region_));
    slots_.number(offset);
    last_slot_region_ = region;
    slot_region_.push_back(region);
    slot_offset_.push_back(offset);
    slot_now_.push_back(state);
    region_slots_[region].push_back(slot);
    slot_by_header_.set(region_base_[region] + offset, slot);
    return slot;
}

void page_data::wide(uint64_t value) {
    if (value < exact_limit) {
        records_.number(value + 1);
    } else {
        records_.number(0);
        records_.number(strings_.index(std::to_string(value)));
    }
}

// A block by its header: its slot plus one, or 0 and `shown` as text when
// it is no block of the list.
void page_data::reference(uint64_t header, bool known, uint64_t shown) {
    const uint32_t slot = known ? slot_by_header_.find(header) : history::header_map::nil;
    if (slot != history::header_map::nil) {
        records_.number(uint64_t(slot) + 1);
    } else {
        records_.number(0);
        records_.number(strings_.index(hex_address(shown)));
    }
}

// The node of the innermost frame. Most records repeat a stack seen before:
// one look-up by the whole stack's hash, checked against the tree, finds it;
// a new stack walks in from the outermost frame, a look-up per frame. A stack
// as long as the history's frames allows may have been cut there: its
// outermost node is the marker of a cut, address 0, which no frame has.
uint32_t page_data::node_of(const std::vector<uint64_t> &frames) {
    uint64_t hash = 1469598103934665603ull;
    for (uint64_t address : frames)
        hash = (hash ^ address) * 1099511628211ull;
    bool cut = !frames.empty() && frames.size() >= h_.head.frames && frames.back() != 0;
    auto [seen, fresh] = stack_cache_.try_emplace(hash, 0);
    if (!fresh && same_stack(seen->second, frames, cut))
        return seen->second;
    uint32_t node = cut ? child_of(0, 0) : 0;
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        // The unwinder ends some stacks with a null return address: no frame.
        if (*f != 0)
            node = child_of(node, *f);
    }
    seen->second = node;
    return node;
}

uint32_t page_data::child_of(uint32_t node, uint64_t address) {
    auto [a, new_address] =
        address_index_.try_emplace(address, static_cast<uint32_t>(addresses_seen_.size()));
    if (new_address)
        addresses_seen_.push_back(address);
    uint64_t key = uint64_t(node) << 32 | a->second;
    auto [child, added] =
        child_index_.try_emplace(key, static_cast<uint32_t>(address_parent_.size()));
    if (added) {
        address_parent_.push_back(node);
        address_of_node_.push_back(a->second);
    }
    return child->second;
}

bool page_data::same_stack(uint32_t node, const std::vector<uint64_t> &frames, bool cut) const {
    auto step = [&](uint64_t address) {
        if (node == 0 || addresses_seen_[address_of_node_[node]] != address)
            return false;
        node = address_parent_[node];
        return true;
    };
    for (uint64_t address : frames)
        if (address != 0 && !step(address))
            return false;
    return (!cut || step(0)) && node == 0;
}

// The list the data starts from: each region, and each of its blocks a slot.
void page_data::add_snapshot() {
    size_t blocks = 0;
    for (const snapshot_region &r : h_.start.regions)
        blocks += r.blocks.size();
    slot_by_header_.reserve(blocks + h_.records.size());
    // The table spreads blocks side by side all over it: the place of a
    // block some way ahead is fetched while this one is added. Most blocks
    // carry the name of the one before them (most none): it is looked up
    // once.
    constexpr size_t ahead = 16;
    const std::string *last_name = nullptr;
    uint32_t last_name_index = 0;
    for (const snapshot_region &r : h_.start.regions) {
        add_region(r.base, r.length);
        for (size_t k = 0; k < r.blocks.size(); ++k) {
            const snapshot_block &b = r.blocks[k];
            if (k + ahead < r.blocks.size())
                slot_by_header_.prefetch(r.blocks[k + ahead].at);
            if (!last_name || b.name != *last_name) {
                last_name = &b.name;
                last_name_index = name_of(b.name);
            }
            slot_state s{b.usage, b.id, last_name_index};
            add_slot(static_cast<uint32_t>(region_count_ - 1), b.at - r.base, s);
            snapshot_.number(s.usage);
            snapshot_.number(s.id);
            snapshot_.number(s.name);
            ++snapshot_slots_;
        }
    }
}

bool page_data::build(std::string *error, replay_state *start) {
    replay_state state(h_.head.page_size);
    std::string message;
    if (start)
        state = std::move(*start);
    else if (!state.reset(h_.start, &message)) {
        *error = h_.name + ": snapshot: " + message;
        return false;
    }
    last_id_ = h_.start.next_id - 1;
    add_snapshot();
    pinned_at_ = calls::peak_mapped_record(h_.start, h_.records);
    if (pinned_at_ == 0)
        charge_pinned(state);
    for (size_t i = 0; i < h_.records.size(); ++i) {
        const record &r = h_.records[i];
        bool ptr_known = false;
        uint64_t ptr_header = 0;
        if (r.has(has_ptr) && r.ptr >= header_bytes) {
            ptr_header = r.ptr - header_bytes;
            ptr_known = slot_by_header_.find(ptr_header) != history::header_map::nil;
        }
        // reuse changes nothing, so its search is asked of the list as it is.
        choice search;
        block_state picked;
        bool asks = r.call == call_kind::reuse && r.size <= UINT64_MAX - header_bytes;
        if (asks) {
            search = state.choose(r.how, r.size + header_bytes);
            if (search.found)
                state.find(search.header, &picked);
        }
        step s;
        if (!state.apply(r, &s, &message)) {
            *error = where(h_, i) + ": " + message;
            return false;
        }
        if (asks) {
            s.visited = search.visited;
            s.chosen_tail = search.found ? picked.free_tail() : 0;
        }
        if (!encode(r, s, state, ptr_header, ptr_known, &message)) {
            *error = where(h_, i) + ": " + message;
            return false;
        }
        follow_owner(r);
        if (r.seq == pinned_at_)
            charge_pinned(state);
    }
    final_in_use_ = state.in_use();
    final_mapped_ = state.mapped();
    final_blocks_ = state.block_count();
    final_regions_ = state.region_count();
    // Handed back, for the caller to let go of when it chooses: a list of
    // many blocks takes a while to free.
    if (start)
        *start = std::move(state);
    return true;
}

// A block belongs to the stack of the record that placed it; a resize in
// place keeps it there, as the page's flame graph does.
void page_data::follow_owner(const record &r) {
    if (r.result == result_kind::abort)
        return;
    if (r.call == call_kind::free || (history::allocates(r.call) &&
                                      r.result != result_kind::pointer &&
                                      r.find(history::effect_kind::free))) {
        owner_.erase(r.ptr);
        return;
    }
    if (history::allocates(r.call) && r.result == result_kind::pointer &&
        !r.find(history::effect_kind::resize))
        owner_[r.value] = record_node_.back();
}

// Blocks no record of the data placed (a snapshot's) charge the root.
void page_data::charge_pinned(const replay_state &state) {
    calls::charge_pinned(state, [this](uint64_t ptr, uint64_t bytes) {
        auto it = owner_.find(ptr);
        pinned_[it == owner_.end() ? 0 : it->second] += bytes;
    });
}

// What a record carries beyond its arguments, and the flags that say
// which of its fields follow.
struct page_data::record_parts {
    const effect *real = nullptr, *mmap_failed = nullptr, *misuse = nullptr, *move = nullptr;
    // The name a placement gives, when it says more than the label does:
    // version 1 writes it for a fresh region's block only, version 2 for
    // every block handed out ("" for most).
    const effect *fresh_name = nullptr;
    uint32_t flags = 0;
};

page_data::record_parts page_data::parts_of(const record &r, const step &s) {
    record_parts p;
    p.real = r.find(effect_kind::real);
    p.mmap_failed = r.find(effect_kind::mmap_failed);
    p.misuse = r.find(effect_kind::misuse);
    p.move = r.find(effect_kind::move);
    p.fresh_name = r.find(effect_kind::name);
    if (p.fresh_name && (p.fresh_name->text.empty() || r.call == call_kind::malloc_name))
        p.fresh_name = nullptr;
    bool searched = s.placed || r.call == call_kind::reuse;

    uint32_t flags = 0;
    const std::pair<argument_bits, record_flag> arguments[] = {
        {has_size, f_size}, {has_count, f_count}, {has_align, f_align}, {has_ptr, f_ptr},
        {has_label, f_label}, {has_how, f_how}, {has_via_realloc, f_via_realloc},
        {has_base, f_base}};
    for (auto [bit, flag] : arguments)
        if (r.has(bit))
            flags |= flag;
    if (p.real)
        flags |= f_real;
    if (searched)
        flags |= f_search;
    if (!r.errno_name.empty())
        flags |= f_errno;
    if (s.mapped)
        flags |= f_mapped;
    if (s.unmapped)
        flags |= f_unmapped;
    if (r.find(effect_kind::refused))
        flags |= f_refused;
    if (p.mmap_failed)
        flags |= f_mmap_failed;
    if (p.misuse)
        flags |= f_misuse;
    if (p.move)
        flags |= f_move;
    if (p.fresh_name)
        flags |= f_name;
    p.flags = flags;
    return p;
}

bool page_data::encode(const record &r, const step &s, const replay_state &state,
                       uint64_t ptr_header, bool ptr_known, std::string *error) {
    const record_parts parts = parts_of(r, s);
    encode_arguments(r, parts, ptr_header, ptr_known);
    // A region mapped by this record comes before the blocks created in it.
    if (s.mapped)
        add_region(s.map_base, s.map_length);
    encode_effects(s, parts);
    record_node_.push_back(node_of(r.frames));
    if (!encode_blocks(s, state, error))
        return false;
    encode_result(r, parts.flags);
    return !s.unmapped || encode_unmap(s.unmap_base, error);
}

// The call, the flags, the thread and time, and the arguments the flags name.
void page_data::encode_arguments(const record &r, const record_parts &parts, uint64_t ptr_header,
                                 bool ptr_known) {
    const uint32_t flags = parts.flags;
    records_.number(static_cast<uint64_t>(r.call));
    records_.number(flags);
    records_.difference(r.tid, last_tid_);
    records_.difference(r.ns, last_ns_);
    last_tid_ = r.tid;
    last_ns_ = r.ns;
    if (flags & f_size)
        wide(r.size);
    if (flags & f_count)
        wide(r.count);
    if (flags & f_align)
        wide(r.align);
    if (flags & f_ptr) {
        if (ptr_known) {
            records_.number(uint64_t(slot_by_header_.find(ptr_header)) + 1);
        } else {
            records_.number(0);
            records_.number(strings_.index(hex_address(r.ptr)));
        }
    }
    if (flags & f_label)
        records_.number(name_of(r.label));
    if (flags & f_how)
        records_.number(strings_.index(r.how_text));
    if (flags & f_base) {
        records_.number(strings_.index(hex_address(r.base)));
        wide(r.length);
    }
    if (flags & f_move)
        reference(parts.move->value, true, parts.move->value);
}

// What the allocator did beyond the list: the real size, the search, a
// failed mmap, a misuse, the name given.
void page_data::encode_effects(const step &s, const record_parts &parts) {
    const uint32_t flags = parts.flags;
    if (flags & f_real)
        wide(parts.real->value);
    if (flags & f_search) {
        records_.number(s.visited);
        records_.number(s.chosen_tail);
    }
    if (flags & f_mmap_failed)
        wide(parts.mmap_failed->value);
    if (flags & f_misuse)
        records_.number(strings_.index(parts.misuse->text));
    if (flags & f_name)
        records_.number(name_of(parts.fresh_name->text));
}

bool page_data::encode_blocks(const step &s, const replay_state &state, std::string *error) {
    records_.number(s.blocks.size());
    for (const touched_block &t : s.blocks) {
        block_state now;
        const bool present = state.find(t.header, &now);
        uint32_t slot;
        if (!slot_of(t, present ? &now : nullptr, &slot, error))
            return false;
        encode_change(t, slot, present ? &now : nullptr);
    }
    return true;
}

// The slot of a block the record touched: a new one for a block it
// created, which the list must hold in a region mapped before.
bool page_data::slot_of(const touched_block &t, const block_state *now, uint32_t *slot,
                        std::string *error) {
    if (t.role == block_role::created) {
        if (!now) {
            *error = "the block created at " + hex_address(t.header) + " is not in the list";
            return false;
        }
        auto region = region_by_base_.find(now->region_base);
        if (region == region_by_base_.end()) {
            *error = "the region of " + hex_address(t.header) + " was never mapped";
            return false;
        }
        *slot = add_slot(region->second, t.header - now->region_base, slot_state{});
        return true;
    }
    *slot = slot_by_header_.find(t.header);
    if (*slot == history::header_map::nil) {
        *error = "no block at " + hex_address(t.header);
        return false;
    }
    return true;
}

// A touched block's role and what of it changed; `now` is null when the
// list no longer holds it.
void page_data::encode_change(const touched_block &t, uint32_t slot, const block_state *now) {
    slot_state &was = slot_now_[slot];
    slot_state after = was;
    if (now) {
        after = {now->usage, now->id, name_of(now->name)};
    } else {
        // Released as the last block in use of a region that went back to
        // the kernel with it.
        after.usage = 0;
    }
    bool created = t.role == block_role::created;
    unsigned changes = 0;
    if (created || after.usage != was.usage)
        changes |= changed_usage;
    if (created || after.id != was.id)
        changes |= changed_id;
    if (created || after.name != was.name)
        changes |= changed_name;
    records_.number(static_cast<uint64_t>(t.role) | changes << 3);
    if (!created)
        records_.number(slot);
    if (changes & changed_usage)
        records_.number(after.usage);
    if (changes & changed_id) {
        records_.difference(after.id, last_id_);
        last_id_ = after.id;
    }
    if (changes & changed_name)
        records_.number(after.name);
    was = after;
}

// The result after the blocks, so that it can name a block just created.
void page_data::encode_result(const record &r, uint32_t flags) {
    records_.number(static_cast<uint64_t>(r.result));
    if (r.result == result_kind::pointer) {
        if (r.call == call_kind::reuse)
            reference(r.value, r.value != 0, r.value);
        else
            reference(r.value - header_bytes, r.value >= header_bytes, r.value);
    } else if (r.result == result_kind::number) {
        wide(r.value);
    }
    if (flags & f_errno)
        records_.number(strings_.index(r.errno_name));
}

// The region unmapped, whose blocks no later record can name.
bool page_data::encode_unmap(uint64_t base, std::string *error) {
    auto region = region_by_base_.find(base);
    if (region == region_by_base_.end()) {
        *error = "unmap of " + hex_address(base) + ": no such region";
        return false;
    }
    records_.number(region->second);
    for (uint32_t slot : region_slots_[region->second])
        slot_by_header_.erase(region_base_[region->second] + slot_offset_[slot]);
    region_slots_[region->second].clear();
    region_by_base_.erase(region);
    return true;
}

void page_data::name_frames(const frame_namer &name, std::string *warning) {
    std::vector<frame_name> names = name(addresses_seen_, h_.modules, warning);
    const std::string cut_words = "[stack cut at " + std::to_string(h_.head.frames) + " frames]";
    // Each address's frames, the innermost inlined call first.
    std::vector<uint32_t> first_frame(names.size()), frame_total(names.size());
    for (size_t a = 0; a < names.size(); ++a) {
        const frame_name &name = names[a];
        uint64_t address = addresses_seen_[a];
        addresses_.number(address >> 32);
        addresses_.number(address & 0xffffffffu);
        size_t count = std::max<size_t>(1, name.locations.size());
        first_frame[a] = static_cast<uint32_t>(frame_count_);
        frame_total[a] = static_cast<uint32_t>(count);
        for (size_t k = 0; k < count; ++k) {
            bool known = k < name.locations.size() && !name.locations[k].function.empty();
            std::string where = address == 0 ? cut_words : name.text(k);
            frames_.number(uint64_t(a) << 1 | (k + 1 < count ? 1 : 0));
            frames_.number(strings_.index(known ? name.locations[k].function : where));
            frames_.number(strings_.index(where));
            ++frame_count_;
        }
    }
    // An address node becomes the chain of its frames, from the function
    // whose code it is to the innermost call inlined there.
    std::vector<uint32_t> innermost(address_parent_.size());
    for (size_t n = 1; n < address_parent_.size(); ++n) {
        uint32_t parent = innermost[address_parent_[n]];
        uint32_t a = address_of_node_[n];
        for (uint32_t k = frame_total[a]; k-- > 0;) {
            uint32_t node = static_cast<uint32_t>(++node_count_);
            nodes_.number(node - parent);
            nodes_.number(first_frame[a] + k);
            parent = node;
        }
        innermost[n] = parent;
    }
    for (uint32_t node : record_node_)
        callers_.number(innermost[node]);
    for (uint32_t node : stack_address_node_)
        stack_nodes_.push_back(innermost[node]);
}

size_t page_data::add_stack(const std::vector<uint64_t> &frames) {
    stack_address_node_.push_back(node_of(frames));
    return stack_address_node_.size() - 1;
}

namespace {

void append_field(std::string &meta, const char *key, const std::string &text) {
    meta += ",\"";
    meta += key;
    meta += "\":";
    append_script_json(meta, text);
}

void append_number(std::string &meta, const char *key, uint64_t value) {
    meta += ",\"";
    meta += key;
    meta += "\":";
    meta += std::to_string(value);
}

// How the page draws a map, as map-view's own maps do.
void append_layout(std::string &meta) {
    using namespace layout;
    meta += ",\"layout\":{\"bytesPerRow\":" + std::to_string(bytes_per_row) +
            ",\"rowWidth\":" + std::to_string(row_width) +
            ",\"margin\":" + std::to_string(margin) +
            ",\"rowHeight\":" + std::to_string(row_height) +
            ",\"rowPitch\":" + std::to_string(row_pitch) +
            ",\"captionHeight\":" + std::to_string(caption_height) +
            ",\"regionGap\":" + std::to_string(region_gap) +
            ",\"charWidth\":" + std::to_string(char_width) +
            ",\"labelPadding\":" + std::to_string(label_padding) +
            ",\"headerBytes\":" + std::to_string(header_bytes) + ",\"colours\":{\"header\":\"" +
            header_colour + "\",\"used\":\"" + used_colour + "\",\"tail\":\"" +
            free_tail_colour + "\",\"free\":\"" + free_block_colour + "\"}}";
}

} // namespace

void page_data::append_history_fields(std::string &meta) const {
    append_field(meta, "name", h_.name);
    append_field(meta, "program", h_.head.program);
    append_number(meta, "pid", h_.head.pid);
    append_number(meta, "ppid", h_.head.ppid);
    append_field(meta, "start", h_.head.start);
    append_number(meta, "pageSize", h_.head.page_size);
    append_number(meta, "records", h_.records.size());
    // A stretch of a larger history: its step 0 is the list after record
    // `first`, and the history holds `total` records in all.
    append_number(meta, "first", window_.first);
    append_number(meta, "total",
                  std::max<uint64_t>(window_.total, window_.first + h_.records.size()));
    meta += std::string(",\"snapshot\":") + (h_.has_snapshot ? "true" : "false");
    append_field(meta, "nextId", std::to_string(h_.start.next_id));
    append_number(meta, "regionCount", region_count_);
    append_number(meta, "snapshotRegions", h_.start.regions.size());
    append_number(meta, "slotCount", slot_region_.size());
    append_number(meta, "snapshotSlots", snapshot_slots_);
    append_number(meta, "addressCount", addresses_seen_.size());
    append_number(meta, "frameCount", frame_count_);
    append_number(meta, "nodeCount", node_count_);
}

// The pinned memory's nodes in order, so that the page is the same from
// run to run.
void page_data::append_pinned(std::string &meta) const {
    std::vector<std::pair<uint32_t, uint64_t>> pinned(pinned_.begin(), pinned_.end());
    std::sort(pinned.begin(), pinned.end());
    meta += ",\"pinned\":{\"at\":" + std::to_string(pinned_at_) + ",\"nodes\":[";
    for (size_t i = 0; i < pinned.size(); ++i)
        meta += (i ? "," : "") + std::to_string(pinned[i].first) + "," +
                std::to_string(pinned[i].second);
    meta += "]}";
}

// Each section's start and length in *bytes, which they are gathered into.
std::vector<const std::string *> page_data::section_bytes() const {
    return {&regions_.bytes(), &slots_.bytes(),  &snapshot_.bytes(), &records_.bytes(),
            &addresses_.bytes(), &frames_.bytes(), &nodes_.bytes(),    &callers_.bytes()};
}

void page_data::append_sections(std::string &meta, std::string *bytes) const {
    std::string &all = *bytes;
    all.clear();
    const std::vector<const std::string *> sections = section_bytes();
    meta += ",\"sections\":{";
    for (size_t i = 0; i < sections.size(); ++i) {
        meta += (i ? ",\"" : "\"") + std::string(page_sections[i]) + "\":[" +
                std::to_string(all.size()) + "," + std::to_string(sections[i]->size()) + "]";
        all += *sections[i];
    }
    meta += "}";
    append_number(meta, "bytes", all.size());
    append_number(meta, "check", page_check(all));
}

void page_data::append_strings(std::string &meta) const {
    meta += ",\"strings\":[";
    for (size_t i = 0; i < strings_.texts().size(); ++i) {
        if (i)
            meta += ',';
        append_script_json(meta, strings_.texts()[i]);
    }
    meta += "]";
}

std::string page_data::meta(std::string *bytes, bool with_strings) const {
    std::string meta = "{\"version\":2";
    append_history_fields(meta);
    append_pinned(meta);
    meta += ",\"final\":{\"inUse\":" + std::to_string(final_in_use_) +
            ",\"mapped\":" + std::to_string(final_mapped_) +
            ",\"blocks\":" + std::to_string(final_blocks_) +
            ",\"regions\":" + std::to_string(final_regions_) + "}";
    append_sections(meta, bytes);
    append_layout(meta);
    meta += extra_fields_;
    if (with_strings)
        append_strings(meta);
    meta += "}";
    return meta;
}

void page_data::write(output &out) const {
    std::string all;
    const std::string description = meta(&all);
    out << "<script id=\"timeline-meta\" type=\"application/json\">" << description << "</script>\n"
        << "<script id=\"timeline-data\" type=\"text/plain\">";
    write_base64(out, all);
    out << "</script>\n";
}

std::string page_body(const page_data &data) {
    std::string sections;
    std::string out = data.meta(&sections);
    out += '\n';
    out += sections;
    return out;
}


} // namespace map_view
