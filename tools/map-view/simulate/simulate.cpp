/*
 * Runs a recorded allocator history again against a simulated block list under a chosen strategy,
 * and measures what that list would have mapped and used. A pass through history_facts::add
 * gathers what setting_for needs; simulate then reads the records through a history_reader. For
 * each record, serve picks a handler that fills a fresh record with simulated effects, and emit
 * applies it to the list, writes it when there is a writer and updates the peaks. Recorded
 * pointers are translated through blocks_, which has to follow each allocation, move and release.
 * A false return carries a message and ends the run.
 */
#include "simulate.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include "replay.h"
#include "simulate_writer.h"
#include "text.h"

namespace map_view::history {

bool strategy_named(const std::string &name, simulated_strategy *out) {
    static const strategy all[] = {strategy::first_fit, strategy::best_fit, strategy::worst_fit,
                                   strategy::none};
    *out = simulated_strategy();
    // The name is kept even when nothing matches, so after a false return *out holds that name
    // beside default settings.
    out->name = name;
    if (name == "recorded") {
        out->recorded = true;
        return true;
    }
    for (strategy how : all)
        if (name == strategy_name(how)) {
            out->how = how;
            return true;
        }
    return false;
}

void history_facts::add(const record &r) {
    ++records;
    note_strategy(r, &strategies);
    // The traced build names every fresh region's block alike; version 2
    // names every block handed out, a fresh region's when it goes out as
    // mapped, with no label and no aligned block cut out of it.
    bool fresh = head.version < 2 || (r.find(effect_kind::map) && !r.find(effect_kind::lead) &&
                                      r.call != call_kind::malloc_name);
    // top ends up past the highest region the records mapped, whatever their order. Only the first
    // fresh name is kept, and named is what marks it as found, so an empty name counts too.
    for (const effect &e : r.effects) {
        if (e.kind == effect_kind::map)
            top = std::max(top, e.value + e.length);
        if (e.kind == effect_kind::name && !named && fresh) {
            region_name = e.text;
            named = true;
        }
    }
}

simulation_setting setting_for(const history_facts &facts, const snapshot &start,
                               size_t chart_points) {
    simulation_setting s;
    s.records = facts.records;
    // Held between 1 and the number of records: 400 points asked of 100 records become 100, and an
    // empty history still has one point to write to.
    s.chart_points = static_cast<size_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(chart_points, facts.records)));
    s.region_name = facts.region_name;
    // Snapshot regions count as well, since no record's map effect mentions them.
    uint64_t top = facts.top;
    for (const snapshot_region &r : start.regions)
        top = std::max(top, r.base + r.length);
    // A gigabyte clear of the highest address, on a gigabyte boundary.
    const uint64_t gigabyte = uint64_t(1) << 30;
    // Two is added because the division rounds down: a top of 5.5 GB gives 7 GB, where adding one
    // would give 6 GB and leave only half a gigabyte clear.
    s.fresh_area = (top / gigabyte + 2) * gigabyte;
    return s;
}

namespace {

std::string hex(uint64_t value) { return hex_address(value); }

// The state of one run. Handlers take the recorded record r and the simulated record s under
// construction; they return false only after fail has set error_. The header, strategy and setting
// are held by reference and must outlive the run.
class simulation {
public:
    simulation(history_reader &reader, const history &h, const simulated_strategy &how,
               const simulation_setting &setting, history_writer *out,
               simulation_outcome *outcome)
        : reader_(reader), h_(h), how_(how), setting_(setting), out_(out), o_(outcome),
          list_(h.head.page_size), fresh_(setting.fresh_area) {}

    bool run(std::string *error);

private:
    bool serve(const record &r);
    bool allocation(record &s, const record &r, const placement_request &req);
    bool place(record &s, const record &r, const placement_request &req, uint64_t *handed);
    bool reallocation(record &s, const record &r);
    bool release_of(const record &r);
    bool usable_size(record &s, const record &r);
    void reuse(record &s, const record &r);
    bool misuse(record &s, const record &r);
    void release(record &s, uint64_t header);
    bool emit(record &s);

    // The simulated block the recorded user pointer names, or false.
    bool named(uint64_t ptr, uint64_t *header) const {
        // The comparison keeps a pointer smaller than a header from wrapping round to a huge
        // address in the subtraction.
        auto it = ptr >= header_bytes ? blocks_.find(ptr - header_bytes) : blocks_.end();
        if (it == blocks_.end())
            return false;
        *header = it->second;
        return true;
    }
    // The record served, with no effects and no result yet.
    record served(const record &r) const;
    strategy how_of(const record &r) const { return how_.recorded ? r.how : how_.how; }
    uint64_t region_base(const record &r, uint64_t length);
    void count(uint64_t record_number, uint64_t ns);
    bool fail(const std::string &why) {
        error_ = h_.name + ": record " + std::to_string(current_->seq) + " (line " +
                 std::to_string(current_->line) + "): " + why;
        return false;
    }

    history_reader &reader_;
    const record *current_ = nullptr; // the record being served
    const history &h_; // the header and snapshot; its records are the reader's
    const simulated_strategy &how_;
    const simulation_setting &setting_;
    history_writer *out_;
    simulation_outcome *o_;
    // The simulated list, changed only through emit once the snapshot is loaded.
    replay_state list_;
    // Recorded header of a block in use -> the simulated block standing for it.
    std::unordered_map<uint64_t, uint64_t> blocks_;
    // The simulated regions, base -> length.
    std::map<uint64_t, uint64_t> regions_;
    // Thread -> the simulated block its realloc moved out of, released when
    // the recorded release comes.
    std::unordered_map<uint64_t, uint64_t> moving_;
    // Thread -> recorded releases after a move that the simulation did not
    // make (it resized in place), to be left out.
    std::unordered_map<uint64_t, uint64_t> not_moved_;
    // Next unused address of the fresh area; it only moves up, so no address there is given out
    // twice.
    uint64_t fresh_;
    size_t index_ = 0; // the history's record being served
    std::string error_;
};

// The sequence number is left out too: emit assigns it. The pointer is still the recorded one, and
// handlers replace it with the simulated block's before emitting.
record simulation::served(const record &r) const {
    record s;
    s.ns = r.ns;
    s.tid = r.tid;
    s.call = r.call;
    s.line = r.line;
    s.arguments = r.arguments;
    s.size = r.size;
    s.count = r.count;
    s.align = r.align;
    s.ptr = r.ptr;
    s.label = r.label;
    s.via_realloc = r.via_realloc;
    s.frames = r.frames;
    s.stack = r.stack;
    if (r.has(has_how)) {
        s.how = how_of(r);
        // What was asked for belongs to the recorded strategy, so the mark is cleared and set
        // again only for a version 2 record simulated with none. The recorded text is kept when
        // the program itself ran with none; otherwise the simulated strategy's name stands there.
        s.how_text = strategy_name(s.how);
        // Version 2 says what was asked for when no strategy was read.
        s.arguments &= ~has_asked;
        if (h_.head.version >= 2 && s.how == strategy::none) {
            s.arguments |= has_asked;
            s.asked = r.how == strategy::none ? r.asked : s.how_text;
        }
    }
    return s;
}

bool simulation::run(std::string *error) {
    auto started = std::chrono::steady_clock::now();
    std::string why;
    if (!list_.reset(h_.start, &why)) {
        *error = h_.name + ": snapshot: " + why;
        return false;
    }
    // Both runs start from the same list, so each snapshot block in use stands for itself. Blocks
    // with no usage are left out of blocks_, as the program holds no pointer to them.
    for (const snapshot_region &r : h_.start.regions) {
        regions_[r.base] = r.length;
        for (const snapshot_block &b : r.blocks)
            if (b.usage)
                blocks_[b.at] = b.at;
    }
    o_->strategy = how_;
    o_->mapped_chart.assign(setting_.chart_points, 0);
    o_->in_use_chart.assign(setting_.chart_points, 0);
    // Record 0 stands for the starting state and sets the first peaks, even when they are zero.
    count(0, 0);
    if (out_)
        out_->start(h_, &reader_.stacks());
    size_t written = 0; // module lines
    const uint64_t n = std::max<uint64_t>(1, setting_.records);
    auto write_modules = [&] {
        // A module line goes out before the first record whose index has reached its
        // before_record. The loop stops at the first one still to come, so it relies on the
        // modules being in that order.
        const std::vector<module> &modules = reader_.modules();
        for (; written < modules.size() && modules[written].before_record <= index_; ++written)
            if (out_)
                out_->module_line(modules[written]);
    };
    // A null record means either the end or a read error; the reader's error text, looked at after
    // the loop, tells which.
    for (index_ = 0; (current_ = reader_.next()); ++index_) {
        write_modules();
        if (!serve(*current_)) {
            *error = error_;
            return false;
        }
        // Spreads the records evenly over the points: with 1000 records and 400 points, index 999
        // falls on point 399. The cap keeps the index in range should more records arrive than
        // were counted beforehand.
        size_t point = static_cast<size_t>(
            std::min<uint64_t>(index_ * setting_.chart_points / n, setting_.chart_points - 1));
        // Several records may share a point, which keeps the highest value among them.
        o_->mapped_chart[point] = std::max(o_->mapped_chart[point], list_.mapped());
        o_->in_use_chart[point] = std::max(o_->in_use_chart[point], list_.in_use());
    }
    if (!reader_.error().empty()) {
        *error = reader_.error();
        return false;
    }
    // Lets through the module lines that follow the last record, whatever their before_record.
    index_ = SIZE_MAX;
    write_modules();
    o_->mapped_at_end = list_.mapped();
    o_->in_use_at_end = list_.in_use();
    o_->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return true;
}

// The strict comparison keeps the earliest record that reached a peak. Numbers are those of the
// recorded history, which may differ from the simulated sequence. As emit calls this for each
// simulated record, a move is measured while the old and the new block are both in use.
void simulation::count(uint64_t record_number, uint64_t ns) {
    if (list_.mapped() > o_->peak_mapped || record_number == 0) {
        o_->peak_mapped = list_.mapped();
        o_->peak_mapped_record = record_number;
        o_->peak_mapped_ns = ns;
    }
    if (list_.in_use() > o_->peak_in_use || record_number == 0) {
        o_->peak_in_use = list_.in_use();
        o_->peak_in_use_record = record_number;
        o_->peak_in_use_ns = ns;
    }
}

// Applies the simulated record to the list, which holds it to the list as
// replay does, and writes it.
bool simulation::emit(record &s) {
    // Numbered from what the list has applied, because the simulation may leave a recorded release
    // out or add one of its own; the output still counts without gaps.
    s.seq = list_.applied() + 1;
    std::string why;
    if (!list_.apply(s, nullptr, &why))
        return fail("the simulated record contradicts the simulated list (" + why +
                    "): " + format_record(s));
    // regions_ is changed only after the list accepted the record, so region_base sees the same
    // regions as the list.
    for (const effect &e : s.effects)
        if (e.kind == effect_kind::map) {
            regions_[e.value] = e.length;
            o_->regions_mapped++;
        } else if (e.kind == effect_kind::unmap) {
            regions_.erase(e.value);
            o_->regions_unmapped++;
        }
    o_->records_written++;
    if (out_)
        out_->record_line(s);
    count(index_ + 1, s.ns);
    return true;
}

// Where a region of `length` bytes goes: where the record mapped one of that
// length, if nothing simulated lies there now, else the fresh area.
uint64_t simulation::region_base(const record &r, uint64_t length) {
    // Keeping the recorded address where possible keeps the simulated history close to the
    // recorded one. A different length goes to the fresh area instead.
    const effect *recorded = r.find(effect_kind::map);
    if (recorded && recorded->length == length) {
        uint64_t base = recorded->value;
        auto after = regions_.lower_bound(base);
        // Two neighbours decide: the first region at or above base must start past the new end,
        // and the one below must end by base. For 0x1000 bytes at 0x5000, a region at 0x4000 of
        // length 0x2000 reaches 0x6000 and rules the place out.
        bool clear = after == regions_.end() || after->first >= base + length;
        if (clear && after != regions_.begin()) {
            auto before = std::prev(after);
            clear = before->first + before->second <= base;
        }
        if (clear)
            return base;
    }
    uint64_t base = fresh_;
    fresh_ += length;
    return base;
}

// Searches the list, or maps a region when nothing fits, and appends the effects to s without
// applying them; the caller must emit s. *handed is the new block's header, not the user pointer,
// and stays 0 when the mapping is refused. The return value is true either way.
bool simulation::place(record &s, const record &r, const placement_request &req,
                       uint64_t *handed) {
    *handed = 0;
    s.effects.push_back({effect_kind::real, req.real, 0, {}});
    choice c = list_.choose(s.how, req.real);
    o_->searches++;
    o_->visited += c.visited;
    o_->most_visited = std::max(o_->most_visited, c.visited);
    uint64_t placed;
    std::string name; // the handed-out block's name, as version 2 writes it
    if (c.found) {
        block_state b;
        list_.find(c.header, &b);
        // A chosen block still in use gives up the room behind its used part: header 0x1000 with
        // usage 0x40 puts the new block at 0x1040. A free block is taken at its own header and
        // keeps its name for now.
        s.effects.push_back({b.in_use() ? effect_kind::split : effect_kind::take, c.header, 0, {}});
        placed = b.in_use() ? b.header + b.usage : b.header;
        if (!b.in_use())
            name = b.name;
    } else {
        uint64_t page = list_.page_size();
        // Rounded up to whole pages: with 4096-byte pages, 5000 bytes need 8192 and exactly 4096
        // stay 4096.
        uint64_t length = (req.real + page - 1) / page * page;
        s.has_searched = true;
        // The last simulated record applied, in the simulated numbering, since the search saw the
        // list as that record left it.
        s.searched = list_.applied();
        // The kernel refuses what it refused when the program ran.
        const effect *refused = r.find(effect_kind::mmap_failed);
        // Only a mapping of the same length is refused again; one of another length is taken to
        // succeed.
        if (refused && refused->value == length) {
            s.effects.push_back({effect_kind::mmap_failed, length, 0, {}});
            s.result = result_kind::null;
            s.errno_name = "ENOMEM";
            o_->refused++;
            return true;
        }
        placed = region_base(r, length);
        s.effects.push_back({effect_kind::map, placed, length, {}});
        if (h_.head.version < 2 && !setting_.region_name.empty())
            s.effects.push_back({effect_kind::name, 0, 0, setting_.region_name});
        name = setting_.region_name;
    }
    uint64_t given = placed, id = list_.next_id();
    // It is the user pointer that must be aligned, not the header, so header_bytes is added before
    // the test.
    if (req.alignment && (placed + header_bytes) % req.alignment != 0) {
        uint64_t a = req.alignment;
        // One header is room for the block left in front, the other is the aligned block's own. If
        // header_bytes were 32, placed 0x1000 with alignment 0x100 would round 0x1040 up to 0x1100
        // and give header 0x10e0. The mask needs the alignment to be a power of two.
        given = ((placed + 2 * header_bytes + a - 1) & ~(a - 1)) - header_bytes;
        s.effects.push_back({effect_kind::lead, given, 0, {}});
        // Cutting the aligned block out moves the id on by one, and the name found at the placed
        // address does not pass to it.
        ++id;
        name.clear();
    }
    if (r.call == call_kind::malloc_name)
        name = r.label.substr(0, std::min(r.label.find('\0'), size_t(31)));
    // Written even when the name is empty, and after any lead effect, so that it applies to the
    // block handed out.
    if (h_.head.version >= 2)
        s.effects.push_back({effect_kind::name, 0, 0, name});
    s.effects.push_back({effect_kind::id, id, 0, {}});
    s.effects.push_back({effect_kind::usage, req.usage, 0, {}});
    s.result = result_kind::pointer;
    s.value = given + header_bytes;
    *handed = given;
    return true;
}

// An allocation of the malloc family (realloc of null included): refused,
// or placed, and the recorded block it handed out stands for the placed one.
bool simulation::allocation(record &s, const record &r, const placement_request &req) {
    // Nothing is placed here and blocks_ is untouched, so a realloc refused this way leaves its
    // old block in use.
    if (req.invalid || req.refused) {
        if (req.refused)
            s.effects.push_back({effect_kind::refused, 0, 0, {}});
        s.result = result_kind::null;
        s.errno_name = req.invalid ? "EINVAL" : "ENOMEM";
        o_->refused++;
        return emit(s);
    }
    uint64_t handed;
    place(s, r, req, &handed);
    // A block the program never got (its call failed there) is never
    // released: it stays in use to the end.
    if (handed && r.result == result_kind::pointer && r.value >= header_bytes)
        blocks_[r.value - header_bytes] = handed;
    return emit(s);
}

// Adds the effects of freeing a simulated block to s. The caller removes the block from blocks_
// and emits s.
void simulation::release(record &s, uint64_t header) {
    s.effects.push_back({effect_kind::free, header, 0, {}});
    region_state region;
    list_.region_of(header, &region);
    // The count is taken before the free is applied, so 1 means that this block is the last in its
    // region and the region goes with it.
    if (region.in_use == 1)
        s.effects.push_back({effect_kind::unmap, region.base, region.length, {}});
}

// A pointer the recorded run found to be no block in use aborts the
// simulated run as it did the recorded one, with the reason the simulated
// list gives.
bool simulation::misuse(record &s, const record &r) {
    block_state b;
    bool known = r.ptr >= header_bytes && list_.find(r.ptr - header_bytes, &b);
    // The recorded abort cannot be reproduced when the same address happens to be a live simulated
    // block, so the run stops with an error.
    if (known && b.in_use())
        return fail("the pointer " + hex(r.ptr) + ", no block in use when the program ran, is "
                    "one in the simulated list");
    s.effects.push_back({effect_kind::misuse, 0, 0,
                         known ? "block is already free" : "not a block of this allocator"});
    s.result = result_kind::abort;
    return emit(s);
}

// Serves a realloc when the simulated and the recorded run may disagree on whether the block
// moves. The four combinations differ in which recorded header stands for the block afterwards,
// and in who supplies the release of the old one.
bool simulation::reallocation(record &s, const record &r) {
    placement_request req = request_of(r, list_.page_size());
    uint64_t product;
    // Tested first, so that the plain multiplication further down cannot wrap.
    if (r.call == call_kind::reallocarray && __builtin_mul_overflow(r.count, r.size, &product))
        return allocation(s, r, req);
    if (r.ptr == 0)
        return allocation(s, r, req);
    if (r.find(effect_kind::misuse))
        return misuse(s, r);
    uint64_t old;
    if (!named(r.ptr, &old))
        return fail(std::string(r.name()) + " of " + hex(r.ptr) +
                    ", which names no block in use (no record handed it out, or one released it)");
    s.ptr = old + header_bytes;
    uint64_t recorded_old = r.ptr - header_bytes;
    uint64_t bytes = r.call == call_kind::realloc ? r.size : r.count * r.size;
    // A size of zero frees the block and returns null.
    if (bytes == 0) {
        release(s, old);
        s.result = result_kind::null;
        blocks_.erase(recorded_old);
        return emit(s);
    }
    if (req.refused)
        return allocation(s, r, req);
    bool recorded_moved = r.find(effect_kind::move) && r.result == result_kind::pointer;
    // The recorded block the program holds after the call.
    uint64_t recorded_new = r.result == result_kind::pointer && r.value >= header_bytes
                                ? r.value - header_bytes
                                : recorded_old;
    block_state b;
    list_.find(old, &b);
    // The block has room enough, so it stays where it is.
    if (req.real <= b.size) {
        s.effects.push_back({effect_kind::resize, old, 0, {}});
        s.effects.push_back({effect_kind::usage, req.real, 0, {}});
        s.result = result_kind::pointer;
        s.value = s.ptr;
        // The program now holds a new address for a block that stayed put, so the recorded name
        // changes but the block does not. The history's coming release of the old address has
        // nothing to free, and is counted here for release_of to skip.
        if (recorded_moved) {
            blocks_.erase(recorded_old);
            not_moved_[r.tid]++;
        }
        blocks_[recorded_new] = old;
        return emit(s);
    }
    s.effects.push_back({effect_kind::move, old, 0, {}});
    uint64_t handed;
    place(s, r, req, &handed);
    // No memory was handed out, so the old block stays in use under its recorded name.
    if (!handed)
        return emit(s);
    if (recorded_moved) {
        // The old block is released where the history releases it.
        blocks_[recorded_new] = handed;
        // One move is remembered per thread, so its release has to come before the same thread
        // moves another block.
        moving_[r.tid] = old;
        return emit(s);
    }
    blocks_[recorded_new] = handed;
    // The move must be applied before the release is built: release looks at how many blocks the
    // region holds, and the new block may lie in the same one.
    if (!emit(s))
        return false;
    // The recorded run did not move, so its history has no release for the old block; one is made
    // here from the realloc's thread, time and frames. Only the pointer and the realloc mark are
    // left as arguments.
    record freed = served(r);
    freed.call = call_kind::free;
    freed.arguments = has_ptr | has_via_realloc;
    freed.ptr = old + header_bytes;
    freed.via_realloc = true;
    freed.label.clear();
    release(freed, old);
    freed.result = result_kind::ok;
    return emit(freed);
}

// A release made by realloc is paired by thread with what reallocation did: it frees the block
// moved out of, or is dropped when the simulated block stayed in place. Any other release goes
// through blocks_.
bool simulation::release_of(const record &r) {
    record s = served(r);
    s.result = result_kind::ok;
    if (r.ptr == 0)
        return emit(s);
    if (r.via_realloc) {
        auto moved = moving_.find(r.tid);
        if (moved != moving_.end()) {
            uint64_t old = moved->second;
            moving_.erase(moved);
            auto it = r.ptr >= header_bytes ? blocks_.find(r.ptr - header_bytes) : blocks_.end();
            // The recorded name is dropped only while it still stands for the block being freed.
            if (it != blocks_.end() && it->second == old)
                blocks_.erase(it);
            s.ptr = old + header_bytes;
            release(s, old);
            return emit(s);
        }
        auto kept = not_moved_.find(r.tid);
        if (kept != not_moved_.end()) {
            // Several resizes in place may be waiting on one thread; each accounts for one skipped
            // release.
            if (--kept->second == 0)
                not_moved_.erase(kept);
            return true;
        }
        if (!r.find(effect_kind::misuse))
            return fail("free via=realloc of " + hex(r.ptr) +
                        ", but no realloc of thread " + std::to_string(r.tid) +
                        " moved out of a block before it");
    }
    if (r.find(effect_kind::misuse))
        return misuse(s, r);
    uint64_t header;
    if (!named(r.ptr, &header))
        return fail("free of " + hex(r.ptr) +
                    ", which names no block in use (no record handed it out, or one released it)");
    // Dropped at once, as a later allocation may be recorded at the same address and must find its
    // own block there.
    blocks_.erase(r.ptr - header_bytes);
    s.ptr = header + header_bytes;
    release(s, header);
    return emit(s);
}

bool simulation::usable_size(record &s, const record &r) {
    s.result = result_kind::number;
    s.value = 0;
    if (r.ptr == 0)
        return emit(s);
    if (r.find(effect_kind::misuse))
        return misuse(s, r);
    uint64_t header;
    if (!named(r.ptr, &header))
        return fail("malloc_usable_size of " + hex(r.ptr) +
                    ", which names no block in use (no record handed it out, or one released it)");
    block_state b;
    list_.find(header, &b);
    s.ptr = header + header_bytes;
    // Usage includes the header, which the program cannot use.
    s.value = b.usage - header_bytes;
    return emit(s);
}

// Only asks where a request would go: the search is counted like any other, but no block is taken
// and no region mapped. The answer is the header found, or 0 when there is none or the request is
// refused.
void simulation::reuse(record &s, const record &r) {
    placement_request req = request_of(r, list_.page_size());
    s.result = result_kind::pointer;
    s.value = 0;
    if (req.refused)
        return;
    choice c = list_.choose(s.how, req.real);
    o_->searches++;
    o_->visited += c.visited;
    o_->most_visited = std::max(o_->most_visited, c.visited);
    s.value = c.found ? c.header : 0;
}

bool simulation::serve(const record &r) {
    record s = served(r);
    switch (r.call) {
    case call_kind::realloc:
    case call_kind::reallocarray:
        return reallocation(s, r);
    case call_kind::free:
        return release_of(r);
    case call_kind::malloc_usable_size:
        return usable_size(s, r);
    case call_kind::reuse:
        reuse(s, r);
        return emit(s);
    case call_kind::print_memory:
    case call_kind::exit:
        // No effects, but the record is still emitted to keep its place in the simulated history.
        s.result = result_kind::ok;
        return emit(s);
    case call_kind::munmap:
        // The kernel's refusal to unmap a recorded region says nothing about
        // a simulated one, whose list has already let the region go.
        return true;
    // Any call without a case of its own is served as an allocation, so a new kind of call that is
    // not one needs a case above.
    default:
        return allocation(s, r, request_of(r, list_.page_size()));
    }
}

} // namespace

// Reads on from where the reader stands, so the facts behind the setting must come from an earlier
// pass. out may be null, to measure without writing. *outcome is cleared first, and after a false
// return holds only what was counted up to the failure.
bool simulate(history_reader &reader, const simulated_strategy &how,
              const simulation_setting &setting, history_writer *out,
              simulation_outcome *outcome, std::string *error) {
    *outcome = simulation_outcome();
    history h;
    h.name = reader.name();
    h.head = reader.head();
    h.has_snapshot = reader.has_snapshot();
    h.start = reader.start();
    simulation run(reader, h, how, setting, out, outcome);
    return run.run(error);
}

} // namespace map_view::history
