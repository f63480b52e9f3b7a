#include "history_scan.h"

#include <cstring>

namespace map_view::history {

namespace {

// Each step takes `p`, the next byte to read, and `end`, one past the line's
// last byte, and moves `p` past what it read; false when the bytes are not
// what it reads, `p` then anywhere.

inline bool is_digit(char c) {
    return static_cast<unsigned char>(c) - static_cast<unsigned>('0') <= 9;
}

// Numbers are read eight bytes at a time where the line has eight bytes
// left: which of the bytes are digits, and the value of those in front, are
// found with a few word operations instead of a branch a byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");

constexpr uint64_t each_byte = 0x0101010101010101, high_bits = 0x8080808080808080;

inline uint64_t word_at(const char *p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Per byte of `word`, its high bit set where the byte, less its own high
// bit, is at least c (c below 0x80); no borrow crosses a byte.
inline uint64_t at_least(uint64_t word, unsigned c) {
    return (((word & ~high_bits) | high_bits) - c * each_byte) & high_bits;
}

// The number of bytes in front that `kinds` (high bits) marks, 0 to 8.
inline unsigned leading(uint64_t kinds) {
    uint64_t others = ~kinds & high_bits;
    return others ? static_cast<unsigned>(__builtin_ctzll(others)) / 8 : 8;
}

inline uint64_t decimal_bytes(uint64_t word) {
    return at_least(word, '0') & ~at_least(word, '9' + 1) & ~(word & high_bits);
}

inline uint64_t hex_letter_bytes(uint64_t word) {
    return at_least(word, 'a') & ~at_least(word, 'f' + 1) & ~(word & high_bits);
}

// The value of the first n (1 to 8) bytes of `digits`, each a digit's value,
// the most significant first, in `base`: the digits are moved to the top of
// the word, so that the bytes below stand for leading zeros, and then
// combined in pairs of bytes, of pairs, of quadruples.
template <uint64_t base> inline uint64_t combine(uint64_t digits, unsigned n) {
    digits <<= 8 * (8 - n);
    digits = (digits & 0x00ff00ff00ff00ff) * base + (digits >> 8 & 0x00ff00ff00ff00ff);
    digits = (digits & 0x0000ffff0000ffff) * (base * base) + (digits >> 16 & 0x0000ffff0000ffff);
    return (digits & 0xffffffff) * (base * base * base * base) + (digits >> 32);
}

// 1 to 20 decimal digits that fit 64 bits, as the field parser reads them.
// Nineteen digits always fit: only a twentieth is checked.
inline bool decimal(const char *&p, const char *end, uint64_t *out) {
    if (end - p >= 8) {
        uint64_t word = word_at(p);
        unsigned n = leading(decimal_bytes(word));
        if (n == 0)
            return false;
        if (n < 8) {
            *out = combine<10>(word & 0x0f0f0f0f0f0f0f0f, n);
            p += n;
            return true;
        }
    }
    const char *start = p, *unchecked_end = end - p > 19 ? p + 19 : end;
    uint64_t value = 0;
    while (p < unchecked_end && is_digit(*p))
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == start)
        return false;
    if (p < end && is_digit(*p)) {
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(*p++ - '0'), &value) ||
            (p < end && is_digit(*p)))
            return false;
    }
    *out = value;
    return true;
}

// The value of each byte as a lower-case hexadecimal digit, or 16.
struct hex_table {
    unsigned char value[256];
    constexpr hex_table() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = 16;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<unsigned char>(c - 'a' + 10);
    }
};
constexpr hex_table hex;

inline unsigned hex_digit(char c) { return hex.value[static_cast<unsigned char>(c)]; }

// 0x and 1 to 16 lower-case hexadecimal digits.
inline bool address(const char *&p, const char *end, uint64_t *out) {
    if (end - p < 3 || p[0] != '0' || p[1] != 'x')
        return false;
    p += 2;
    const char *start = p;
    uint64_t value = 0;
    // Whole words while every byte is a digit, up to the word the digits end
    // in; then, near the line's end, a byte at a time.
    bool whole_words = true;
    while (whole_words && end - p >= 8) {
        uint64_t word = word_at(p), letters = hex_letter_bytes(word);
        unsigned n = leading(decimal_bytes(word) | letters);
        if (n > 0) {
            uint64_t digits = (word & 0x0f0f0f0f0f0f0f0f) + (letters >> 7) * 9;
            value = value << (4 * n) | combine<16>(digits, n);
            p += n;
        }
        whole_words = n == 8 && p - start <= 16;
    }
    unsigned digit;
    while (whole_words && p < end && (digit = hex_digit(*p)) < 16) {
        value = value << 4 | digit;
        ++p;
    }
    if (p == start || p - start > 16)
        return false;
    *out = value;
    return true;
}

// Whether the field ends here: at a space, stepped over, or at the line's
// end (`last` then set).
inline bool field_end(const char *&p, const char *end, bool *last) {
    if (p == end) {
        *last = true;
        return true;
    }
    if (*p != ' ')
        return false;
    ++p;
    *last = false;
    return true;
}

// The same where another field must follow.
inline bool space(const char *&p, const char *end) {
    if (p == end || *p != ' ')
        return false;
    ++p;
    return p < end;
}

// Whether the bytes at p are `literal`'s, compared here rather than by a
// call: the literals are short and their lengths known.
template <size_t N> inline bool same(const char *p, const char (&literal)[N]) {
    for (size_t i = 0; i < N - 1; ++i)
        if (p[i] != literal[i])
            return false;
    return true;
}

// Whether `word` is `literal`.
template <size_t N> inline bool spells(std::string_view word, const char (&literal)[N]) {
    return word.size() == N - 1 && same(word.data(), literal);
}

// `literal` at p, stepped over.
template <size_t N> inline bool take(const char *&p, const char *end, const char (&literal)[N]) {
    if (static_cast<size_t>(end - p) < N - 1 || !same(p, literal))
        return false;
    p += N - 1;
    return true;
}

// Bytes a quoted string holds as themselves: 0x20 to 0x7e but '"' and '\'.
inline bool plain(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e && c != '"' && c != '\\';
}

// "..." with \xNN escapes, decoded into *out.
bool quoted(const char *&p, const char *end, std::string *out) {
    if (p == end || *p != '"')
        return false;
    ++p;
    out->clear();
    while (true) {
        const char *run = p;
        while (p < end && plain(*p))
            ++p;
        out->append(run, static_cast<size_t>(p - run));
        if (p == end)
            return false;
        if (*p == '"') {
            ++p;
            return true;
        }
        if (*p != '\\' || end - p < 4 || p[1] != 'x')
            return false;
        unsigned high = hex_digit(p[2]), low = hex_digit(p[3]);
        if (high > 15 || low > 15)
            return false;
        out->push_back(static_cast<char>(high << 4 | low));
        p += 4;
    }
}

// The call's name, up to the space after it.
bool call_of(const char *&p, const char *end, call_kind *out) {
    const char *start = p;
    while (p < end && *p != ' ')
        ++p;
    std::string_view word(start, static_cast<size_t>(p - start));
    if (word.empty())
        return false;
    call_kind call;
    switch (word[0]) {
    case 'm':
        if (spells(word, "malloc"))
            call = call_kind::malloc;
        else if (spells(word, "malloc_name"))
            call = call_kind::malloc_name;
        else if (spells(word, "memalign"))
            call = call_kind::memalign;
        else if (spells(word, "malloc_usable_size"))
            call = call_kind::malloc_usable_size;
        else if (spells(word, "munmap"))
            call = call_kind::munmap;
        else
            return false;
        break;
    case 'f':
        if (!spells(word, "free"))
            return false;
        call = call_kind::free;
        break;
    case 'c':
        if (!spells(word, "calloc"))
            return false;
        call = call_kind::calloc;
        break;
    case 'r':
        if (spells(word, "realloc"))
            call = call_kind::realloc;
        else if (spells(word, "reallocarray"))
            call = call_kind::reallocarray;
        else if (spells(word, "reuse"))
            call = call_kind::reuse;
        else
            return false;
        break;
    case 'p':
        if (spells(word, "posix_memalign"))
            call = call_kind::posix_memalign;
        else if (spells(word, "pvalloc"))
            call = call_kind::pvalloc;
        else if (spells(word, "print_memory"))
            call = call_kind::print_memory;
        else
            return false;
        break;
    case 'a':
        if (!spells(word, "aligned_alloc"))
            return false;
        call = call_kind::aligned_alloc;
        break;
    case 'v':
        if (!spells(word, "valloc"))
            return false;
        call = call_kind::valloc;
        break;
    case 'e':
        if (!spells(word, "exit"))
            return false;
        call = call_kind::exit;
        break;
    default:
        return false;
    }
    *out = call;
    return true;
}

// Bytes of a bare word.
inline bool word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':' || c == '+';
}

// An argument's key and its "=", by its first byte; 0 for no key known.
inline uint16_t argument_key(const char *&p, const char *end) {
    switch (*p) {
    case 's':
        return take(p, end, "size=") ? has_size : 0;
    case 'p':
        return take(p, end, "ptr=") ? has_ptr : 0;
    case 'h':
        return take(p, end, "how=") ? has_how : 0;
    case 'c':
        return take(p, end, "count=") ? has_count : 0;
    case 'l':
        return take(p, end, "label=") ? has_label : take(p, end, "len=") ? has_length : 0;
    case 'a':
        return take(p, end, "align=") ? has_align : take(p, end, "asked=") ? has_asked : 0;
    case 'b':
        return take(p, end, "base=") ? has_base : 0;
    case 'v':
        return take(p, end, "via=") ? has_via_realloc : 0;
    default:
        return 0;
    }
}

// The strategy's name, a bare word.
inline bool how_value(const char *&p, const char *end, record *r) {
    const char *start = p;
    while (p < end && word_byte(*p))
        ++p;
    std::string_view value(start, static_cast<size_t>(p - start));
    if (value.empty())
        return false;
    r->how_text.assign(start, value.size());
    r->how = spells(value, "first_fit")   ? strategy::first_fit
             : spells(value, "best_fit")  ? strategy::best_fit
             : spells(value, "worst_fit") ? strategy::worst_fit
                                          : strategy::none;
    return true;
}

// The value of the argument `bit`, up to the space after it.
inline bool argument_value(const char *&p, const char *end, uint16_t bit, record *r) {
    switch (bit) {
    case has_size:
        return decimal(p, end, &r->size);
    case has_count:
        return decimal(p, end, &r->count);
    case has_length:
        return decimal(p, end, &r->length);
    case has_ptr:
        return address(p, end, &r->ptr);
    case has_base:
        return address(p, end, &r->base);
    case has_align:
        return end - p > 1 && p[0] == '0' && p[1] == 'x' ? address(p, end, &r->align)
                                                       : decimal(p, end, &r->align);
    case has_label:
        return quoted(p, end, &r->label);
    case has_asked:
        return (r->arguments & has_how) && quoted(p, end, &r->asked);
    case has_via_realloc:
        r->via_realloc = true;
        return take(p, end, "realloc");
    default:
        return how_value(p, end, r);
    }
}

// One argument, key=value, up to the space after it.
bool argument(const char *&p, const char *end, uint16_t allowed, record *r) {
    uint16_t bit = argument_key(p, end);
    if (!bit || !(allowed & bit) || (r->arguments & bit))
        return false;
    r->arguments |= bit;
    return argument_value(p, end, bit, r);
}

// The result, up to the space after it or the line's end; whether the call
// gives such a result.
bool result(const char *&p, const char *end, record *r) {
    call_kind call = r->call;
    switch (*p) {
    case 'n':
        r->result = result_kind::null;
        return take(p, end, "null") && (allocates(call) || call == call_kind::reuse);
    case 'o':
        r->result = result_kind::ok;
        return take(p, end, "ok") &&
               (call == call_kind::free || call == call_kind::print_memory ||
                call == call_kind::exit);
    case 'a':
        r->result = result_kind::abort;
        return take(p, end, "abort") &&
               (call == call_kind::free || call == call_kind::realloc ||
                call == call_kind::reallocarray || call == call_kind::malloc_usable_size);
    case 'f':
        r->result = result_kind::failed;
        return take(p, end, "failed") && call == call_kind::munmap;
    default:
        break;
    }
    if (end - p > 1 && p[0] == '0' && p[1] == 'x') {
        r->result = result_kind::pointer;
        return address(p, end, &r->value) && (allocates(call) || call == call_kind::reuse);
    }
    r->result = result_kind::number;
    return decimal(p, end, &r->value) && call == call_kind::malloc_usable_size;
}

inline effect &add_effect(record *r, effect_kind kind) {
    effect &e = r->effects.emplace_back();
    e.kind = kind;
    return e;
}

inline bool decimal_effect(const char *&p, const char *end, record *r, effect_kind kind) {
    return decimal(p, end, &add_effect(r, kind).value);
}

inline bool address_effect(const char *&p, const char *end, record *r, effect_kind kind) {
    return address(p, end, &add_effect(r, kind).value);
}

// B:L, of map= and unmap=.
inline bool run_effect(const char *&p, const char *end, record *r, effect_kind kind) {
    effect &e = add_effect(r, kind);
    if (!address(p, end, &e.value) || p == end || *p != ':')
        return false;
    ++p;
    return decimal(p, end, &e.length);
}

inline bool quoted_effect(const char *&p, const char *end, record *r, effect_kind kind) {
    return quoted(p, end, &add_effect(r, kind).text);
}

// at=A,B,..., the last field.
bool inline_frames(const char *&p, const char *end, const header &head, record *r) {
    while (true) {
        uint64_t frame;
        if (!address(p, end, &frame))
            return false;
        r->frames.push_back(frame);
        if (p == end)
            return r->frames.size() <= head.frames;
        if (*p != ',')
            return false;
        ++p;
    }
}

// st=N, the last field.
bool stack_node(const char *&p, const char *end, const header &head, record *r) {
    uint64_t id;
    if (head.version < 2 || !decimal(p, end, &id) || id == 0 || id > UINT32_MAX || p != end)
        return false;
    r->stack = static_cast<uint32_t>(id);
    return true;
}

// One field after the result: errno=, an effect, searched=, or the frames.
bool tail_field(const char *&p, const char *end, const header &head, bool first, record *r) {
    switch (*p) {
    case 'r':
        if (take(p, end, "real="))
            return decimal_effect(p, end, r, effect_kind::real);
        if (take(p, end, "resize="))
            return address_effect(p, end, r, effect_kind::resize);
        if (take(p, end, "refused")) {
            add_effect(r, effect_kind::refused);
            return true;
        }
        return false;
    case 's':
        if (take(p, end, "split="))
            return address_effect(p, end, r, effect_kind::split);
        if (take(p, end, "st="))
            return stack_node(p, end, head, r);
        if (take(p, end, "searched=")) {
            if (r->has_searched || !decimal(p, end, &r->searched) || r->searched >= r->seq)
                return false;
            r->has_searched = true;
            return true;
        }
        return false;
    case 'm':
        if (take(p, end, "map="))
            return run_effect(p, end, r, effect_kind::map);
        if (take(p, end, "move="))
            return address_effect(p, end, r, effect_kind::move);
        if (take(p, end, "mmap-failed="))
            return decimal_effect(p, end, r, effect_kind::mmap_failed);
        if (take(p, end, "misuse="))
            return quoted_effect(p, end, r, effect_kind::misuse);
        return false;
    case 'n':
        return take(p, end, "name=") && quoted_effect(p, end, r, effect_kind::name);
    case 'i':
        return take(p, end, "id=") && decimal_effect(p, end, r, effect_kind::id);
    case 'u':
        if (take(p, end, "usage="))
            return decimal_effect(p, end, r, effect_kind::usage);
        if (take(p, end, "unmap="))
            return run_effect(p, end, r, effect_kind::unmap);
        return false;
    case 't':
        return take(p, end, "take=") && address_effect(p, end, r, effect_kind::take);
    case 'l':
        return take(p, end, "lead=") && address_effect(p, end, r, effect_kind::lead);
    case 'f':
        return take(p, end, "free=") && address_effect(p, end, r, effect_kind::free);
    case 'a':
        return take(p, end, "at=") && inline_frames(p, end, head, r);
    case 'e': {
        if (!first || (r->result != result_kind::null && r->result != result_kind::failed) ||
            !take(p, end, "errno="))
            return false;
        const char *start = p;
        while (p < end && ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
            ++p;
        if (p == start)
            return false;
        r->errno_name.assign(start, static_cast<size_t>(p - start));
        return true;
    }
    default:
        return false;
    }
}

} // namespace

void clear_record(record *r) {
    r->arguments = 0;
    r->size = r->count = r->align = r->ptr = r->base = r->length = 0;
    r->label.clear();
    r->how = strategy::first_fit;
    r->how_text.clear();
    r->asked.clear();
    r->via_realloc = false;
    r->value = 0;
    r->errno_name.clear();
    r->effects.clear();
    r->has_searched = false;
    r->searched = 0;
    r->frames.clear();
    r->stack = 0;
}

bool scan_record(std::string_view line, const header &head, record *r) {
    const char *p = line.data(), *end = p + line.size();
    clear_record(r);
    uint64_t time;
    if (!decimal(p, end, &r->seq) || !space(p, end) || !decimal(p, end, &time) ||
        !space(p, end) || !decimal(p, end, &r->tid) || !space(p, end) || !call_of(p, end, &r->call) ||
        !space(p, end))
        return false;
    // Version 2 writes microseconds; every tool counts nanoseconds.
    if (head.version >= 2) {
        if (time > UINT64_MAX / 1000)
            return false;
        time *= 1000;
    }
    r->ns = time;
    if (r->call == call_kind::munmap && head.version < 2)
        return false;

    // The arguments, each followed by a space, up to "->".
    uint16_t allowed = allowed_arguments(r->call, head.version);
    while (!(p[0] == '-' && end - p > 1 && p[1] == '>')) {
        if (!argument(p, end, allowed, r) || !space(p, end))
            return false;
    }
    p += 2;
    uint16_t required = arguments_of(r->call).required;
    if ((r->arguments & required) != required || !space(p, end))
        return false;

    bool last;
    if (!result(p, end, r) || !field_end(p, end, &last))
        return false;
    for (bool first = true; !last; first = false) {
        if (p == end || !tail_field(p, end, head, first, r) || !field_end(p, end, &last))
            return false;
    }
    return r->result != result_kind::failed || !r->errno_name.empty();
}

} // namespace map_view::history
