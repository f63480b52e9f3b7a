/*
 * Makes arbitrary bytes and numbers fit for text output. Label cleaning, JSON writing and the
 * validity check share one UTF-8 decoder: each walks the input by the length it returns, and a
 * length of 0 marks a bad byte. The XML escaper and the quoting of programs work byte by byte
 * instead. Functions that take an `out` string only append to it, so callers can build a long text
 * in one buffer.
 */
#include "text.h"

#include <cstdint>

namespace map_view {

namespace {

const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Length of the valid UTF-8 sequence at `at`, or 0 when the byte there does
// not start one. Overlong forms, surrogates and code points beyond U+10FFFF
// are invalid.
size_t sequence_length(const std::string &s, size_t at, uint32_t *code_point) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length;
    // The narrowed ranges reject bad values by the second byte alone: below A0 after E0 or below
    // 90 after F0 is overlong, above 9F after ED is a surrogate, and above 8F after F4 exceeds
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, as a sequence may be cut off by the end of the string.
    if (at + length > s.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    // The mask drops the length bits of the lead byte, and each later byte adds six bits: E2 82 AC
    // gives 2, then 0x82, then 0x20AC.
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i)
        value = (value << 6) | (byte(at + i) & 0x3F);
    *code_point = value;
    return length;
}

// The control pictures all lie between U+0800 and U+FFFF: three bytes each.
void append_three_byte_utf8(std::string &out, uint32_t code_point) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
}

const char hex_digits[] = "0123456789abcdef";

} // namespace

std::string printable_label(const std::string &bytes) {
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        uint32_t code_point;
        size_t length = sequence_length(bytes, at, &code_point);
        if (length == 0) {
            out += replacement;
            // Skip just one byte, so that a valid character right after a broken sequence
            // survives: E2 82 41 becomes two U+FFFD and an A.
            ++at;
            continue;
        }
        // A line feed, 0x0A, becomes U+240A. Delete needs its own case because its picture does
        // not lie at the same offset.
        if (code_point < 0x20)
            append_three_byte_utf8(out, 0x2400 + code_point);
        else if (code_point == 0x7F)
            append_three_byte_utf8(out, 0x2421);
        else if (code_point == 0xFFFE || code_point == 0xFFFF)
            out += replacement;
        else
            out.append(bytes, at, length);
        at += length;
    }
    return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only if
// the text is valid.
size_t character_count(const std::string &utf8) {
    size_t count = 0;
    for (char c : utf8)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Going byte by byte is enough, since no byte of a multi-byte UTF-8 character equals one of these
// ASCII characters. Control bytes pass through unchanged.
void append_xml_escaped(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
}

void append_json_string(std::string &out, const std::string &bytes) {
    out += '"';
    for (size_t at = 0; at < bytes.size();) {
        uint32_t code_point;
        size_t length = sequence_length(bytes, at, &code_point);
        if (length == 0) {
            out += replacement;
            ++at;
            continue;
        }
        switch (code_point) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (code_point < 0x20) {
                out += "\\u00";
                out += hex_digits[code_point >> 4];
                out += hex_digits[code_point & 0xF];
            } else {
                out.append(bytes, at, length);
            }
        }
        at += length;
    }
    out += '"';
}

bool is_valid_utf8(const std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        uint32_t code_point;
        size_t length = sequence_length(bytes, at, &code_point);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string hex_bytes(const std::string &bytes) {
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte from 0x80 up would otherwise be a negative index into the
        // digits.
        unsigned char b = static_cast<unsigned char>(c);
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0xF];
    }
    return out;
}

void append_hex_address(std::string &out, uint64_t value) {
    // Room for 0x and the 16 digits of a full 64-bit value. It is filled from the back, lowest
    // digit first, and needs no terminator because the append takes a range.
    char text[18];
    char *end = text + sizeof text;
    char *p = end;
    // The body runs once even for zero, which gives 0x0.
    do {
        *--p = hex_digits[value & 0xF];
        value >>= 4;
    } while (value);
    *--p = 'x';
    *--p = '0';
    out.append(p, end);
}

std::string hex_address(uint64_t value) {
    std::string out;
    append_hex_address(out, value);
    return out;
}

void append_decimal(std::string &out, uint64_t value) {
    // The largest uint64_t has 20 decimal digits.
    char text[20];
    char *end = text + sizeof text;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    out.append(p, end);
}

std::string quoted_program(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "\"";
    for (char c : bytes) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Escaping the backslash itself keeps the result unambiguous: a real one appears as \x5c.
        // UTF-8 is not kept, so C3 A9 becomes \xc3\xa9.
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        } else {
            text += c;
        }
    }
    return text + "\"";
}

} // namespace map_view
