/*
 * Gathers the distinct strategies of records into a list, one record at a time, and turns that
 * list into the text shown.
 */
#include "strategy_seen.h"

#include <algorithm>

#include "text.h"

namespace map_view::history {

void note_strategy(const record &r, strategy_seen *seen) {
    if (!r.has(has_how))
        return;
    // The pair is compared whole, so one strategy read with two different asked values makes two
    // entries.
    std::pair<strategy, std::string> read{r.how, r.has(has_asked) ? quoted_program(r.asked) : ""};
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
