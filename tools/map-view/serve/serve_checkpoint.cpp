#include "serve_checkpoint.h"

#include <algorithm>

#include <zstd.h>

#include "serve_varint.h"

namespace map_view::serve {

namespace {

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
        if (get_varint(bytes, &at, &value))
            return value;
        ok = false;
        return 0;
    }
};

} // namespace

std::string pack_list(const history::replay_state &state) {
    const history::snapshot s = state.to_snapshot();
    std::string out;
    out.reserve(16 + state.block_count() * 8);
    put_varint(&out, s.next_id);
    put_varint(&out, s.regions.size());
    uint64_t id = 0;
    for (const history::snapshot_region &r : s.regions) {
        put_varint(&out, r.base);
        put_varint(&out, r.length);
        put_varint(&out, r.blocks.size());
        for (const history::snapshot_block &b : r.blocks) {
            put_varint(&out, b.size);
            put_varint(&out, b.usage);
            put_varint(&out, zigzag(static_cast<int64_t>(b.id - id)));
            id = b.id;
            put_varint(&out, b.name.size());
            out += b.name;
        }
    }
    return out;
}

namespace {

// The largest window asked for (1 GiB, a list of some hundred million
// blocks); zstd's own limits are in its static-linking part.
constexpr int largest_window_log = 30;

// The window a frame needs to reach back over `before` into itself.
int window_log(size_t bytes) {
    int log = 10;
    while (log < largest_window_log && (size_t(1) << log) < bytes)
        ++log;
    return log;
}

} // namespace

std::string compress_list(const std::string &list, const std::string *before) {
    std::string packed(ZSTD_compressBound(list.size()), '\0');
    ZSTD_CCtx *c = ZSTD_createCCtx();
    size_t n = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    if (before) {
        // The blocks that did not change stand where they stood in
        // `before`, a list's length back: past the fastest level's window,
        // and its table of positions (a few thousand) forgets most of
        // `before`. A window over both, and a table of about a position
        // for every two bytes: at 10^7 records 58 MB of checkpoints, where
        // long-distance matching left 97 MB and took longer.
        const int reach = window_log(before->size() + list.size());
        if (!ZSTD_isError(n))
            n = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, reach);
        if (!ZSTD_isError(n))
            n = ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, std::min(std::max(reach - 1, 14), 24));
        if (!ZSTD_isError(n))
            n = ZSTD_CCtx_refPrefix(c, before->data(), before->size());
    }
    if (!ZSTD_isError(n))
        n = ZSTD_compress2(c, &packed[0], packed.size(), list.data(), list.size());
    ZSTD_freeCCtx(c);
    packed.resize(ZSTD_isError(n) ? 0 : n);
    // Kept for long, many of them: no room to spare.
    packed.shrink_to_fit();
    return packed;
}

bool expand_list(const std::string &compressed, const std::string *before, std::string *list,
                 std::string *error) {
    const unsigned long long size =
        ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        *error = "a checkpoint does not unpack";
        return false;
    }
    list->resize(static_cast<size_t>(size));
    ZSTD_DCtx *d = ZSTD_createDCtx();
    size_t n = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, largest_window_log);
    if (before && !ZSTD_isError(n))
        n = ZSTD_DCtx_refPrefix(d, before->data(), before->size());
    if (!ZSTD_isError(n))
        n = ZSTD_decompressDCtx(d, &(*list)[0], list->size(), compressed.data(), compressed.size());
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(n) || n != list->size()) {
        *error = "a checkpoint does not unpack";
        return false;
    }
    return true;
}

bool unpack_list(const std::string &bytes, history::replay_state *state, std::string *error) {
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
