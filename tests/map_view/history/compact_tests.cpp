// The compact form: every line the encoder is given comes back from the
// decoder byte for byte, whatever it holds and however the bytes are cut
// into pieces; the values a line lets the reader work out take no room;
// damaged and cut input is told apart; and the reader reads a compact
// history as the text it was made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zstd.h>

#include "compact_decode.h"
#include "history.h"
#include "recording/compact.h"

using namespace map_view::history;

namespace {

const std::string header = "allocator-history 2\n"
                           "pid 10\n"
                           "ppid 1\n"
                           "program \"/bin/fixture\"\n"
                           "page-size 4096\n"
                           "start 2026-12-22T09:10:11.123456Z\n"
                           "frames 3\n";

// The text's lines after its first, encoded, with a new frame every
// `frame_lines` lines (0: one frame), noting where each frame starts; each
// frame after the first has its columns ahead of its items, as the recorder
// writes them. Version 6, or 5 as the recorder wrote it before.
std::string encode(const std::string &text, size_t frame_lines = 0,
                   std::vector<size_t> *frame_starts = nullptr, int version = 6) {
    static compact_writer writer; // too large for a test's stack
    EXPECT_TRUE(compact_open(&writer));
    writer.version = static_cast<uint8_t>(version);
    std::string out = version == 6 ? COMPACT_FIRST_LINE : COMPACT_FIRST_LINE_5, frame;
    auto end_frame = [&] {
        std::vector<uint8_t> columns(compact_columns_bytes(&writer));
        size_t n = compact_take_columns(&writer, columns.data());
        out.append(reinterpret_cast<const char *>(columns.data()), n);
        out += frame;
        frame.clear();
    };
    size_t at = text.find('\n') + 1, lines = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::vector<uint8_t> item(compact_bound(end - at));
        size_t n = compact_encode(&writer, text.data() + at, end - at, item.data());
        EXPECT_LE(n, item.size());
        frame.append(reinterpret_cast<const char *>(item.data()), n);
        if (frame_lines && ++lines % frame_lines == 0) {
            end_frame();
            compact_mark_frame(&writer);
            if (frame_starts)
                frame_starts->push_back(out.size());
        }
        at = end + 1;
    }
    end_frame();
    return out;
}

// The decoder's text for `packed` fed `piece` bytes at a time.
std::string decode(const std::string &packed, size_t piece, std::string *error = nullptr,
                   bool *pending = nullptr) {
    compact_decoder decoder;
    std::string out, why;
    for (size_t at = 0; at < packed.size(); at += piece)
        if (!decoder.feed(std::string_view(packed).substr(at, piece), &out, &why))
            break;
    if (error)
        *error = why;
    if (pending)
        *pending = decoder.pending();
    return out;
}

struct round_trip_case {
    const char *what;
    std::string lines; // after the header
};

TEST(compact, every_line_comes_back_byte_for_byte) {
    std::string frames300 = "at=";
    for (int i = 0; i < 300; ++i)
        frames300 += (i ? ",0x" : "0x") + std::to_string(400000 + i * 37);
    std::string many_fields = "3 9 10 free ptr=0x100050 -> ok";
    for (int i = 0; i < 120; ++i)
        many_fields += " x" + std::to_string(i) + "=1";
    const round_trip_case cases[] = {
        {"a version 2 walk",
         "module base=0x400000 build-id=- path=\"/bin/fixture\"\n"
         "stack 1 0 0x401000\n"
         "stack 2 1 0x402000\n"
         "stack 3 2 0x403000\n"
         "1 5 10 malloc size=100 how=first_fit -> 0x100050 real=184 map=0x100000:4096 name=\"\" "
         "id=0 usage=184 st=3\n"
         "stack 4 1 0x404000\n"
         "2 6 10 malloc_name size=10 label=\"two\" how=first_fit -> 0x100108 real=96 "
         "split=0x100000 name=\"two\" id=1 usage=96 st=4\n"
         "3 7 11 free ptr=0x100108 -> ok free=0x1000b8 at=0x405000\n"
         "4 8 10 malloc size=8 how=first_fit -> 0x100108 real=88 take=0x1000b8 name=\"two\" id=2 "
         "usage=88 st=2\n"
         "5 9 10 malloc size=4000 how=none asked=\"fastest\" -> 0x200050 real=4080 "
         "map=0x200000:4096 name=\"\" id=3 usage=4080\n"
         "6 10 10 free ptr=0x200050 -> ok free=0x200000 unmap=0x200000:4096\n"
         "7 11 10 munmap base=0x200000 len=4096 -> failed errno=EINVAL\n"
         "8 12 10 exit -> ok\n"},
        {"a snapshot, aligned calls, realloc in place and moving, calloc, errors",
         "snapshot next-id=57\n"
         "region base=0x7f3a5c000000 len=8192\n"
         "block at=0x7f3a5c000000 size=4096 usage=200 id=3 name=\"par ser\\x22\"\n"
         "end-snapshot\n"
         "1 3 10 posix_memalign align=64 size=100 how=best_fit -> 0x7f3a5c000140 real=248 "
         "take=0x7f3a5c001000 lead=0x7f3a5c0000f0 name=\"\" id=57 usage=184\n"
         "2 4 10 realloc ptr=0x7f3a5c000140 size=16 how=first_fit -> 0x7f3a5c000140 "
         "resize=0x7f3a5c0000f0 usage=96\n"
         "3 4 10 realloc ptr=0x7f3a5c000140 size=9000 how=first_fit -> 0x7f3a5c100050 "
         "move=0x7f3a5c0000f0 real=9088 searched=2 map=0x7f3a5c100000:12288 name=\"\" id=58 "
         "usage=9088\n"
         "4 2 10 free ptr=0x7f3a5c000140 via=realloc -> ok free=0x7f3a5c0000f0\n"
         "5 9 12 calloc count=3 size=5 how=worst_fit -> null errno=ENOMEM real=96 "
         "searched=4 mmap-failed=4096\n"
         "6 9 12 malloc size=18446744073709551615 how=first_fit -> null errno=ENOMEM refused\n"
         "7 10 12 malloc_usable_size ptr=0x7f3a5c100050 -> 9008\n"
         "8 10 12 free ptr=0x1234567 -> abort misuse=\"not a block in use\"\n"},
        {"what the encoder cannot shape goes out as text and the rest goes on",
         "stack 1 0 0x401000\n"
         "stack 3 1 0x402000\n"
         "stack 4 9 0x402000\n"
         "stack 5 4 0x0A\n"
         "1 5 10 malloc size=007 how=first_fit -> 0x0A real=184 id=0 usage=184 st=4\n"
         "5 6 10 free ptr=0x0 -> ok st=1\n"
         "6 7 10 free ptr=0xffffffffffffffff -> ok free=0xffffffffffffffaf st=5\n"
         "7 8 10 free ptr=0x1 -> ok free=0x3 " + frames300 + "\n" +
         many_fields + "\n"
         "8 1 10 weird key=0x10:x other=\"\" \"quoted word\" -> 12:34 st=99999999999999999999\n"
         "9 0 18446744073709551615 free ptr=0x8 -> ok\n"
         "10 18446744073709551615 1 free ptr=0x8 -> ok\n"
         "not a line of any kind\n"
         "\n"},
    };
    for (const round_trip_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = header + c.lines;
        for (size_t frame_lines : {0, 1, 3}) {
            std::vector<size_t> starts;
            std::string packed = encode(text, frame_lines, &starts);
            // Each frame decodes on its own, into its own lines.
            std::string by_frames;
            starts.insert(starts.begin(), 0);
            starts.push_back(packed.size());
            for (size_t i = 0; i + 1 < starts.size(); ++i) {
                compact_decoder alone;
                if (i > 0)
                    alone.resume();
                std::string error;
                EXPECT_TRUE(alone.feed(packed.substr(starts[i], starts[i + 1] - starts[i]),
                                       &by_frames, &error))
                    << "frame " << i << ": " << error;
            }
            EXPECT_EQ(by_frames, text) << "frames of " << frame_lines << " lines, decoded apart";
            for (size_t piece : {size_t(1), size_t(7), packed.size()}) {
                std::string error;
                bool pending = true;
                EXPECT_EQ(decode(packed, piece, &error, &pending), text)
                    << "frames of " << frame_lines << " lines, pieces of " << piece;
                EXPECT_EQ(error, "");
                EXPECT_FALSE(pending);
            }
        }
    }
}

// A run of records as a program makes them: what can be worked out from the
// line takes no bytes, the rest a byte or two.
TEST(compact, predicted_values_take_no_room) {
    std::string text = header + "stack 1 0 0x401000\n";
    uint64_t block = 0x7f0000001000;
    for (int i = 1; i <= 1000; ++i) {
        char header_text[32], pointer_text[32];
        snprintf(header_text, sizeof header_text, "0x%llx",
                 static_cast<unsigned long long>(block));
        snprintf(pointer_text, sizeof pointer_text, "0x%llx",
                 static_cast<unsigned long long>(block + 80));
        if (i % 2)
            text += std::to_string(i) + " " + std::to_string(i * 3) + " 7 malloc size=40 " +
                    "how=first_fit -> " + pointer_text + " real=120 take=" + header_text +
                    " name=\"\" id=" + std::to_string(i / 2) + " usage=120 st=1\n";
        else
            text += std::to_string(i) + " " + std::to_string(i * 3) + " 7 free ptr=" +
                    pointer_text + " -> ok free=" + header_text + " st=1\n";
        if (i % 2 == 0)
            block += 120;
    }
    std::string packed = encode(text);
    EXPECT_EQ(decode(packed, packed.size()), text);

    // A malloc: its shape, the time, the size and the block (5 bytes); a
    // free: its shape, the time and the pointer (3). Results, headers, real
    // sizes, usages, ids and the stack are left out: each of them would add
    // 500 bytes or more.
    EXPECT_LT(packed.size(), encode(header).size() + 1000 * 4);
}

TEST(compact, damaged_input_is_named_and_a_cut_item_waits) {
    std::string text = header + "stack 1 0 0x401000\n"
                                "1 5 10 free ptr=0x100050 -> ok free=0x100000 st=1\n";
    std::string packed = encode(text);
    struct damage {
        const char *what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"an unknown item", COMPACT_FIRST_LINE "\x09", "unknown item 9"},
        {"coded columns in version 5", COMPACT_FIRST_LINE_5 "\x08", "unknown item 8"},
        {"a record of a shape never defined", COMPACT_FIRST_LINE "\x12", "record of shape 2, which is not defined"},
        {"a stack node whose parent comes after it", COMPACT_FIRST_LINE "\x01\x05\x02",
         "stack node 1 has no parent before it"},
        {"a shape with an unknown slot", COMPACT_FIRST_LINE "\x02\x01\x1f\x10",
         "unknown slot 31 in a shape"},
        {"not the compact form", "allocator-history 2\n", "not a compact history"},
        // Three empty columns, then a record whose time is in the column.
        {"a record past its frame's columns",
         std::string(COMPACT_FIRST_LINE "\x06") + std::string(3, '\0') +
             "\x02\x0a\x01 \x02 \x04 free\x10",
         "record 1 runs past its frame's columns"},
        {"columns in version 3", COMPACT_FIRST_LINE_3 "\x06", "unknown item 6"},
        // A free naming the fifth recent block of a frame that has none.
        {"a recent block the frame does not have",
         std::string(COMPACT_FIRST_LINE "\x02\x10\x01 \x02 \x04 free ptr=\x0f") + "\x10\x02\x05",
         "record 1 names recent block 5, which it does not have"},
        // Coded columns whose time column is empty, then a frame and a record
        // whose time is in it.
        {"a coded time column that ends before its record's time",
         std::string(COMPACT_FIRST_LINE "\x08") + std::string(4, '\0') + "\x05" +
             std::string(8, '\0') + "\x02\x0a\x01 \x02 \x04 free\x10",
         "record 1 runs past its frame's columns"},
        // A time column whose code stands past every token the coder gives.
        {"a coded time no difference gives",
         std::string(COMPACT_FIRST_LINE "\x08\x05") + std::string(1, '\0') + "\xff\xff\xff\xff" +
             std::string(3, '\0') + "\x05" + std::string(8, '\0') +
             "\x02\x0a\x01 \x02 \x04 free\x10",
         "record 1 has a time its column cannot give"},
        // A split's result worked out from a block whose usage is not known.
        {"a split of a block of no known usage",
         std::string(COMPACT_FIRST_LINE "\x02\x19\x01 \x02 \x04 malloc -> \x10 split=\x08") +
             "\x10\x02" + std::string(1, '\0'),
         "record 1 splits no block of a known usage"},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(d.what);
        std::string error;
        decode(d.bytes, d.bytes.size(), &error);
        EXPECT_EQ(error, d.error);
    }
    // Cut anywhere, the text is whole lines up to the last whole item.
    for (size_t cut = std::string(COMPACT_FIRST_LINE).size(); cut < packed.size(); ++cut) {
        std::string error;
        bool pending = false;
        std::string out = decode(packed.substr(0, cut), 3, &error, &pending);
        EXPECT_EQ(error, "") << cut;
        EXPECT_EQ(text.compare(0, out.size(), out), 0) << cut;
        EXPECT_TRUE(out.empty() || out.back() == '\n') << cut;
        EXPECT_TRUE(pending || out.size() < text.size()) << cut;
    }
}

// Version 3 is the form without columns: a first frame of version 4 with
// the older first line reads as the same text, a record of each kind.
TEST(compact, version_3_still_reads) {
    std::string text = header + "stack 1 0 0x401000\n"
                                "1 5 10 malloc size=100 how=first_fit -> 0x100050 real=184 "
                                "map=0x100000:4096 name=\"\" id=0 usage=184 st=1\n"
                                "2 7 10 free ptr=0x100050 -> ok free=0x100000 "
                                "unmap=0x100000:4096 st=1\n";
    std::string packed = encode(text, 0, nullptr, 5);
    ASSERT_EQ(packed.compare(0, 20, COMPACT_FIRST_LINE_5), 0);
    std::string version_3 = COMPACT_FIRST_LINE_3 + packed.substr(20);
    std::string error;
    EXPECT_EQ(decode(version_3, 5, &error), text);
    EXPECT_EQ(error, "");
}

// Version 4 is version 5 with three columns and no recent blocks: frames
// whose records name no block twice, with their columns items made version
// 4's, read as the same text.
TEST(compact, version_4_still_reads) {
    std::string text = header + "stack 1 0 0x401000\n";
    for (int i = 1; i <= 6; ++i)
        text += std::to_string(i) + " " + std::to_string(5 * i) + " 10 malloc size=100 " +
                "how=first_fit -> 0x" + std::to_string(i) + "00050 real=184 map=0x" +
                std::to_string(i) + "00000:4096 name=\"\" id=" + std::to_string(i - 1) +
                " usage=184 st=1\n";
    std::vector<size_t> starts;
    std::string packed = encode(text, 2, &starts, 5);
    std::string version_4 = COMPACT_FIRST_LINE_4;
    size_t at = 20;
    for (size_t start : starts) {
        version_4 += packed.substr(at, start - at);
        // The columns item: its tag, three columns, and the empty fourth.
        ASSERT_EQ(packed[start], '\x07');
        size_t end = start + 1;
        for (int k = 0; k < 3; ++k)
            end += 1 + static_cast<unsigned char>(packed[end]);
        ASSERT_EQ(packed[end], '\0');
        version_4 += '\x06' + packed.substr(start + 1, end - start - 1);
        at = end + 1;
    }
    version_4 += packed.substr(at);
    std::string error;
    EXPECT_EQ(decode(version_4, 5, &error), text);
    EXPECT_EQ(error, "");
}

std::string compressed(const std::string &bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    size_t n = ZSTD_compress(&out[0], out.size(), bytes.data(), bytes.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A program's records: a few code paths in no set order, the time between
// two records that of the pair of stacks they stand at, now and then a
// microsecond more, a long wait, a clock that steps back, and times at the
// ends of 64 bits. Version 6 gives every line
// back, whether its frames are read in turn or each on its own, and codes
// the times in less than version 5 does; version 5 still reads.
TEST(compact, times_coded_from_their_stacks_come_back_and_take_less_room) {
    std::string text = header;
    for (int s = 1; s <= 4; ++s)
        text += "stack " + std::to_string(s) + " " + std::to_string(s - 1) + " 0x40" +
                std::to_string(s) + "000\n";
    const uint64_t pace[4] = {5, 40, 300, 7};
    uint64_t time = 0, random = 12345;
    int before = 0;
    for (int i = 1; i <= 3000; ++i) {
        random = random * 6364136223846793005ull + 1442695040888963407ull;
        int s = static_cast<int>(random >> 62);
        time += pace[before] * 3 + pace[s] + ((random >> 40) % 4 == 0);
        before = s;
        if (i % 997 == 0)
            time += uint64_t(1) << (20 + i % 40);
        if (i == 1500)
            time -= 3000;
        if (i == 2999)
            time = UINT64_MAX - 2;
        text += std::to_string(i) + " " + std::to_string(time) +
                " 10 free ptr=0x100050 -> ok free=0x100000 st=" + std::to_string(s + 1) + "\n";
    }
    size_t bytes[2];
    for (int version : {5, 6}) {
        SCOPED_TRACE(version);
        std::vector<size_t> starts;
        std::string packed = encode(text, 1000, &starts, version);
        starts.insert(starts.begin(), 0);
        starts.push_back(packed.size());
        std::string by_frames;
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            compact_decoder alone;
            if (i > 0)
                alone.resume();
            std::string error;
            EXPECT_TRUE(alone.feed(packed.substr(starts[i], starts[i + 1] - starts[i]),
                                   &by_frames, &error))
                << "frame " << i << ": " << error;
        }
        EXPECT_EQ(by_frames, text);
        for (size_t piece : {size_t(1), size_t(7), packed.size()}) {
            std::string error;
            EXPECT_EQ(decode(packed, piece, &error), text) << "pieces of " << piece;
            EXPECT_EQ(error, "");
        }
        bytes[version - 5] = compressed(packed).size();
    }
    EXPECT_LT(bytes[1], bytes[0] * 9 / 10) << "version 5: " << bytes[0] << " bytes";
}

TEST(compact, the_reader_reads_it_as_its_text_plain_or_compressed_and_says_when_cut) {
    std::string text = header + "stack 1 0 0x401000\n";
    for (int i = 1; i <= 3000; ++i)
        text += std::to_string(i) + " " + std::to_string(i) + " 7 free ptr=0x0 -> ok st=1\n";
    std::vector<size_t> starts;
    std::string packed = encode(text, 700, &starts);
    // A zstd frame for each of its frames, as the recorder writes them.
    starts.insert(starts.begin(), 0);
    starts.push_back(packed.size());
    std::string framed;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        framed += compressed(packed.substr(starts[i], starts[i + 1] - starts[i]));
    struct form {
        const char *what;
        std::string bytes;
        size_t records;
        bool cut;
    } forms[] = {
        {"compact", packed, 3000, false},
        {"compact, compressed", compressed(packed), 3000, false},
        {"compact, a zstd frame for each frame", framed, 3000, false},
        // Inside the last frame's columns item: none of that frame's records
        // can be read.
        {"compact, cut inside an item", packed.substr(0, starts[starts.size() - 2] + 2), 2793,
         true},
        // The last frame is lost whole, being one zstd block: four frames of
        // 700 lines are left, six header lines and a stack line among them.
        {"compact, the last zstd frame cut", framed.substr(0, framed.size() - 3), 2793, true},
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.what);
        history_reader reader;
        ASSERT_TRUE(reader.open_text(f.bytes, "h.zst")) << reader.error();
        size_t n = 0;
        while (const record *r = reader.next()) {
            EXPECT_EQ(r->seq, n + 1);
            EXPECT_EQ(r->frames, std::vector<uint64_t>{0x401000});
            ++n;
        }
        EXPECT_EQ(reader.error(), "");
        EXPECT_EQ(n, f.records);
        EXPECT_EQ(reader.cut(), f.cut);
        EXPECT_EQ(reader.head().pid, 10u);
    }
}

// Only the last frame may stop inside an item: a zstd frame whole around a
// compact frame cut short is damage, wherever the frames decode.
TEST(compact, a_frame_cut_inside_an_item_before_the_last_is_damage) {
    std::string text = header + "stack 1 0 0x401000\n";
    for (int i = 1; i <= 3000; ++i)
        text += std::to_string(i) + " " + std::to_string(i) + " 7 free ptr=0x0 -> ok st=1\n";
    std::vector<size_t> starts;
    std::string packed = encode(text, 700, &starts);
    starts.insert(starts.begin(), 0);
    starts.push_back(packed.size());
    ASSERT_GE(starts.size(), 4u);
    std::string framed;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        std::string frame = packed.substr(starts[i], starts[i + 1] - starts[i]);
        // Cut inside its first item, its columns, which hold some 700 values.
        framed += compressed(i == 1 ? frame.substr(0, 40) : frame);
    }
    history_reader reader;
    ASSERT_TRUE(reader.open_text(framed, "h.zst")) << reader.error();
    size_t n = 0;
    while (reader.next())
        ++n;
    EXPECT_LT(n, 1400u);
    EXPECT_NE(reader.error().find("h.zst: the compact history is damaged: a frame ends inside "
                                  "an item"),
              std::string::npos)
        << reader.error();
}

} // namespace

namespace {

// Frames whose text is many of the reader's pieces, more of them than one
// round of decoding takes: every record comes back, once, in order, with
// its own value, whatever frame, piece or round it fell in.
TEST(compact, large_frames_are_read_whole_across_pieces_and_rounds) {
    const int records = 160000;
    std::string text = header + "stack 1 0 0x401000\n";
    auto pointer = [](int i) { return 0x10000 + 8 * static_cast<uint64_t>((i * 7919) % 100003); };
    char ptr_text[32];
    for (int i = 1; i <= records; ++i) {
        snprintf(ptr_text, sizeof ptr_text, "0x%llx",
                 static_cast<unsigned long long>(pointer(i)));
        text += std::to_string(i) + " " + std::to_string(i) + " 7 free ptr=" + ptr_text +
                " -> ok st=1\n";
    }
    std::vector<size_t> starts;
    std::string packed = encode(text, 40000, &starts);
    ASSERT_GT(packed.size(), size_t(512) << 10) << "the frames fit one round";
    starts.insert(starts.begin(), 0);
    starts.push_back(packed.size());
    std::string framed;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        framed += compressed(packed.substr(starts[i], starts[i + 1] - starts[i]));
    for (size_t piece : {size_t(4096), size_t(256) << 10}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        history_reader reader;
        reader.set_piece_bytes(piece);
        ASSERT_TRUE(reader.open_text(framed, "h.zst")) << reader.error();
        int n = 0;
        while (const record *r = reader.next()) {
            ++n;
            ASSERT_EQ(r->seq, static_cast<uint64_t>(n));
            ASSERT_EQ(r->ptr, pointer(n)) << "record " << n;
        }
        EXPECT_EQ(reader.error(), "");
        EXPECT_EQ(n, records);
        EXPECT_FALSE(reader.cut());
    }
}

} // namespace
