/*
 * Formats a record as one text line in a fixed order, from sequence number to stack, with
 * arguments, result and effects all going through one formatter that picks the notation by kind.
 */
#include "recording/history_record.h"

// The key goes out before the kind is looked at: a region keyed " map=" at 0x1000 with length 4096
// gives " map=0x1000:4096".
static void put_value(line_builder *line, const history_field &field) {
    put_bytes(line, field.key, field.key_length);
    switch (field.kind) {
    case history_decimal:
        put_decimal(line, field.value);
        break;
    case history_address:
        put_hex(line, field.value);
        break;
    case history_region:
        put_hex(line, field.value);
        put_char(line, ':');
        put_decimal(line, field.length);
        break;
    case history_word:
        break;
    case history_quoted:
        put_quoted(line, field.text, field.length);
        break;
    }
}

void history_put_record(line_builder *line, const history_record *record) {
    put_decimal(line, record->seq);
    put_char(line, ' ');
    put_decimal(line, record->time);
    put_char(line, ' ');
    put_decimal(line, record->tid);
    put_char(line, ' ');
    put_text(line, record->call);
    for (int i = 0; i < record->argument_count; ++i)
        put_value(line, record->arguments[i]);
    put_text(line, " -> ");
    // The arrow's trailing space separates this field, so its key must not start with one.
    put_value(line, record->result);
    for (int i = 0; i < record->effect_count; ++i)
        put_value(line, record->effects[i]);
    // A nonzero node wins even if frames are set; with neither, the line ends after the effects.
    if (record->stack_node) {
        put_text(line, " st=");
        put_decimal(line, record->stack_node);
    } else if (record->frame_count) {
        put_text(line, " at=");
        for (int i = 0; i < record->frame_count; ++i) {
            if (i)
                put_char(line, ',');
            put_hex(line, record->frames[i]);
        }
    }
}
