// What the compact form's writer and reader must agree on, value by value:
// the varints, the address deltas, and the values a line lets a reader work
// out. Both sides include this, so that a prediction cannot differ between
// them.
#ifndef ALLOCATOR_COMPACT_RULES_H
#define ALLOCATOR_COMPACT_RULES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The allocator's block header: a block's user pointer is its header + 80.
constexpr uint64_t compact_header_bytes = 80;

inline uint64_t compact_zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

inline int64_t compact_unzigzag(uint64_t value) {
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

inline size_t compact_put_varint(uint8_t *out, uint64_t value) {
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// An address as a difference from the last one: a multiple of 8 (every
// header and user pointer) as an even varint of the difference / 8, any
// other as the varint 1 and then the difference itself.
inline size_t compact_put_address(uint8_t *out, uint64_t value, uint64_t last) {
    int64_t difference = static_cast<int64_t>(value - last);
    if ((difference & 7) == 0)
        return compact_put_varint(out, compact_zigzag(difference >> 3) << 1);
    out[0] = 1;
    return 1 + compact_put_varint(out + 1, compact_zigzag(difference));
}

// Whether text[0..length) is a decimal as the history writes one: no sign,
// no leading zero, within 64 bits.
inline bool compact_decimal(const char *text, size_t length, uint64_t *value) {
    if (length == 0 || length > 20 || (text[0] == '0' && length > 1))
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Whether text[0..length) is an address as the history writes one: "0x",
// lower-case digits, no leading zero.
inline bool compact_hex(const char *text, size_t length, uint64_t *value) {
    if (length < 3 || length > 18 || text[0] != '0' || text[1] != 'x' ||
        (text[2] == '0' && length > 3))
        return false;
    uint64_t v = 0;
    for (size_t i = 2; i < length; ++i) {
        char c = text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else
            return false;
        v = v << 4 | digit;
    }
    *value = v;
    return true;
}

// What a record's earlier values let a reader work out of its later ones.
struct compact_record_facts {
    bool aligned;        // an aligned call: real= is not predicted
    bool has_size, has_count, has_ptr, has_real, has_placed, has_split, has_usage, has_result;
    uint64_t size, count, ptr, real, usage;
    uint64_t placed;     // the header of the last take=, map= or lead=
    uint64_t split;      // the header of split=
    uint64_t result;     // the address after "->"
    bool has_stack;      // a decimal st=: the record's stack
    uint64_t stack;
};

// The builtins, not the library's calls: the allocator is built without
// them, and its recorder classifies every field of every record, against
// names whose length is known as it compiles.
inline bool compact_key_is(const char *key, size_t length, const char *name) {
    return __builtin_strlen(name) == length &&
           __builtin_memcmp(key, name, __builtin_strlen(name)) == 0;
}

// The call word decides whether real= can be predicted: an aligned block's
// real size depends on the alignment.
inline bool compact_aligned_call(const char *word, size_t length) {
    return compact_key_is(word, length, "posix_memalign") ||
           compact_key_is(word, length, "aligned_alloc") ||
           compact_key_is(word, length, "memalign") || compact_key_is(word, length, "valloc") ||
           compact_key_is(word, length, "pvalloc");
}

// real= of an unaligned placement: the request (count x size) rounded up to
// 8, plus the header; false when it cannot be worked out.
inline bool compact_predicted_real(const compact_record_facts &facts, uint64_t *real) {
    if (facts.aligned || !facts.has_size)
        return false;
    uint64_t bytes = facts.size;
    if (facts.has_count) {
        if (facts.count != 0 && bytes > UINT64_MAX / facts.count)
            return false;
        bytes *= facts.count;
    }
    if (bytes > UINT64_MAX - 7 - compact_header_bytes)
        return false;
    *real = ((bytes + 7) & ~static_cast<uint64_t>(7)) + compact_header_bytes;
    return true;
}

// What a field's key tells the writer and the reader about its value.
enum compact_key : uint8_t {
    compact_key_other,
    compact_key_result, // the field after "->"
    compact_key_real,
    compact_key_usage,
    compact_key_id,
    compact_key_st,
    compact_key_searched,
    compact_key_size,
    compact_key_count,
    compact_key_ptr,
    compact_key_placing, // take=, map=, lead=: a placed block's header (map=: its base)
    compact_key_header,  // free=, resize=, move=: usually the header of the record's ptr=
    compact_key_split,   // split=: the block whose free tail the result is cut from
};

// By length first: the recorder classifies every field of every record.
inline compact_key compact_classify(const char *key, size_t length) {
    auto is = [&](const char *name) {
        return __builtin_memcmp(key, name, __builtin_strlen(name)) == 0;
    };
    switch (length) {
    case 2:
        return is("->") ? compact_key_result : is("id") ? compact_key_id
               : is("st") ? compact_key_st : compact_key_other;
    case 3:
        return is("ptr") ? compact_key_ptr : is("map") ? compact_key_placing : compact_key_other;
    case 4:
        return is("real") ? compact_key_real : is("size") ? compact_key_size
               : is("take") || is("lead") ? compact_key_placing
               : is("free") || is("move") ? compact_key_header : compact_key_other;
    case 5:
        return is("usage") ? compact_key_usage : is("count") ? compact_key_count
               : is("split") ? compact_key_split : compact_key_other;
    case 6:
        return is("resize") ? compact_key_header : compact_key_other;
    case 8:
        return is("searched") ? compact_key_searched : compact_key_other;
    default:
        return compact_key_other;
    }
}

// Notes what a decimal or address value tells about the record.
inline void compact_note(compact_record_facts *facts, compact_key key, uint64_t value) {
    switch (key) {
    case compact_key_size:
        facts->has_size = true;
        facts->size = value;
        break;
    case compact_key_count:
        facts->has_count = true;
        facts->count = value;
        break;
    case compact_key_ptr:
        facts->has_ptr = true;
        facts->ptr = value;
        break;
    case compact_key_real:
        facts->has_real = true;
        facts->real = value;
        break;
    case compact_key_usage:
        facts->has_usage = true;
        facts->usage = value;
        break;
    case compact_key_split:
        facts->has_split = true;
        facts->split = value;
        break;
    default:
        break;
    }
}

// The blocks a frame's records named last, for an address that names one
// of them again (a block freed soon after it was placed, a free block taken
// again): its index among them costs a byte where its difference from the
// last address costs two or three. A value's block is its header: a user
// pointer (ptr=, the result) less the header's 80 bytes, any other address
// (take=, split=, free=, a region's base) as it is. The table starts empty
// with each frame. Both sides keep it alike: a record's blocks are noted as
// its values are read, the placed block last (a reader learns it last), and
// join the table only once the record is whole, so that a record that goes
// out as text leaves it as it was.
//
// The table is the last 1,024 blocks that joined it, and a block is found
// through a direct-mapped index of 4,096 slots, each the block that last
// joined with that hash: a block whose slot another has taken since is not
// found, on either side, and goes out as an address.
//
// Each entry also keeps the block's usage as the records have told it: a
// split cuts the new block right behind the used bytes of the block it
// splits, so the result of a split is that block's header, plus its usage,
// plus 80. A block noted takes the usage its newest entry had (0: not
// known); once the record is whole, its usage= becomes that of its
// result's block.
constexpr uint32_t compact_recent_slots = 1024;
constexpr uint32_t compact_recent_index_bits = 12;
constexpr uint32_t compact_record_blocks = 16;

struct compact_recent {
    uint64_t block[compact_recent_slots]; // by the order they joined, modulo the slots
    uint64_t used[compact_recent_slots];
    uint64_t joined;                      // how many have joined in the frame
    uint64_t index_block[1u << compact_recent_index_bits];
    uint64_t index_order[1u << compact_recent_index_bits]; // its order + 1; 0: empty
};

// A record's blocks so far, the newest last.
struct compact_fresh_blocks {
    uint64_t block[compact_record_blocks];
    uint64_t used[compact_record_blocks];
    uint32_t count;
};

inline void compact_recent_clear(compact_recent *table) {
    table->joined = 0;
    memset(table->index_order, 0, sizeof table->index_order);
}

inline uint32_t compact_recent_slot(uint64_t block) {
    return static_cast<uint32_t>(((block >> 3) * 0x9e3779b97f4a7c15ull) >>
                                 (64 - compact_recent_index_bits));
}

inline bool compact_block_of(compact_key key, uint64_t value, uint64_t *block) {
    bool user = key == compact_key_ptr || key == compact_key_result;
    if (value == 0 || (user && value < compact_header_bytes))
        return false;
    *block = user ? value - compact_header_bytes : value;
    return true;
}

// The index of `block`, newest first: the record's own blocks, then the table's.
inline bool compact_recent_find(const compact_recent &table, const compact_fresh_blocks &fresh,
                                uint64_t block, uint32_t *index) {
    for (uint32_t i = 0; i < fresh.count; ++i)
        if (fresh.block[fresh.count - 1 - i] == block) {
            *index = i;
            return true;
        }
    uint32_t slot = compact_recent_slot(block);
    uint64_t order = table.index_order[slot];
    if (order == 0 || table.index_block[slot] != block)
        return false;
    uint64_t age = table.joined - order;
    if (age >= compact_recent_slots)
        return false;
    *index = fresh.count + static_cast<uint32_t>(age);
    return true;
}

// The entry at `index` (as compact_recent_find counts): its block and usage.
inline bool compact_recent_entry(const compact_recent &table, const compact_fresh_blocks &fresh,
                                 uint64_t index, uint64_t *block, uint64_t *usage) {
    if (index < fresh.count) {
        *block = fresh.block[fresh.count - 1 - index];
        *usage = fresh.used[fresh.count - 1 - index];
        return true;
    }
    uint64_t age = index - fresh.count;
    if (age >= table.joined || age >= compact_recent_slots)
        return false;
    uint64_t at = (table.joined - 1 - age) % compact_recent_slots;
    *block = table.block[at];
    *usage = table.used[at];
    return true;
}

inline bool compact_recent_at(const compact_recent &table, const compact_fresh_blocks &fresh,
                              uint64_t index, uint64_t *block) {
    uint64_t usage;
    return compact_recent_entry(table, fresh, index, block, &usage);
}

// The usage the newest entry of `block` has; 0 when none is known.
inline uint64_t compact_known_usage(const compact_recent &table, const compact_fresh_blocks &fresh,
                                    uint64_t block) {
    uint32_t index;
    uint64_t found, usage;
    if (!compact_recent_find(table, fresh, block, &index) ||
        !compact_recent_entry(table, fresh, index, &found, &usage))
        return 0;
    return usage;
}

// Notes a block of the record, unless it is the newest already.
inline void compact_fresh_add(const compact_recent &table, compact_fresh_blocks *fresh,
                              uint64_t block) {
    if (fresh->count == compact_record_blocks)
        return;
    if (fresh->count ? fresh->block[fresh->count - 1] == block
                     : table.joined && table.block[(table.joined - 1) % compact_recent_slots] == block)
        return;
    fresh->used[fresh->count] = compact_known_usage(table, *fresh, block);
    fresh->block[fresh->count++] = block;
}

// The result of a split, when the block split has a usage known.
inline bool compact_predicted_cut(const compact_recent &table, const compact_fresh_blocks &fresh,
                                  const compact_record_facts &facts, uint64_t *result) {
    if (!facts.has_split)
        return false;
    uint64_t usage = compact_known_usage(table, fresh, facts.split);
    if (usage == 0)
        return false;
    *result = facts.split + usage + compact_header_bytes;
    return true;
}

// A whole record: its usage= is its result block's, whose newest entry
// among the record's blocks takes it (or a new one, when it has none).
inline void compact_fresh_finish(compact_fresh_blocks *fresh, const compact_record_facts &facts) {
    uint64_t block;
    if (!facts.has_usage || !facts.has_result ||
        !compact_block_of(compact_key_result, facts.result, &block))
        return;
    for (uint32_t i = fresh->count; i-- > 0;)
        if (fresh->block[i] == block) {
            fresh->used[i] = facts.usage;
            return;
        }
    if (fresh->count == compact_record_blocks)
        return;
    fresh->block[fresh->count] = block;
    fresh->used[fresh->count++] = facts.usage;
}

inline void compact_recent_commit(compact_recent *table, const compact_fresh_blocks &fresh) {
    for (uint32_t i = 0; i < fresh.count; ++i) {
        uint32_t at = static_cast<uint32_t>(table->joined % compact_recent_slots);
        table->block[at] = fresh.block[i];
        table->used[at] = fresh.used[i];
        uint32_t slot = compact_recent_slot(fresh.block[i]);
        table->index_block[slot] = fresh.block[i];
        table->index_order[slot] = ++table->joined;
    }
}

// Version 6: the time between a record and the one before depends on the
// code between them, which the two records' stacks name: the difference of
// times between records of stacks A and B is mostly close to the one the
// last A-then-B pair had (within a microsecond for half of perl's records,
// where the differences themselves spread over some 64 values). A record's
// time is its difference less the one guessed (the pair's last, else the
// record before's), and after the first frame the guesses' misses are
// written with an adaptive binary range coder, each under a context of
// what the pair said before, in a column zstd then stores as it is: zstd
// sees each byte on its own, and cannot tell a miss of 1 after a pair
// that missed by 1 from one after a pair never seen.
//
// The pairs are a direct-mapped table of 4,096 slots that starts empty with
// the file and with every frame, as do the coder's probabilities; a record
// changes them only once it is whole, as it does recent blocks. A record's
// stack is its st=, 0 when it has none.
constexpr uint32_t compact_pace_bits = 12;

struct compact_pace {
    uint64_t stack;  // the last whole record's stack
    int64_t delta;   // its difference of times
    uint64_t pair_key[1u << compact_pace_bits]; // 0: empty
    int64_t pair_delta[1u << compact_pace_bits];
    uint64_t pair_miss[1u << compact_pace_bits]; // the zigzag miss of its last guess
};

inline void compact_pace_clear(compact_pace *pace) {
    pace->stack = 0;
    pace->delta = 0;
    memset(pace->pair_key, 0, sizeof pace->pair_key);
}

// Never 0, which marks an empty slot.
inline uint64_t compact_pair_key(uint64_t before, uint64_t stack) {
    uint64_t key = (before + 1) * 0x9e3779b97f4a7c15ull ^ (stack + 1) * 0xc2b2ae3d27d4eb4full;
    return key ? key : 1;
}

inline uint32_t compact_pace_slot(uint64_t key) {
    return static_cast<uint32_t>((key * 0xff51afd7ed558ccdull) >> (64 - compact_pace_bits));
}

// What a record of `stack` is told by the stacks before it.
struct compact_time_guess {
    uint64_t delta;   // the difference of times guessed
    uint32_t context; // the coder's context for its miss
};

inline uint32_t compact_magnitude(uint64_t value) {
    uint32_t bits = value ? 64 - static_cast<uint32_t>(__builtin_clzll(value)) : 0;
    return bits < 7 ? bits : 7;
}

// The context: whether the pair is known, how far its last guess missed,
// and how large the difference guessed is (8 × 8 × 2).
constexpr uint32_t compact_time_contexts = 128;

inline compact_time_guess compact_guess_time(const compact_pace &pace, uint64_t stack) {
    uint64_t key = compact_pair_key(pace.stack, stack);
    uint32_t slot = compact_pace_slot(key);
    if (pace.pair_key[slot] != key)
        return {static_cast<uint64_t>(pace.delta),
                compact_magnitude(compact_zigzag(pace.delta))};
    uint64_t delta = static_cast<uint64_t>(pace.pair_delta[slot]);
    return {delta, 64 + 8 * compact_magnitude(pace.pair_miss[slot]) +
                       compact_magnitude(compact_zigzag(static_cast<int64_t>(delta)))};
}

// A whole record of `stack`, `delta` after the one before, which the guess
// missed by `miss` (zigzag).
inline void compact_pace_commit(compact_pace *pace, uint64_t stack, int64_t delta,
                                uint64_t miss) {
    uint64_t key = compact_pair_key(pace->stack, stack);
    uint32_t slot = compact_pace_slot(key);
    pace->pair_key[slot] = key;
    pace->pair_delta[slot] = delta;
    pace->pair_miss[slot] = miss;
    pace->stack = stack;
    pace->delta = delta;
}

// A miss as the coder writes it: a token of 7 bits, coded bit by bit down a
// tree of probabilities, the miss itself below 64, else 64 + its bit length
// less 7, whose bits under the top one follow at even odds.
constexpr uint32_t compact_token_bits = 7;
constexpr uint32_t compact_direct_below = 64;

// A token is coded as the bit length L of token + 1 (1 to 7) in unary, a 1
// for each length it goes past and a 0 where it stops (none after 7), then
// the L - 1 bits of token + 1 under its top one, the highest first, each
// under the probability of the bits before it within length L. The small
// tokens, most of them, take few steps to code and to decode: 0 takes one,
// where a tree of all 7 bits would take seven.
constexpr uint32_t compact_token_lengths = 7;

inline uint32_t compact_token_node(uint32_t length, uint32_t prefix) {
    return compact_token_lengths + (1u << (length - 1)) - length + prefix - 1;
}

inline uint32_t compact_miss_token(uint64_t miss, uint32_t *extra_bits) {
    if (miss < compact_direct_below) {
        *extra_bits = 0;
        return static_cast<uint32_t>(miss);
    }
    uint32_t bits = 64 - static_cast<uint32_t>(__builtin_clzll(miss));
    *extra_bits = bits - 1;
    return compact_direct_below + bits - 7;
}

// How many bits follow a token; false for a token no miss gives.
inline bool compact_token_extra_bits(uint32_t token, uint32_t *extra_bits) {
    if (token >= compact_direct_below + 64 - 6)
        return false;
    *extra_bits = token < compact_direct_below ? 0 : token - compact_direct_below + 6;
    return true;
}

// The miss a token and its extra bits stand for.
inline uint64_t compact_token_miss(uint32_t token, uint64_t extra) {
    if (token < compact_direct_below)
        return token;
    return (1ull << (token - compact_direct_below + 6)) | extra;
}

// The coder's probability of a 0, in 2,048ths, per context and tree node,
// and how many bits it has seen: it moves half the way to each of the
// first, then ever less, to a 32nd from the fifth on, so that a context
// seen a few times already tells (a frame's 128 contexts of 127 nodes each
// would take long to learn at a 32nd from the start).
constexpr uint32_t compact_probability_bits = 11;
constexpr uint32_t compact_probability_slowest = 5;

struct compact_probability {
    uint16_t zero;
    uint16_t seen;
};

struct compact_time_model {
    compact_probability node[compact_time_contexts][1u << compact_token_bits];
};

inline void compact_time_model_clear(compact_time_model *model) {
    for (auto &context : model->node)
        for (compact_probability &p : context)
            p = compact_probability{1u << (compact_probability_bits - 1), 0};
}

inline void compact_probability_learn(compact_probability *p, uint32_t bit) {
    uint32_t shift = p->seen + 1u;
    if (shift < compact_probability_slowest)
        ++p->seen;
    if (bit)
        p->zero = static_cast<uint16_t>(p->zero - (p->zero >> shift));
    else
        p->zero = static_cast<uint16_t>(
            p->zero + (((1u << compact_probability_bits) - p->zero) >> shift));
}

#endif
