// The timeline page's data: a history replayed and encoded in the compact
// form the page decodes (page.js), with the callers' frames named. map-view
// timeline writes it into the page; serve sends it for a stretch of a larger
// history, which starts from the list as it stood before its first record.
#ifndef MAP_VIEW_PAGE_DATA_H
#define MAP_VIEW_PAGE_DATA_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "header_map.h"
#include "history.h"
#include "output.h"
#include "replay.h"
#include "symbolise.h"
#include "text.h"

namespace map_view {

// Which records of a history the data holds: all of them (first 0), or the
// records after `first` of a history of `total`, the list after `first`
// as their snapshot.
struct page_window {
    uint64_t first = 0, total = 0;
};

// Names return addresses as symbolise does.
using frame_namer = std::function<std::vector<frame_name>(
    const std::vector<uint64_t> &addresses, const std::vector<history::module> &modules,
    std::string *warning)>;

class bytes_writer {
public:
    void number(uint64_t value) {
        while (value >= 0x80) {
            bytes_ += static_cast<char>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        bytes_ += static_cast<char>(value);
    }
    void signed_number(int64_t value) {
        number((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
    }
    void difference(uint64_t value, uint64_t from) {
        signed_number(static_cast<int64_t>(value - from));
    }
    size_t size() const { return bytes_.size(); }
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class string_table {
public:
    uint32_t index(const std::string &text) {
        auto [it, added] = indices_.emplace(text, static_cast<uint32_t>(texts_.size()));
        if (added)
            texts_.push_back(text);
        return it->second;
    }
    const std::vector<std::string> &texts() const { return texts_; }

private:
    std::unordered_map<std::string, uint32_t> indices_;
    std::vector<std::string> texts_;
};

// Keys that are addresses, or a node and an address index side by side,
// spread over the buckets: their low bits alone are far from random.
struct mixed_hash {
    size_t operator()(uint64_t x) const {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
};


// The page's data, gathered while the history replays.
class page_data {
public:
    explicit page_data(const history::history &h, page_window window = {})
        : h_(h), window_(window) {}

    // `start`, when given, is the list the history starts from, built
    // already (serve has it at hand): replayed on, and left as the records
    // leave it.
    bool build(std::string *error, history::replay_state *start = nullptr);
    // Names the caller frames the records carry, through `name` (symbolise,
    // or a cache in front of it), and writes the callers' tree over the
    // names; *warning as symbolise sets it.
    void name_frames(const frame_namer &name, std::string *warning);
    // A stack beside the records' (one that placed a block a served
    // stretch starts with), before name_frames; its innermost node after.
    size_t add_stack(const std::vector<uint64_t> &frames);
    const std::vector<uint32_t> &stack_nodes() const { return stack_nodes_; }
    // Fields the description carries beyond the history's own (",\"k\":v").
    void add_fields(std::string fields) { extra_fields_ += fields; }
    // The description (JSON) and the sections it describes, as the page
    // reads them.
    // Without the strings when serve sends them as the ones the page holds.
    std::string meta(std::string *bytes, bool with_strings = true) const;
    // Each section's bytes, in the order of page_sections, and the strings.
    std::vector<const std::string *> section_bytes() const;
    const std::vector<std::string> &strings() const { return strings_.texts(); }
    // Both, as the two <script> elements the page looks for.
    void write(output &out) const;

private:
    struct slot_state {
        uint64_t usage = 0, id = 0;
        uint32_t name = 0;
    };

    void add_snapshot();
    void add_region(uint64_t base, uint64_t length);
    uint32_t add_slot(uint32_t region, uint64_t offset, const slot_state &state);
    void wide(uint64_t value);
    void reference(uint64_t header, bool known, uint64_t shown);
    uint32_t node_of(const std::vector<uint64_t> &frames);
    uint32_t child_of(uint32_t node, uint64_t address);
    bool same_stack(uint32_t node, const std::vector<uint64_t> &frames, bool cut) const;
    uint32_t name_of(const std::string &bytes) { return strings_.index(printable_label(bytes)); }
    void follow_owner(const history::record &r);
    void charge_pinned(const history::replay_state &state);
    // A record's bytes, written in the order page.js's decodeRecord reads
    // them, one step of it per function.
    struct record_parts;
    static record_parts parts_of(const history::record &r, const history::step &s);
    bool encode(const history::record &r, const history::step &s,
                const history::replay_state &state, uint64_t ptr_header,
                bool ptr_known, std::string *error);
    void encode_arguments(const history::record &r, const record_parts &parts,
                          uint64_t ptr_header, bool ptr_known);
    void encode_effects(const history::step &s, const record_parts &parts);
    bool encode_blocks(const history::step &s, const history::replay_state &state,
                       std::string *error);
    bool slot_of(const history::touched_block &t, const history::block_state *now,
                 uint32_t *slot, std::string *error);
    void encode_change(const history::touched_block &t, uint32_t slot,
                       const history::block_state *now);
    void encode_result(const history::record &r, uint32_t flags);
    bool encode_unmap(uint64_t base, std::string *error);
    // The description's parts, appended to `meta` in its order.
    void append_history_fields(std::string &meta) const;
    void append_pinned(std::string &meta) const;
    void append_sections(std::string &meta, std::string *bytes) const;
    void append_strings(std::string &meta) const;

    const history::history &h_;
    page_window window_;
    string_table strings_;
    bytes_writer regions_, slots_, snapshot_, records_, addresses_, frames_, nodes_, callers_;
    uint64_t region_count_ = 0, snapshot_slots_ = 0, frame_count_ = 0, node_count_ = 0;

    std::vector<uint32_t> slot_region_;
    std::vector<uint64_t> slot_offset_;
    std::vector<slot_state> slot_now_;
    std::vector<std::vector<uint32_t>> region_slots_;
    history::header_map slot_by_header_;
    std::unordered_map<uint64_t, uint32_t> region_by_base_;
    std::vector<uint64_t> region_base_;
    uint32_t last_slot_region_ = 0;
    uint64_t last_id_ = 0, last_tid_ = 0, last_ns_ = 0;

    // The records' stacks as a tree of return addresses, node 0 the root;
    // name_frames turns each address into its frames.
    std::unordered_map<uint64_t, uint32_t, mixed_hash> address_index_;
    std::vector<uint64_t> addresses_seen_;
    std::unordered_map<uint64_t, uint32_t, mixed_hash> child_index_; // parent << 32 | address
    std::unordered_map<uint64_t, uint32_t> stack_cache_;            // a stack's hash -> its node
    std::vector<uint32_t> address_parent_{0}, address_of_node_{0};
    std::vector<uint32_t> record_node_;
    std::vector<uint32_t> stack_address_node_, stack_nodes_;
    std::string extra_fields_;

    // What the page checks its own replay against.
    // The memory pinned at the peak of bytes mapped, by the stacks of the
    // blocks that keep their regions mapped: each live block's node, by its
    // user pointer, and the bytes charged to each node.
    std::unordered_map<uint64_t, uint32_t> owner_;
    uint64_t pinned_at_ = 0;
    std::unordered_map<uint32_t, uint64_t> pinned_;

    uint64_t final_in_use_ = 0, final_mapped_ = 0, final_blocks_ = 0, final_regions_ = 0;
};

// The sections' names, in the order their bytes follow one another.
constexpr const char *page_sections[] = {"regions",   "slots",  "snapshot", "records",
                                         "addresses", "frames", "nodes",    "callers"};

// The check the page makes of the sections' bytes (FNV-1a).
uint32_t page_check(std::string_view bytes);

// The data as serve sends a stretch of a history: the description (JSON,
// which holds no newline), a newline, and the sections' bytes as they are.
// Bytes, not text: nothing compresses them again on the way.
std::string page_body(const page_data &data);

} // namespace map_view

#endif
