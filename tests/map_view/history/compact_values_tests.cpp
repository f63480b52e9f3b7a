// The recorder encodes a record from its values, with no line between: the
// items must be the very bytes the line encoder gives for the record's line,
// record by record, column by column, and the line must be the one the text
// form writes. A record the values cannot give (a number out of turn, frames
// inline, a shape too long, the shape table full) falls back to its line,
// and the two writers stay in step after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording/compact.h"
#include "recording/history_record.h"

namespace {

// Keeps the key and text pointers as given, so the strings behind them must outlive the field. The
// key is the literal text printed before the value, its leading space and equals sign included, as
// in " size=". A result has no key, so it passes an empty one.
history_field field(const char *key, history_value_kind kind, uint64_t value = 0,
                    uint64_t length = 0, const char *text = nullptr) {
    history_field f{};
    f.key = key;
    // The length is kept in eight bits, so a key must stay under 256 bytes or the stored length
    // wraps.
    f.key_length = static_cast<uint8_t>(strlen(key));
    f.kind = kind;
    f.value = value;
    f.length = length;
    f.text = text;
    return f;
}

history_field decimal(const char *key, uint64_t value) {
    return field(key, history_decimal, value);
}
// Prints as hex with 0x in front, zero included: the reuse case expects 0x0 where a failed malloc
// expects the word null.
history_field address(const char *key, uint64_t value) {
    return field(key, history_address, value);
}
// The base goes in value and the byte count in length, and they print as one item: " map=" with
// block and 4096 gives map=0x7f3a5c000000:4096.
history_field region(const char *key, uint64_t base, uint64_t length) {
    return field(key, history_region, base, length);
}
// A word has no value; its whole text travels as the key and prints as it stands. An argument or
// effect therefore brings its own leading space, as in " how=first_fit", while a result such as
// "ok" does not.
history_field word(const char *text) { return field(text, history_word); }
// Takes raw bytes with an explicit length; escaping is left to the text form, so callers pass the
// bytes unescaped.
history_field quoted(const char *key, const char *bytes, size_t length) {
    return field(key, history_quoted, 0, length, bytes);
}
// For plain strings only: strlen stops at the first zero byte.
history_field quoted(const char *key, const char *bytes) {
    return quoted(key, bytes, strlen(bytes));
}

// One link of a stack tree: a record names its stack by the id of one node, and parent leads on
// from there. The cases give 0 as the parent of a node that has none above it.
struct node {
    uint32_t id, parent;
    uint64_t address;
};

// Owns everything a record points at, so that record_of can lend out pointers into it. The line
// and the values are written out separately by hand and must describe the same record; the test
// checks that before it encodes anything.
struct record_case {
    std::string line; // as the text form writes it
    // Sent to both writers ahead of the record, so that the id in stack_node is already defined
    // when the record uses it.
    std::vector<node> nodes_before;
    uint64_t seq, time, tid;
    const char *call;
    std::vector<history_field> arguments;
    history_field result;
    std::vector<history_field> effects;
    // A nonzero id prints as st=. With 0 the frames print as at= instead, and with no frames
    // either the line ends after the effects, as in "25 24 12 exit -> ok".
    uint32_t stack_node;
    std::vector<uintptr_t> frames;
    bool direct;       // encoded from the values, not through the line
    bool frame_before; // a frame ends before it, as when the buffer goes out
};

// Borrows the vectors' storage without copying, so the record is good only while c lives and its
// vectors are left unchanged.
history_record record_of(const record_case &c) {
    history_record r{};
    r.seq = c.seq;
    r.time = c.time;
    r.tid = c.tid;
    r.call = c.call;
    r.arguments = c.arguments.data();
    r.argument_count = static_cast<int>(c.arguments.size());
    r.result = c.result;
    r.effects = c.effects.data();
    r.effect_count = static_cast<int>(c.effects.size());
    r.stack_node = c.stack_node;
    r.frames = c.frames.data();
    r.frame_count = static_cast<int>(c.frames.size());
    return r;
}

// Makes the output comparable as a string. The length is explicit because encoded bytes may
// include zeros; n must not exceed the size of out.
std::string bytes_of(const std::vector<uint8_t> &out, size_t n) {
    return std::string(reinterpret_cast<const char *>(out.data()), n);
}

// Two writers side by side: one given the values, one the lines.
struct writers {
    compact_writer values{}, lines{};
    // EXPECT is used because a constructor cannot hold ASSERT, which needs to return from a void
    // function; a failed open is reported and the test goes on.
    writers() {
        EXPECT_TRUE(compact_open(&values));
        EXPECT_TRUE(compact_open(&lines));
    }

    // Encoding changes the writer's state, so each line must be given to a writer once, and in
    // order. A second call for the same line would start from different registers.
    std::string encode_line(compact_writer *w, const std::string &line) {
        std::vector<uint8_t> out(compact_bound(line.size()));
        return bytes_of(out, compact_encode(w, line.data(), line.size(), out.data()));
    }

    // Defines a node in both writers and compares the bytes. Unlike a record, a node is expected
    // to go the direct way each time; the fallback is still taken on a refusal, so that one
    // failure does not put the two writers out of step for the rest of the test.
    void stack_node(const node &n) {
        // Node 2 with parent 1 and address 0x402000 becomes "stack 2 1 0x402000".
        std::string line = "stack " + std::to_string(n.id) + " " + std::to_string(n.parent) +
                           " 0x" + hex(n.address);
        std::vector<uint8_t> out(compact_bound(line.size()));
        size_t written;
        bool direct = compact_encode_stack_node(&values, n.id, n.parent, n.address, out.data(),
                                                &written);
        // Bytes are taken before the outcome is looked at, so the encoder has to set written even
        // when it refuses. Anything it wrote by then stays in front of the line's own items.
        std::string from_values = bytes_of(out, written);
        if (!direct)
            from_values += encode_line(&values, line);
        EXPECT_TRUE(direct) << line;
        EXPECT_EQ(from_values, encode_line(&lines, line)) << line;
    }

    // The record both ways; whether the values gave it.
    bool record(const history_record &r, const std::string &line) {
        // The line's bound also serves the direct encoder, since both ways must give the same
        // bytes.
        std::vector<uint8_t> out(compact_bound(line.size()));
        size_t written;
        // On false the same writer takes the line instead, exactly as a caller of the encoder
        // would have to. The lines writer takes the line in either case, which is what keeps the
        // pair comparable from record to record.
        bool direct = compact_encode_record(&values, &r, out.data(), &written);
        std::string from_values = bytes_of(out, written);
        if (!direct)
            from_values += encode_line(&values, line);
        EXPECT_EQ(from_values, encode_line(&lines, line)) << line;
        // Left to the caller to judge, because for some records the fallback is the right outcome.
        return direct;
    }

    // Columns gather across a whole frame, so a difference in them shows only here and not in
    // record. They are taken from both writers before either is marked, because the mark begins
    // the next frame. Both writers must be marked together or their later items would differ.
    void end_frame() {
        // The extra byte keeps the buffer from being empty when a frame has no column bytes.
        std::vector<uint8_t> a(compact_columns_bytes(&values) + 1),
            b(compact_columns_bytes(&lines) + 1);
        std::string columns_a = bytes_of(a, compact_take_columns(&values, a.data()));
        std::string columns_b = bytes_of(b, compact_take_columns(&lines, b.data()));
        EXPECT_EQ(columns_a, columns_b);
        compact_mark_frame(&values);
        compact_mark_frame(&lines);
    }

    // Lowercase, with no prefix and no leading zeros, to match the text form. The longest value
    // takes 16 digits and a terminator, which fits in 20.
    static std::string hex(uint64_t v) {
        char text[20];
        snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
        return text;
    }
};

// The result is cut by the builder's length, not by a terminator, and holds no newline, as the
// expected lines have none.
std::string formatted(const history_record &r) {
    std::vector<char> text(64 * 1024);
    line_builder line = make_line(text.data(), text.size());
    history_put_record(&line, &r);
    return std::string(text.data(), line.length);
}

TEST(compact_values, every_record_the_recorder_makes_gives_its_lines_items) {
    // The base for the addresses below. A pointer handed out lies 0x50 past its block: the second
    // record's 0x108 belongs to a block at 0xb8, which is 184, the real= size of the first block
    // it was split after.
    const uint64_t block = 0x7f3a5c000000;
    // Nine bytes without the terminator, chosen for escaping: a control byte, quotes, a backslash,
    // 0x7f and 0xff. The space prints as itself, the others except the letters as \x and two
    // digits.
    const char label_bytes[] = "a\x01 \"q\"\\\x7f\xff";
    // One running history, not independent cases. Each record is encoded against the state left by
    // those before it, so moving, dropping or inserting one changes the deltas and possibly the
    // direct flag of later ones. Sequence numbers run from 1 to 22, then skip 23 on purpose. The
    // frame_before flags cut the list into three frames: records 1 to 9, 10 to 21, and 22 to 25.
    const record_case cases[] = {
        {"1 5 10 malloc size=100 how=first_fit -> 0x7f3a5c000050 real=184 "
         "map=0x7f3a5c000000:4096 name=\"\" id=0 usage=184 st=3",
         {{1, 0, 0x401000}, {2, 1, 0x402000}, {3, 2, 0x403000}}, 1, 5, 10, "malloc",
         {decimal(" size=", 100), word(" how=first_fit")}, address("", block + 0x50),
         {decimal(" real=", 184), region(" map=", block, 4096), quoted(" name=", ""),
          decimal(" id=", 0), decimal(" usage=", 184)},
         3, {}, true, false},
        {"2 6 10 malloc_name size=10 label=\"Test Allocation: 1\" how=first_fit -> "
         "0x7f3a5c000108 real=96 split=0x7f3a5c000000 name=\"Test Allocation: 1\" id=1 "
         "usage=96 st=4",
         {{4, 1, 0x404000}}, 2, 6, 10, "malloc_name",
         {decimal(" size=", 10), quoted(" label=", "Test Allocation: 1"),
          word(" how=first_fit")},
         address("", block + 0x108),
         {decimal(" real=", 96), address(" split=", block),
          quoted(" name=", "Test Allocation: 1"), decimal(" id=", 1), decimal(" usage=", 96)},
         4, {}, true, false},
        // Another thread; a stack met before, told by its delta.
        {"3 7 11 free ptr=0x7f3a5c000108 -> ok free=0x7f3a5c0000b8 st=2",
         {}, 3, 7, 11, "free", {address(" ptr=", block + 0x108)}, word("ok"),
         {address(" free=", block + 0xb8)}, 2, {}, true, false},
        {"4 8 10 malloc size=8 how=first_fit -> 0x7f3a5c000108 real=88 take=0x7f3a5c0000b8 "
         "name=\"Test Allocation: 1\" id=2 usage=88 st=2",
         {}, 4, 8, 10, "malloc", {decimal(" size=", 8), word(" how=first_fit")},
         address("", block + 0x108),
         {decimal(" real=", 88), address(" take=", block + 0xb8),
          quoted(" name=", "Test Allocation: 1"), decimal(" id=", 2), decimal(" usage=", 88)},
         2, {}, true, false},
        // The strategy asked for, and a label, with bytes the line escapes.
        {"5 9 10 malloc_name size=4000 label=\"a\\x01 \\x22q\\x22\\x5c\\x7f\\xff\" how=none "
         "asked=\"fast\\x22est\" -> 0x7f3a5d000050 real=4080 searched=4 "
         "map=0x7f3a5d000000:8192 name=\"a\\x01 \\x22q\\x22\\x5c\\x7f\\xff\" id=3 usage=4080 "
         "st=4",
         {}, 5, 9, 10, "malloc_name",
         {decimal(" size=", 4000), quoted(" label=", label_bytes, sizeof label_bytes - 1),
          word(" how=none"), quoted(" asked=", "fast\"est")},
         address("", block + 0x1000050),
         {decimal(" real=", 4080), decimal(" searched=", 4),
          region(" map=", block + 0x1000000, 8192),
          quoted(" name=", label_bytes, sizeof label_bytes - 1), decimal(" id=", 3),
          decimal(" usage=", 4080)},
         4, {}, true, false},
        {"6 10 10 free ptr=0x7f3a5d000050 -> ok free=0x7f3a5d000000 "
         "unmap=0x7f3a5d000000:8192 st=4",
         {}, 6, 10, 10, "free", {address(" ptr=", block + 0x1000050)}, word("ok"),
         {address(" free=", block + 0x1000000), region(" unmap=", block + 0x1000000, 8192)},
         4, {}, true, false},
        {"7 11 10 munmap base=0x7f3a5d000000 len=8192 -> failed errno=EINVAL st=4",
         {}, 7, 11, 10, "munmap",
         {address(" base=", block + 0x1000000), decimal(" len=", 8192)},
         word("failed errno=EINVAL"), {}, 4, {}, true, false},
        // Aligned: real= is not the request's, and the block handed out is
        // the lead's.
        {"8 12 10 posix_memalign align=64 size=100 how=best_fit -> 0x7f3a5c000190 real=248 "
         "take=0x7f3a5c000108 lead=0x7f3a5c000140 name=\"\" id=4 usage=184 st=4",
         {}, 8, 12, 10, "posix_memalign",
         {decimal(" align=", 64), decimal(" size=", 100), word(" how=best_fit")},
         address("", block + 0x190),
         {decimal(" real=", 248), address(" take=", block + 0x108),
          address(" lead=", block + 0x140), quoted(" name=", ""), decimal(" id=", 4),
          decimal(" usage=", 184)},
         4, {}, true, false},
        {"9 12 10 realloc ptr=0x7f3a5c000190 size=16 how=first_fit -> 0x7f3a5c000190 "
         "resize=0x7f3a5c000140 usage=96 st=4",
         {}, 9, 12, 10, "realloc",
         {address(" ptr=", block + 0x190), decimal(" size=", 16), word(" how=first_fit")},
         address("", block + 0x190),
         {address(" resize=", block + 0x140), decimal(" usage=", 96)}, 4, {}, true, false},
        // A frame ends: the next records' times, addresses and stack deltas
        // go to the columns.
        {"10 13 10 realloc ptr=0x7f3a5c000190 size=9000 how=first_fit -> 0x7f3a5c100050 "
         "move=0x7f3a5c000140 real=9088 searched=9 map=0x7f3a5c100000:12288 name=\"\" id=5 "
         "usage=9088 st=1",
         {}, 10, 13, 10, "realloc",
         {address(" ptr=", block + 0x190), decimal(" size=", 9000), word(" how=first_fit")},
         address("", block + 0x100050),
         {address(" move=", block + 0x140), decimal(" real=", 9088), decimal(" searched=", 9),
          region(" map=", block + 0x100000, 12288), quoted(" name=", ""), decimal(" id=", 5),
          decimal(" usage=", 9088)},
         1, {}, true, true},
        {"11 13 10 free ptr=0x7f3a5c000190 via=realloc -> ok free=0x7f3a5c000140 st=1",
         {}, 11, 13, 10, "free", {address(" ptr=", block + 0x190), word(" via=realloc")},
         word("ok"), {address(" free=", block + 0x140)}, 1, {}, true, false},
        {"12 14 12 calloc count=3 size=5 how=worst_fit -> 0x7f3a5c000190 real=96 "
         "split=0x7f3a5c000108 name=\"\" id=6 usage=96 st=5",
         {{5, 4, 0x405000}}, 12, 14, 12, "calloc",
         {decimal(" count=", 3), decimal(" size=", 5), word(" how=worst_fit")},
         address("", block + 0x190),
         {decimal(" real=", 96), address(" split=", block + 0x108), quoted(" name=", ""),
          decimal(" id=", 6), decimal(" usage=", 96)},
         5, {}, true, false},
        {"13 15 12 calloc count=3 size=5 how=first_fit -> null errno=ENOMEM real=96 "
         "searched=12 mmap-failed=4096 st=5",
         {}, 13, 15, 12, "calloc",
         {decimal(" count=", 3), decimal(" size=", 5), word(" how=first_fit")},
         word("null errno=ENOMEM"),
         {decimal(" real=", 96), decimal(" searched=", 12), decimal(" mmap-failed=", 4096)}, 5,
         {}, true, false},
        {"14 15 12 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM "
         "refused st=5",
         {}, 14, 15, 12, "malloc", {decimal(" size=", UINT64_MAX), word(" how=first_fit")},
         word("null errno=ENOMEM"), {word(" refused")}, 5, {}, true, false},
        {"15 16 12 aligned_alloc align=3 size=5 how=first_fit -> null errno=EINVAL st=5",
         {}, 15, 16, 12, "aligned_alloc",
         {decimal(" align=", 3), decimal(" size=", 5), word(" how=first_fit")},
         word("null errno=EINVAL"), {}, 5, {}, true, false},
        {"16 16 12 malloc_usable_size ptr=0x7f3a5c100050 -> 9008 st=5",
         {}, 16, 16, 12, "malloc_usable_size", {address(" ptr=", block + 0x100050)},
         decimal("", 9008), {}, 5, {}, true, false},
        {"17 17 12 reuse size=5000 how=first_fit -> 0x0 st=5",
         {}, 17, 17, 12, "reuse", {decimal(" size=", 5000), word(" how=first_fit")},
         address("", 0), {}, 5, {}, true, false},
        // An address that is not a multiple of 8, and realloc to nothing.
        {"18 18 12 realloc ptr=0x7f3a5c000191 size=0 how=first_fit -> abort "
         "misuse=\"not a block in use\" st=5",
         {}, 18, 18, 12, "realloc",
         {address(" ptr=", block + 0x191), decimal(" size=", 0), word(" how=first_fit")},
         word("abort"), {quoted(" misuse=", "not a block in use")}, 5, {}, true, false},
        {"19 19 12 realloc ptr=0x7f3a5c000190 size=0 how=first_fit -> null "
         "free=0x7f3a5c000140 st=5",
         {}, 19, 19, 12, "realloc",
         {address(" ptr=", block + 0x190), decimal(" size=", 0), word(" how=first_fit")},
         word("null"), {address(" free=", block + 0x140)}, 5, {}, true, false},
        {"20 20 12 print_memory -> ok st=5", {}, 20, 20, 12, "print_memory", {}, word("ok"), {},
         5, {}, true, false},
        // The stack table full: the frames inline, through the line.
        {"21 21 12 free ptr=0x7f3a5c100050 -> ok free=0x7f3a5c100000 "
         "at=0x401234,0x400f00,0x400010",
         {}, 21, 21, 12, "free", {address(" ptr=", block + 0x100050)}, word("ok"),
         {address(" free=", block + 0x100000)}, 0, {0x401234, 0x400f00, 0x400010}, false,
         false},
        // The two writers still agree after it, in a frame of their own.
        {"22 22 12 malloc size=8 how=first_fit -> 0x7f3a5c100050 real=88 "
         "take=0x7f3a5c100000 name=\"\" id=7 usage=88 st=5",
         {}, 22, 22, 12, "malloc", {decimal(" size=", 8), word(" how=first_fit")},
         address("", block + 0x100050),
         {decimal(" real=", 88), address(" take=", block + 0x100000), quoted(" name=", ""),
          decimal(" id=", 7), decimal(" usage=", 88)},
         5, {}, true, true},
        // Out of turn: text, and a sync item before the next.
        {"24 23 12 free ptr=0x7f3a5c100050 -> ok free=0x7f3a5c100000 st=5",
         {}, 24, 23, 12, "free", {address(" ptr=", block + 0x100050)}, word("ok"),
         {address(" free=", block + 0x100000)}, 5, {}, false, false},
        {"25 24 12 exit -> ok", {}, 25, 24, 12, "exit", {}, word("ok"), {}, 0, {}, true, false},
    };
    writers w;
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.line);
        // The frame ends before the nodes are sent, so that they land in the same frame as the
        // record that needs them.
        if (c.frame_before)
            w.end_frame();
        for (const node &n : c.nodes_before)
            w.stack_node(n);
        history_record r = record_of(c);
        // Checked first because the line is the reference for the byte comparison: if it were not
        // this record's text, a mismatch below would say nothing about the encoder.
        EXPECT_EQ(formatted(r), c.line);
        EXPECT_EQ(w.record(r, c.line), c.direct);
    }
    // The last frame's columns would otherwise never be compared.
    w.end_frame();
}

// A free with `fields` decimal effects after its result, each key of 11
// bytes: a shape of its own for each count.
std::string line_with_fields(uint64_t seq, int fields, std::vector<history_field> *effects,
                             std::vector<std::string> *keys) {
    // With seq 1 and one field this gives "1 1 7 free ptr=0x1050 -> ok field1000=1". Time, thread,
    // call and pointer are fixed here and must match the record built by the caller.
    std::string line = std::to_string(seq) + " 1 7 free ptr=0x1050 -> ok";
    keys->clear();
    // All keys are made before any field points at one: growing the vector can move its strings
    // and leave earlier pointers dangling. Counting from 1000 keeps each number at four digits,
    // and so each key at the same length.
    for (int i = 0; i < fields; ++i)
        keys->push_back(" field" + std::to_string(1000 + i) + "=");
    effects->clear();
    for (int i = 0; i < fields; ++i) {
        // Points into keys, so the effects are valid only until the next call clears them.
        effects->push_back(decimal(keys->at(static_cast<size_t>(i)).c_str(), 1));
        line += keys->at(static_cast<size_t>(i)) + "1";
    }
    return line;
}

TEST(compact_values, a_shape_too_long_or_past_the_table_goes_through_the_line) {
    writers w;
    std::vector<history_field> effects;
    std::vector<std::string> keys;
    history_field ptr = address(" ptr=", 0x1050);
    // Shared by the lambda and the loop below, because the numbers must run on without a gap; a
    // skipped one would send a record as text for the wrong reason.
    uint64_t seq = 0;
    // Builds, checks and encodes the next record, and returns whether the values gave it. Two
    // calls with the same field count use the same shape.
    auto record = [&](int fields) {
        std::string line = line_with_fields(++seq, fields, &effects, &keys);
        history_record r{};
        r.seq = seq;
        r.time = 1;
        r.tid = 7;
        r.call = "free";
        r.arguments = &ptr;
        r.argument_count = 1;
        r.result = word("ok");
        r.effects = effects.data();
        r.effect_count = static_cast<int>(effects.size());
        EXPECT_EQ(formatted(r), line);
        return w.record(r, line);
    };
    // Each field adds 12 bytes to the shape, which holds 255. A record sent
    // as text leaves the registers behind it, so the next is out of turn and
    // goes as text too.
    EXPECT_TRUE(record(1));
    // Sixteen fields take 192 bytes and leave 63 for the rest of the shape. Twenty take 240 and
    // leave 15, which is too few.
    EXPECT_TRUE(record(16));
    EXPECT_FALSE(record(20));
    // This shape went through directly before, so only the number is at fault: record 3 went as
    // text and record 4 does not follow record 2. Sending it as text brings the writer back in
    // turn, and record 5 is direct again.
    EXPECT_FALSE(record(1));
    EXPECT_TRUE(record(1));
    // A frame defines 1,024 shapes at most; the next is text.
    w.end_frame();
    // The new frame starts with an empty table, so the shapes used above do not count. Keys k0 to
    // k1023 each make a new shape and fill it exactly.
    for (int shapes = 0; shapes < 1024; ++shapes) {
        // Must live as long as the arguments below, which point into it.
        std::string key = " k" + std::to_string(shapes) + "=";
        history_field arguments[] = {ptr, decimal(key.c_str(), 0)};
        history_record r{};
        r.seq = ++seq;
        r.time = 2;
        r.tid = 7;
        r.call = "free";
        r.arguments = arguments;
        r.argument_count = 2;
        r.result = word("ok");
        std::string line = std::to_string(seq) + " 2 7 free ptr=0x1050" + key + "0 -> ok";
        // ASSERT stops at the first failure; one record sent as text would put the next out of
        // turn and bury the cause in further failures.
        ASSERT_EQ(formatted(r), line);
        ASSERT_TRUE(w.record(r, line)) << shapes;
    }
    // The 1,025th shape of the frame finds the table full. The second try has the full table
    // against it still, and is also out of turn after the first.
    EXPECT_FALSE(record(2));
    EXPECT_FALSE(record(2));
    w.end_frame();
    // The same shape is direct once a new frame has emptied the table, and the text records before
    // it no longer hold it back.
    EXPECT_TRUE(record(2));
}

} // namespace
