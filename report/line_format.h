// Lines of text built in a fixed buffer, for the files the allocator writes
// while it may not allocate: no stdio, no locale, nothing past the buffer.
#ifndef ALLOCATOR_LINE_FORMAT_H
#define ALLOCATOR_LINE_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Appends to buffer[0..capacity); once full, further text is dropped and
// `overflowed` is set, so a caller can tell a cut line from a whole one.
struct line_builder {
    char *buffer;
    size_t capacity;
    size_t length;
    bool overflowed;
};

inline line_builder make_line(char *buffer, size_t capacity) {
    return line_builder{buffer, capacity, 0, false};
}

inline void put_bytes(line_builder *line, const char *bytes, size_t count) {
    if (count > line->capacity - line->length) {
        count = line->capacity - line->length;
        line->overflowed = true;
    }
    memcpy(line->buffer + line->length, bytes, count);
    line->length += count;
}

inline void put_text(line_builder *line, const char *text) {
    put_bytes(line, text, strlen(text));
}

inline void put_char(line_builder *line, char c) { put_bytes(line, &c, 1); }

inline void put_decimal(line_builder *line, uint64_t value) {
    char digits[20];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    put_bytes(line, digits + sizeof digits - n, n);
}

// Fixed-width decimal with leading zeros, for dates and fractions.
inline void put_padded(line_builder *line, uint64_t value, int width) {
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    put_bytes(line, digits, static_cast<size_t>(width));
}

// "0x" and lower-case digits, as %p writes a non-null address.
inline void put_hex(line_builder *line, uint64_t value) {
    static const char hex[] = "0123456789abcdef";
    char digits[18];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n++] = hex[value & 15];
        value >>= 4;
    } while (value);
    digits[sizeof digits - 1 - n++] = 'x';
    digits[sizeof digits - 1 - n++] = '0';
    put_bytes(line, digits + sizeof digits - n, n);
}

inline void put_address(line_builder *line, const void *address) {
    put_hex(line, reinterpret_cast<uintptr_t>(address));
}

// Inside quotes, bytes outside printable ASCII, the quote and the backslash
// stand as \xNN, so that a line never holds a raw control byte.
inline bool quoted_as_escape(unsigned char c) {
    return c < 0x20 || c > 0x7e || c == '"' || c == '\\';
}

// A quoted string, its bytes escaped as quoted_as_escape says.
inline void put_quoted(line_builder *line, const char *bytes, size_t count) {
    static const char hex[] = "0123456789abcdef";
    put_char(line, '"');
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (quoted_as_escape(c)) {
            char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            put_bytes(line, escaped, 4);
        } else {
            put_char(line, static_cast<char>(c));
        }
    }
    put_char(line, '"');
}

// A wall-clock time as 2026-12-22T09:10:11.123456Z (UTC, microseconds).
inline void put_utc_time(line_builder *line, int64_t seconds, long nanoseconds) {
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (days since 1970-01-01).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2)
        ++year;
    put_padded(line, static_cast<uint64_t>(year), 4);
    put_char(line, '-');
    put_padded(line, static_cast<uint64_t>(month), 2);
    put_char(line, '-');
    put_padded(line, static_cast<uint64_t>(day), 2);
    put_char(line, 'T');
    put_padded(line, static_cast<uint64_t>(rest / 3600), 2);
    put_char(line, ':');
    put_padded(line, static_cast<uint64_t>(rest / 60 % 60), 2);
    put_char(line, ':');
    put_padded(line, static_cast<uint64_t>(rest % 60), 2);
    put_char(line, '.');
    put_padded(line, static_cast<uint64_t>(nanoseconds / 1000), 6);
    put_char(line, 'Z');
}

#endif
