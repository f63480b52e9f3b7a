// Buffered writing of the picture and the JSON report: a map of 100,000
// blocks gives tens of megabytes of SVG, which go out in pieces instead of
// being held whole.
#ifndef MAP_VIEW_OUTPUT_H
#define MAP_VIEW_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace map_view {

class output {
public:
    explicit output(FILE *file) : file_(file) { buffer_.reserve(flush_size * 2); }

    output &operator<<(std::string_view text) {
        buffer_.append(text);
        return *this;
    }
    output &operator<<(char c) {
        buffer_ += c;
        return *this;
    }
    output &operator<<(uint64_t value);
    output &operator<<(long long value);

    // Pixels given in eighths, written exactly ("12", "12.375").
    void eighths(uint64_t value);
    // 0x and lower-case hexadecimal digits, as "%p" writes an address.
    void address(uint64_t value);
    void xml_escaped(std::string_view text);
    void json_string(const std::string &bytes);

    // Passes the buffer on once it has grown large enough.
    void step() {
        if (buffer_.size() >= flush_size)
            flush();
    }
    // Writes out what is left; false when any write failed.
    bool finish();

private:
    static constexpr size_t flush_size = 1 << 16;
    void flush();

    FILE *file_;
    std::string buffer_;
    bool failed_ = false;
};

} // namespace map_view

#endif
