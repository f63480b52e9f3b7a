// The compact form of a history (versions 3 to 6) turned back into its text:
// every item into the very line the recorder encoded, so that everything
// that reads text reads compact histories too. The text is version 2's, and
// its first line says so.
#ifndef MAP_VIEW_COMPACT_DECODE_H
#define MAP_VIEW_COMPACT_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recording/compact.h"
#include "recording/compact_rules.h"

namespace map_view::history {

// Whether text starts as a compact history does (its first line).
bool is_compact(std::string_view start);
// Whether `start`, shorter than a compact first line, may still become one.
bool could_be_compact(std::string_view start);

class compact_decoder {
public:
    // Decodes the next piece of the form (the first piece starting with its
    // first line), appending whole lines with their newlines to *out; the
    // bytes of an item cut by the piece's end wait for the next one. False
    // with *error when the bytes are not the form.
    bool feed(std::string_view piece, std::string *out, std::string *error);
    // Bytes of an item still waiting: at the end, the history was cut.
    bool pending() const { return carry_.size() > carry_at_; }

    // Starts again at a frame after the first, which begins with the
    // registers and defines its own shapes.
    void resume();

private:
    struct cursor;      // an item's bytes as they are read
    struct record_line; // a record's line as its slots are decoded
    // One item from carry_ at carry_at_; false when it is not all there yet
    // (*error empty) or is not an item (*error set).
    bool item(std::string *out, std::string *error);
    // The item after its tag. False only when it is not an item (*error
    // set); one not all there yet leaves the cursor short.
    bool item_of_kind(uint8_t tag, cursor *c, std::string *out, std::string *error);
    bool stack_item(cursor *c, std::string *out, std::string *error);
    bool shape_item(cursor *c, std::string *error);
    bool columns_item(uint8_t tag, cursor *c, std::string *error);
    void registers_item(uint8_t tag, cursor *c);
    bool record_item(uint8_t tag, cursor *c, std::string *out, std::string *error);
    // A shape made ready for decoding: its literal text, and for each slot
    // where the text before it ends and what its key is.
    struct compiled {
        std::string text;
        struct slot {
            uint32_t text_end; // the literal text before the slot ends here
            uint8_t kind;      // compact_slot
            compact_key key;   // what the field's key says about the value
        };
        std::vector<slot> slots;
        bool aligned = false; // the call is an aligned one
        std::string error;    // why it cannot be decoded, or empty
    };
    static compiled compile(std::string_view shape);
    bool record(const compiled &shape, size_t *at, std::string *out, std::string *error);
    uint8_t time_byte();
    uint32_t time_bit(compact_probability *p);
    bool time_miss(uint32_t context, uint64_t *miss);

    std::string carry_;
    size_t carry_at_ = 0;
    bool started_ = false;
    compact_registers registers_{};
    std::vector<compiled> compiled_; // the frame's shapes, in order
    int version_ = 0;                // the first line's; 0 for a frame resumed
    bool paced_ = false;             // times and stacks told from the stacks before (6)
    bool in_columns_ = false;        // a columns item came: values are read from it
    std::string column_[compact_columns];
    size_t column_at_[compact_columns] = {};
    compact_recent recent_{};        // the frame's recent blocks
    compact_pace pace_{};            // what the frame's stacks tell of the next record
    compact_time_model time_model_{}; // the frame's time coder's probabilities
    // The time column's range decoder: the code and range, and a column
    // read past its end.
    uint32_t time_code_ = 0, time_range_ = 0;
    bool time_short_ = false;
    // The record's line as it is made: written in place, then appended whole.
    std::vector<char> line_ = std::vector<char>(1024);
};

} // namespace map_view::history

#endif
