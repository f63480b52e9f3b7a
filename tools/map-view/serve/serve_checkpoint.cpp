#include "serve_checkpoint.h"

#include <zstd.h>

namespace map_view::serve {

namespace {

void put(std::string *out, uint64_t value) {
    while (value >= 0x80) {
        out->push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

uint64_t zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t unzigzag(uint64_t value) {
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

struct reader {
    const std::string &bytes;
    size_t at = 0;
    bool ok = true;

    uint64_t get() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= bytes.size())
                break;
            unsigned char c = static_cast<unsigned char>(bytes[at++]);
            value |= static_cast<uint64_t>(c & 0x7f) << shift;
            if (!(c & 0x80))
                return value;
        }
        ok = false;
        return 0;
    }
};

} // namespace

std::string pack_checkpoint(const history::replay_state &state) {
    const history::snapshot s = state.to_snapshot();
    std::string out;
    out.reserve(16 + state.block_count() * 8);
    put(&out, s.next_id);
    put(&out, s.regions.size());
    uint64_t id = 0;
    for (const history::snapshot_region &r : s.regions) {
        put(&out, r.base);
        put(&out, r.length);
        put(&out, r.blocks.size());
        for (const history::snapshot_block &b : r.blocks) {
            put(&out, b.size);
            put(&out, b.usage);
            put(&out, zigzag(static_cast<int64_t>(b.id - id)));
            id = b.id;
            put(&out, b.name.size());
            out += b.name;
        }
    }
    std::string packed(ZSTD_compressBound(out.size()), '\0');
    const size_t n = ZSTD_compress(&packed[0], packed.size(), out.data(), out.size(), 1);
    packed.resize(ZSTD_isError(n) ? 0 : n);
    // Kept for long, many of them: no room to spare.
    packed.shrink_to_fit();
    return packed;
}

bool unpack_checkpoint(const std::string &packed, history::replay_state *state,
                       std::string *error) {
    const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        *error = "a checkpoint does not unpack";
        return false;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    const size_t n = ZSTD_decompress(&bytes[0], bytes.size(), packed.data(), packed.size());
    if (ZSTD_isError(n) || n != bytes.size()) {
        *error = "a checkpoint does not unpack";
        return false;
    }
    reader in{bytes};
    history::snapshot s;
    s.next_id = in.get();
    s.regions.resize(in.ok ? in.get() : 0);
    uint64_t id = 0;
    for (history::snapshot_region &r : s.regions) {
        r.base = in.get();
        r.length = in.get();
        r.blocks.resize(in.ok ? in.get() : 0);
        uint64_t at = r.base;
        for (history::snapshot_block &b : r.blocks) {
            b.at = at;
            b.size = in.get();
            b.usage = in.get();
            id += static_cast<uint64_t>(unzigzag(in.get()));
            b.id = id;
            uint64_t length = in.get();
            if (!in.ok || length > bytes.size() - in.at) {
                *error = "a checkpoint does not unpack";
                return false;
            }
            b.name.assign(bytes, in.at, length);
            in.at += length;
            at += b.size;
        }
    }
    if (!in.ok || in.at != bytes.size()) {
        *error = "a checkpoint does not unpack";
        return false;
    }
    return state->reset(s, error);
}

} // namespace map_view::serve
