// A compact history's text for the recorder's tests; other text as it is.
#include <string>

#include "compact_decode.h"

std::string compact_history_text(const std::string &text) {
    if (!map_view::history::is_compact(text))
        return text;
    map_view::history::compact_decoder decoder;
    std::string out, error;
    if (!decoder.feed(text, &out, &error))
        out += "\n(undecodable compact history: " + error + ")\n";
    return out;
}
