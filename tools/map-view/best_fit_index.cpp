#include "best_fit_index.h"

#include <algorithm>

namespace map_view::history {

namespace {

// The recent and dead entries are merged away at an eighth of the whole,
// or at this many for a small index.
constexpr uint64_t least_merged = 256;

} // namespace

void best_fit_index::clear() {
    sorted_.clear();
    recent_.clear();
    handles_.clear();
    held_ = dead_ = 0;
}

void best_fit_index::build(const std::vector<key> &keys, const std::vector<uint32_t> &handles) {
    clear();
    sorted_.reserve(keys.size());
    uint32_t most = 0;
    for (uint32_t h : handles)
        most = std::max(most, h + 1);
    handles_.assign(most, handle_entry());
    for (size_t i = 0; i < keys.size(); ++i) {
        const key &k = keys[i];
        sorted_.push_back({k.tail, k.order, k.address, handles[i]});
        handles_[handles[i]] = {k, static_cast<uint32_t>(i)};
    }
    held_ = keys.size();
}

void best_fit_index::insert(const key &k, uint32_t handle) {
    if (handle >= handles_.size())
        handles_.resize(std::max<size_t>(handle + 1, handles_.size() * 2));
    recent_.insert(k, handle);
    handles_[handle] = {k, recent};
    held_++;
    if (recent_.size() + dead_ > std::max(least_merged, held_ / 8))
        merge();
}

void best_fit_index::erase(uint32_t handle) {
    uint32_t at = handles_[handle].place;
    if (at == recent) {
        recent_.erase(handles_[handle].k);
    } else {
        sorted_[at].handle = nil;
        dead_++;
    }
    handles_[handle].place = absent;
    held_--;
}

// The live entries of the array and the recent ones, in key order, make the
// new array. Each entry's handle is told its new place: handles are in no
// order, so theirs are fetched a little ahead.
void best_fit_index::merge() {
    constexpr size_t ahead = 16;
    std::vector<entry> merged;
    merged.reserve(held_);
    std::vector<uint32_t> fresh = recent_.handles();
    size_t r = 0;
    auto put = [&](const entry &e) {
        handles_[e.handle].place = static_cast<uint32_t>(merged.size());
        merged.push_back(e);
    };
    auto put_fresh = [&] {
        const key &k = handles_[fresh[r]].k;
        put({k.tail, k.order, k.address, fresh[r]});
        ++r;
    };
    for (size_t i = 0; i < sorted_.size(); ++i) {
        if (i + ahead < sorted_.size() && sorted_[i + ahead].handle != nil)
            __builtin_prefetch(&handles_[sorted_[i + ahead].handle], 1);
        const entry &e = sorted_[i];
        if (e.handle == nil)
            continue;
        key at{e.tail, e.order, e.address};
        while (r < fresh.size() && handles_[fresh[r]].k < at)
            put_fresh();
        put(e);
    }
    while (r < fresh.size())
        put_fresh();
    sorted_.swap(merged);
    recent_.clear();
    dead_ = 0;
}

uint32_t best_fit_index::first_above(uint64_t above) const {
    auto at = std::partition_point(sorted_.begin(), sorted_.end(),
                                   [&](const entry &e) { return e.tail <= above; });
    while (at != sorted_.end() && at->handle == nil)
        ++at;
    uint32_t from_recent = recent_.first_above(above);
    if (at == sorted_.end())
        return from_recent;
    if (from_recent == nil)
        return at->handle;
    const key &k = handles_[from_recent].k;
    return k < key{at->tail, at->order, at->address} ? from_recent : at->handle;
}

} // namespace map_view::history
