// A history record held as values: the call word, each argument and effect
// as its key, the kind of its value and the value, the result, and the
// stack. The text form formats a line from it; the compact form encodes the
// values themselves, with no line between, and gives the same items as the
// line would.
#ifndef ALLOCATOR_HISTORY_RECORD_H
#define ALLOCATOR_HISTORY_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "lock/lock.h"
#include "report/line_format.h"

enum history_value_kind : uint8_t {
    history_decimal, // value, in decimal
    history_address, // value, as 0x and lower-case hexadecimal
    history_region,  // value:length, the base as an address
    history_word,    // no value: the key is the whole field (" how=first_fit", " refused")
    history_quoted,  // length bytes at text, quoted
};

struct history_field {
    const char *key; // what stands before the value, its space and '=' included: " size="
    const char *text;
    uint64_t value;
    uint64_t length;
    uint8_t key_length;
    history_value_kind kind;
};

struct history_record {
    uint64_t seq, time, tid;
    const char *call;
    const history_field *arguments;
    int argument_count;
    history_field result; // the field after "->", a key of its own without space or '='
    const history_field *effects;
    int effect_count;
    uint32_t stack_node; // st=; 0: the frames inline (at=), or none
    const uintptr_t *frames;
    int frame_count;
};

// The record as a line of the text form, without its newline.
ALLOCATOR_INTERNAL void history_put_record(line_builder *line, const history_record *record);

#endif
