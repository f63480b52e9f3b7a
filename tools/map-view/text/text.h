// Block labels are whatever bytes a program stored in the 32-byte name field:
// they need not be UTF-8 and may hold quotes, markup characters and control
// bytes. These turn them into text that SVG and JSON can carry.
#ifndef MAP_VIEW_TEXT_H
#define MAP_VIEW_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace map_view {

// The label as printable UTF-8: bytes that do not form valid UTF-8 become
// U+FFFD, control characters their control pictures (U+2400 to U+2421), and
// the two non-characters that XML forbids, U+FFFE and U+FFFF, U+FFFD.
std::string printable_label(const std::string &bytes);

// The number of characters (code points) in valid UTF-8 text.
size_t character_count(const std::string &utf8);

// Appends `text` to `out` with the five XML special characters escaped.
void append_xml_escaped(std::string &out, std::string_view text);

// Appends `bytes` to `out` as a JSON string literal, quotes included. Valid
// UTF-8 is kept as it is, control characters are escaped, and bytes that do
// not form valid UTF-8 become U+FFFD.
void append_json_string(std::string &out, const std::string &bytes);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(const std::string &bytes);

// A program's path as a process line writes it, or any other bytes from
// outside (an environment variable's value), so that no byte of it can
// break the line: in quotes, printable ASCII as it is, other bytes, '"' and
// '\' as \xNN.
std::string quoted_program(const std::string &bytes);

// 0x and lower-case hexadecimal digits, as "%p" writes an address.
std::string hex_address(uint64_t value);

// Append `value` to `out`, in decimal, or as hex_address writes it: for the
// writers of long texts, which build no string per number.
void append_decimal(std::string &out, uint64_t value);
void append_hex_address(std::string &out, uint64_t value);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hex_bytes(const std::string &bytes);

} // namespace map_view

#endif
