// The compact form of a history (versions 3, 4 and 5) turned back into its text:
// every item into the very line the recorder encoded, so that everything
// that reads text reads compact histories too. The text is version 2's, and
// its first line says so.
#ifndef MAP_VIEW_COMPACT_DECODE_H
#define MAP_VIEW_COMPACT_DECODE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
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

    std::string carry_;
    size_t carry_at_ = 0;
    bool started_ = false;
    compact_registers registers_{};
    std::vector<compiled> compiled_; // the frame's shapes, in order
    bool version_3_ = false;         // the first line said 3: no columns
    bool in_columns_ = false;        // a columns item came: values are read from it
    std::string column_[compact_columns];
    size_t column_at_[compact_columns] = {};
    compact_recent recent_{};        // the frame's recent blocks
    // The record's line as it is made: written in place, then appended whole.
    std::vector<char> line_ = std::vector<char>(1024);
};

// A compressed compact history decoded a few frames at a time, each frame on
// a thread of its own: a frame after the first starts with the registers and
// defines its own shapes, so frames decode apart, and their texts join in
// order.
class compact_frames {
public:
    compact_frames() = default;
    compact_frames(const compact_frames &) = delete;
    compact_frames &operator=(const compact_frames &) = delete;
    ~compact_frames();

    // The next decompressed bytes of the file, and where in them zstd frames
    // ended (offsets into `bytes`, in order).
    void add(std::string_view bytes, const std::vector<size_t> &frame_ends);
    // Whole frames waiting to be decoded.
    size_t waiting() const { return whole_.size(); }
    // Their bytes (some fifteenth of the text they decode into).
    size_t waiting_bytes() const { return whole_bytes_; }
    // Starts decoding the whole frames waiting, on a thread each, and
    // makes ready the text of the ones the call before started: while the
    // caller uses that text, these decode. At the end of the file (`last`)
    // the frame it stopped in is decoded too, and every text made ready.
    // False with *error when a frame is not the compact form.
    bool decode(bool last, std::string *error);
    // The text made ready comes in pieces of whole lines of some `bytes`
    // each (split on the decoding threads, so that whoever takes a piece
    // may keep it as it is).
    void set_piece_bytes(size_t bytes) { piece_bytes_ = bytes; }
    bool has_ready() const { return !ready_.empty(); }
    // The next piece ready, swapped into an empty *out, else appended.
    void take_ready(std::string *out);
    // At the end: the last frame stopped inside an item.
    bool pending() const { return pending_; }

private:
    struct round {
        std::vector<std::string> frames, errors;
        std::vector<std::vector<std::string>> pieces; // each frame's text, split
        std::vector<char> cut;
        std::vector<std::thread> threads;
        bool first = false; // frames[0] is the file's first frame
    };
    void start(round *r);
    // Waits for the round; makes its text ready. `ends` when it holds the
    // file's last frame, which alone may stop inside an item.
    bool finish(round *r, bool ends, std::string *error);

    std::vector<std::string> whole_;
    size_t whole_bytes_ = 0;
    std::string current_;
    std::vector<std::string> spare_; // kept for their room
    round rounds_[2];
    std::deque<std::string> ready_;
    size_t piece_bytes_ = 256 << 10;
    round *running_ = nullptr; // the round the last call started
    bool first_ = true; // the next frame is the file's first
    bool pending_ = false;
};

} // namespace map_view::history

#endif
