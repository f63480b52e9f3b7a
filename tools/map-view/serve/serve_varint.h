// Numbers in 7-bit groups, least significant first, the high bit set on
// every byte but the last: how serve packs what it keeps (checkpoints of the
// list, who holds each block) before compressing it.
#ifndef MAP_VIEW_SERVE_VARINT_H
#define MAP_VIEW_SERVE_VARINT_H

#include <cstdint>
#include <string>

namespace map_view::serve {

inline void put_varint(std::string *out, uint64_t value) {
    while (value >= 0x80) {
        out->push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

// The number at *at, which moves past it; false when the bytes end inside
// it or it runs past 64 bits.
inline bool get_varint(const std::string &in, size_t *at, uint64_t *value) {
    *value = 0;
    for (int shift = 0; shift < 64 && *at < in.size(); shift += 7) {
        const unsigned char c = static_cast<unsigned char>(in[(*at)++]);
        *value |= static_cast<uint64_t>(c & 0x7f) << shift;
        if (!(c & 0x80))
            return true;
    }
    return false;
}

} // namespace map_view::serve

#endif
