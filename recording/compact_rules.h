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
    bool has_size, has_count, has_ptr, has_real, has_placed;
    uint64_t size, count, ptr, real;
    uint64_t placed;     // the header of the last take=, map= or lead=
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
                                               : compact_key_other;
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
    default:
        break;
    }
}

#endif
