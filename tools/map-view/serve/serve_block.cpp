/*
 * Rebuilds who held what after a given record, then uses the record numbers found there to fetch
 * one block's placing record and its in-place resizes from the file again. Those records are
 * written out as JSON in the order the holdings list them. Nothing is kept between calls, so each
 * request pays for its own replay and reads.
 */
#include "serve_block.h"

#include "serve_before.h"
#include "text.h"

namespace map_view::serve {

namespace {

// Writes its own leading comma, so a field must already stand before it: "size" and 64 add
// ,"size":64. The key is not escaped.
void append_number_field(std::string &out, const char *key, uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

// A record as the page says it: its call and arguments, and the usage the
// block has after it.
void append_block_record(std::string &out, const history::record &r) {
    out += "{\"record\":" + std::to_string(r.seq);
    append_number_field(out, "call", static_cast<uint64_t>(r.call));
    append_number_field(out, "size", r.size);
    append_number_field(out, "count", r.count);
    append_number_field(out, "align", r.align);
    out += ",\"ptr\":\"" + hex_address(r.ptr) + "\",\"label\":";
    append_json_string(out, printable_label(r.label));
    // A record with no usage effect is written with usage 0, so the field is present either way.
    const history::effect *usage = r.find(history::effect_kind::usage);
    append_number_field(out, "usage", usage ? usage->value : 0);
    out += '}';
}

bool record_at(const history_index &index, uint64_t seq, history::record *out,
               std::string *error) {
    std::vector<history::record> one;
    if (!index.records_at(seq, 1, &one, error))
        return false;
    // A read can succeed yet return nothing, so emptiness is tested before one[0] is touched.
    if (one.empty() || one[0].seq != seq) {
        *error = "record " + std::to_string(seq) + " does not read again";
        return false;
    }
    *out = std::move(one[0]);
    return true;
}

} // namespace

bool block_before_json(const history_index &index, uint64_t at, uint64_t header,
                       std::string *out, std::string *error) {
    holdings held;
    if (!holdings_at(index, at, &held, error))
        return false;
    // Only the exact header address matches; an address inside the block finds nothing.
    auto h = held.by_header.find(header);
    if (h == held.by_header.end()) {
        *error = "no block at " + hex_address(header) + " is held after record " +
                 std::to_string(at);
        return false;
    }
    history::record r;
    if (!record_at(index, h->second.placed, &r, error))
        return false;
    *out = "{\"placed\":";
    append_block_record(*out, r);
    *out += ",\"resized\":[";
    auto resized = held.resized.find(header);
    if (resized != held.resized.end())
        for (size_t i = 0; i < resized->second.size(); ++i) {
            // Failing here leaves *out half written, so its text counts only when the result is
            // true.
            if (!record_at(index, resized->second[i].record, &r, error))
                return false;
            if (i)
                *out += ',';
            append_block_record(*out, r);
        }
    *out += "]}";
    return true;
}

} // namespace map_view::serve
