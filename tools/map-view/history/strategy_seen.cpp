#include "strategy_seen.h"

#include <algorithm>

namespace map_view::history {

namespace {

// The value asked for, quoted, with bytes that are not printable ASCII, the
// quote and the backslash as \xNN: it is whatever the environment held.
std::string quoted(const std::string &value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "\"";
    for (char c : value) {
        unsigned char byte = static_cast<unsigned char>(c);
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

} // namespace

void note_strategy(const record &r, strategy_seen *seen) {
    if (!r.has(has_how))
        return;
    std::pair<strategy, std::string> read{r.how, r.has(has_asked) ? quoted(r.asked) : ""};
    // A history reads one strategy, or a few: the list stays short.
    if (std::find(seen->read.begin(), seen->read.end(), read) == seen->read.end())
        seen->read.push_back(std::move(read));
}

std::string strategy_text(const strategy_seen &seen) {
    if (seen.read.empty())
        return "-";
    std::string text;
    for (const auto &[how, asked] : seen.read) {
        if (!text.empty())
            text += ", ";
        text += strategy_name(how);
        if (how == strategy::none && !asked.empty())
            text += " (asked " + asked + ": no such strategy, so no reuse)";
    }
    return text;
}

} // namespace map_view::history
