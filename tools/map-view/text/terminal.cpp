/*
 * Turns byte counts into short figures and fits long text to an output line. The signed figure is
 * the unsigned one with its sign put in front. The line width comes from the terminal or the
 * environment, and its 0 for no limit means the same to the cutting function, so one can feed the
 * other.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace map_view {

std::string bytes_text(uint64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    // 1536 gives 1.5 KiB. EiB is the last unit, so the largest count reads 16.0 EiB.
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Rounded to one decimal, 1023.96 KiB would read 1024.0 KiB: go up first.
    while (value >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string bytes_change_text(int64_t change) {
    if (change == 0)
        return "0 B";
    // Negated as unsigned because the lowest int64_t has no positive counterpart: it gives 2^63,
    // shown as -8.0 EiB.
    uint64_t magnitude = change < 0 ? -static_cast<uint64_t>(change) : static_cast<uint64_t>(change);
    return (change < 0 ? "-" : "+") + bytes_text(magnitude);
}

bool on_terminal(FILE *stream) { return isatty(fileno(stream)); }

size_t line_width(FILE *stream) {
    winsize size{};
    if (on_terminal(stream) && ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col)
        return size.ws_col;
    const char *columns = getenv("COLUMNS");
    if (!columns || !*columns)
        return 0;
    char *end;
    // The whole value must parse: "80x" leaves `end` at the x and yields 0.
    unsigned long n = strtoul(columns, &end, 10);
    return *end ? 0 : n;
}

std::string cut_middle(const std::string &text, size_t width) {
    const size_t least = 16, mark = 3;
    if (width == 0)
        return text;
    width = std::max(width, least);
    if (text.size() <= width)
        return text;
    // Sizes here are bytes: width 16 keeps 13, 7 before the dots and 6 after.
    size_t kept = width - mark, head = (kept + 1) / 2, tail = kept - head;
    // Never part a UTF-8 character: move each cut back to a character's start.
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xc0) == 0x80)
        --head;
    size_t tail_start = text.size() - tail;
    while (tail_start < text.size() && (static_cast<unsigned char>(text[tail_start]) & 0xc0) == 0x80)
        ++tail_start;
    return text.substr(0, head) + "..." + text.substr(tail_start);
}

} // namespace map_view
