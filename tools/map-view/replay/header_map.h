// Block headers to handles, by open addressing: one array of pairs probed
// in a line, grown to keep it at most half full, a removal closing the gap
// behind it (no tombstones), so a lookup touches a cache line or two.
#ifndef MAP_VIEW_HEADER_MAP_H
#define MAP_VIEW_HEADER_MAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace map_view::history {

class header_map {
public:
    static constexpr uint32_t nil = 0xffffffffu;

    void clear() {
        slots_.clear();
        held_ = 0;
    }
    // Room for `count` headers without growing.
    void reserve(size_t count) {
        size_t want = 16;
        while (want < count * 2)
            want *= 2;
        if (want > slots_.size())
            grow(want);
    }
    size_t size() const { return held_; }

    uint32_t find(uint64_t header) const {
        if (slots_.empty())
            return nil;
        for (size_t i = home(header);; i = (i + 1) & mask()) {
            const slot &s = slots_[i];
            if (s.handle == nil || s.header == header)
                return s.handle;
        }
    }

    // Hints that `header` is about to be looked up.
    void prefetch(uint64_t header) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[home(header)]);
    }

    // Sets the handle of `header`, adding it when it is not there.
    void set(uint64_t header, uint32_t handle) {
        if ((held_ + 1) * 2 > slots_.size())
            grow(slots_.empty() ? 16 : slots_.size() * 2);
        size_t i = home(header);
        while (slots_[i].handle != nil && slots_[i].header != header)
            i = (i + 1) & mask();
        held_ += slots_[i].handle == nil;
        slots_[i] = {header, handle};
    }

    void erase(uint64_t header) {
        if (slots_.empty())
            return;
        size_t i = home(header);
        while (slots_[i].header != header || slots_[i].handle == nil) {
            if (slots_[i].handle == nil)
                return;
            i = (i + 1) & mask();
        }
        // Pull back the entries behind the gap that may sit there: those
        // whose home is not between the gap and them.
        for (size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
            if (slots_[j].handle == nil)
                break;
            size_t want = home(slots_[j].header);
            bool stays = i <= j ? (i < want && want <= j) : (i < want || want <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {0, nil};
        held_--;
    }

private:
    struct slot {
        uint64_t header = 0;
        uint32_t handle = nil;
    };

    size_t mask() const { return slots_.size() - 1; }
    size_t home(uint64_t header) const {
        // Headers are multiples of 8 and close together: the high bits of a
        // multiplicative hash mix them well.
        return static_cast<size_t>((header * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    void grow(size_t size) {
        std::vector<slot> old;
        old.swap(slots_);
        slots_.assign(size, slot());
        shift_ = 64;
        for (size_t s = size; s > 1; s >>= 1)
            --shift_;
        held_ = 0;
        for (const slot &s : old)
            if (s.handle != nil)
                set(s.header, s.handle);
    }

    std::vector<slot> slots_;
    size_t held_ = 0;
    unsigned shift_ = 64;
};

} // namespace map_view::history

#endif
