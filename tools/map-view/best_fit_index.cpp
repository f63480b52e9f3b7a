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
    place_.clear();
    keys_.clear();
    held_ = dead_ = 0;
}

void best_fit_index::build(const std::vector<key> &keys, const std::vector<uint32_t> &handles) {
    clear();
    sorted_.reserve(keys.size());
    uint32_t most = 0;
    for (uint32_t h : handles)
        most = std::max(most, h + 1);
    place_.assign(most, absent);
    keys_.resize(most);
    for (size_t i = 0; i < keys.size(); ++i) {
        const key &k = keys[i];
        sorted_.push_back({k.tail, k.order, k.address, handles[i]});
        place_[handles[i]] = static_cast<uint32_t>(i);
        keys_[handles[i]] = k;
    }
    held_ = keys.size();
}

void best_fit_index::insert(const key &k, uint32_t handle) {
    if (handle >= place_.size()) {
        place_.resize(std::max<size_t>(handle + 1, place_.size() * 2), absent);
        keys_.resize(place_.size());
    }
    recent_.insert(k, handle);
    place_[handle] = recent;
    keys_[handle] = k;
    held_++;
    if (recent_.size() + dead_ > std::max(least_merged, held_ / 8))
        merge();
}

void best_fit_index::erase(uint32_t handle) {
    uint32_t at = place_[handle];
    if (at == recent) {
        recent_.erase(keys_[handle]);
    } else {
        sorted_[at].handle = nil;
        dead_++;
    }
    place_[handle] = absent;
    held_--;
}

// The live entries of the array and the recent ones, in key order, make the
// new array.
void best_fit_index::merge() {
    std::vector<entry> merged;
    merged.reserve(held_);
    std::vector<uint32_t> fresh = recent_.handles();
    size_t r = 0;
    auto put = [&](const entry &e) {
        place_[e.handle] = static_cast<uint32_t>(merged.size());
        merged.push_back(e);
    };
    for (const entry &e : sorted_) {
        if (e.handle == nil)
            continue;
        key at{e.tail, e.order, e.address};
        for (; r < fresh.size() && keys_[fresh[r]] < at; ++r) {
            const key &k = keys_[fresh[r]];
            put({k.tail, k.order, k.address, fresh[r]});
        }
        put(e);
    }
    for (; r < fresh.size(); ++r) {
        const key &k = keys_[fresh[r]];
        put({k.tail, k.order, k.address, fresh[r]});
    }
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
    const key &k = keys_[from_recent];
    return k < key{at->tail, at->order, at->address} ? from_recent : at->handle;
}

} // namespace map_view::history
