/*
 * Appends numbers, addresses and escaped text to a buffer that is written to the file in pieces,
 * with any write failure kept until finish returns it.
 */
#include "output.h"

#include "text.h"

namespace map_view {

output &output::operator<<(uint64_t value) {
    char digits[20];
    char *p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    buffer_.append(p, static_cast<size_t>(digits + sizeof digits - p));
    return *this;
}

// Negating in unsigned arithmetic keeps the lowest value defined: -9223372036854775808 has no
// positive counterpart in long long.
output &output::operator<<(long long value) {
    if (value < 0) {
        buffer_ += '-';
        return *this << (0 - static_cast<uint64_t>(value));
    }
    return *this << static_cast<uint64_t>(value);
}

// Integer division and a table keep the result exact, with no floating point: 99 gives 12 and
// remainder 3, so "12.375".
void output::eighths(uint64_t value) {
    static const char *const fractions[] = {"",   ".125", ".25", ".375",
                                            ".5", ".625", ".75", ".875"};
    *this << value / 8 << fractions[value % 8];
}

void output::address(uint64_t value) { buffer_ += hex_address(value); }

void output::xml_escaped(std::string_view text) { append_xml_escaped(buffer_, text); }

void output::json_string(const std::string &bytes) { append_json_string(buffer_, bytes); }

void output::flush() {
    if (!buffer_.empty() && fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
        failed_ = true;
    buffer_.clear();
}

bool output::finish() {
    flush();
    if (fflush(file_) != 0)
        failed_ = true;
    return !failed_;
}

} // namespace map_view
