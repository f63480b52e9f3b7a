#include "best_fit_index.h"

#include <algorithm>

namespace map_view::history {

namespace {

// An entry scanned in the recent run (its tail, side by side with the
// others') costs about an eighth of an entry merged (a copy, and a write to
// its handle's place somewhere else).
constexpr uint64_t scans_per_merged = 8;

} // namespace

void best_fit_index::clear() {
    sorted_.clear();
    recent_.clear();
    recent_tails_.clear();
    spare_.clear();
    handles_.clear();
    held_ = dead_ = scanned_ = 0;
}

void best_fit_index::build(const std::vector<key> &keys, const std::vector<uint32_t> &handles) {
    clear();
    sorted_.reserve(keys.size());
    uint32_t most = 0;
    for (uint32_t h : handles)
        most = std::max(most, h + 1);
    handles_.assign(most, handle_entry());
    for (size_t i = 0; i < keys.size(); ++i) {
        sorted_.push_back({keys[i], handles[i]});
        handles_[handles[i]] = {keys[i], static_cast<uint32_t>(i)};
    }
    held_ = keys.size();
}

void best_fit_index::insert(const key &k, uint32_t handle) {
    if (handle >= handles_.size())
        handles_.resize(std::max<size_t>(handle + 1, handles_.size() * 2));
    handles_[handle] = {k, in_recent | static_cast<uint32_t>(recent_.size())};
    recent_.push_back({k, handle});
    recent_tails_.push_back(k.tail);
    held_++;
    if (2 * (recent_.size() + dead_) > held_ + 64)
        merge();
}

void best_fit_index::erase(uint32_t handle) {
    uint32_t place = handles_[handle].place;
    if (place & in_recent) {
        // The last recent entry fills the gap.
        uint32_t slot = place & ~in_recent;
        recent_[slot] = recent_.back();
        recent_tails_[slot] = recent_tails_.back();
        handles_[recent_[slot].handle].place = in_recent | slot;
        recent_.pop_back();
        recent_tails_.pop_back();
    } else {
        sorted_[place].handle = nil;
        dead_++;
    }
    handles_[handle].place = absent;
    held_--;
}

// The live entries of the array and the recent ones, sorted, make the new
// array. Each entry's handle is told its new place: handles are in no
// order, so theirs are fetched a little ahead.
void best_fit_index::merge() {
    constexpr size_t ahead = 16;
    std::sort(recent_.begin(), recent_.end(),
              [](const entry &a, const entry &b) { return a.k < b.k; });
    std::vector<entry> &merged = spare_;
    merged.clear();
    merged.reserve(held_);
    auto put = [&](const entry &e) {
        handles_[e.handle].place = static_cast<uint32_t>(merged.size());
        merged.push_back(e);
    };
    size_t r = 0;
    for (size_t i = 0; i < sorted_.size(); ++i) {
        if (i + ahead < sorted_.size() && sorted_[i + ahead].handle != nil)
            __builtin_prefetch(&handles_[sorted_[i + ahead].handle], 1);
        const entry &e = sorted_[i];
        if (e.handle == nil)
            continue;
        while (r < recent_.size() && recent_[r].k < e.k)
            put(recent_[r++]);
        put(e);
    }
    while (r < recent_.size())
        put(recent_[r++]);
    sorted_.swap(merged);
    // The old array's room is kept, its entries not (a copy of the index
    // copies none of them).
    spare_.clear();
    recent_.clear();
    recent_tails_.clear();
    dead_ = scanned_ = 0;
}

uint32_t best_fit_index::first_above(uint64_t above) {
    if (scanned_ > scans_per_merged * held_)
        merge();
    auto at = std::partition_point(sorted_.begin(), sorted_.end(),
                                   [&](const entry &e) { return e.k.tail <= above; });
    auto from = at;
    while (at != sorted_.end() && at->handle == nil)
        ++at;
    const entry *best = at != sorted_.end() ? &*at : nullptr;
    // The smallest recent tail above, without a branch to guess per entry
    // (no free tail is UINT64_MAX: a region is whole pages); then, if it
    // can win, the first in list order of that tail.
    uint64_t least = UINT64_MAX;
    for (uint64_t tail : recent_tails_)
        least = std::min(least, tail > above ? tail : UINT64_MAX);
    if (least != UINT64_MAX && (!best || least <= best->k.tail))
        for (size_t i = 0; i < recent_tails_.size(); ++i)
            if (recent_tails_[i] == least && (!best || recent_[i].k < best->k))
                best = &recent_[i];
    scanned_ += recent_.size() + static_cast<uint64_t>(at - from);
    return best ? best->handle : nil;
}

} // namespace map_view::history
