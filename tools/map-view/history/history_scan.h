// The record line read in one pass, for the history reader (history.cpp):
// a scanner that walks the line once, byte by byte, choosing each field by
// its first bytes and decoding its value where it stands. It takes only
// lines that are whole and well formed; for any other line it gives up
// without a message, and the reader parses that line again field by field,
// which says what is wrong. So the scanner decides nothing the field parser
// would decide otherwise: what it takes, the field parser reads into the
// same record.
#ifndef MAP_VIEW_HISTORY_SCAN_H
#define MAP_VIEW_HISTORY_SCAN_H

#include <cstdint>
#include <string_view>

#include "history.h"

namespace map_view::history {

// The arguments a call carries: all of `required`, and of `optional` any.
// In version 2, a call that takes how= may also take asked=.
struct call_arguments {
    uint16_t required, optional;
};

const call_arguments &arguments_of(call_kind call);

// The arguments a record of this call may carry in a history of `version`.
inline uint16_t allowed_arguments(call_kind call, int version) {
    const call_arguments &table = arguments_of(call);
    uint16_t allowed = table.required | table.optional;
    if (version >= 2 && (table.required & has_how))
        allowed |= has_asked;
    return allowed;
}

// Empties every field a record line sets, keeping the room its strings and
// vectors have grown.
void clear_record(record *r);

// Reads a record line (without its newline) into *r, st= left unexpanded;
// false for a line it does not take whole, *r then half-written.
bool scan_record(std::string_view line, const header &head, record *r);

// The field parser's reading of the same line (history.cpp), which says in
// *why what is wrong with a line it does not read.
bool parse_record_fields(std::string_view line, const header &head, record *r, std::string *why);

} // namespace map_view::history

#endif
