/*
 * Words the refusal of an overlong line, quoting line_limit's own value.
 */
#include "line_limit.h"

namespace map_view {

std::string line_too_long(const char *what) {
    return std::string("not a ") + what + ": a line runs past " + std::to_string(line_limit) +
           " bytes with no newline";
}

} // namespace map_view
