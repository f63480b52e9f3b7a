// encode-records: what the recorder spends on each record of a real history,
// the history's records given again to the recorder's own code:
//
//   text      the line formatted from the record's values (the text form);
//   values    the compact form encoded from the values (the recorder's way);
//   line      the line formatted, then encoded by compact_encode, which
//             splits and parses it again (the recorder's way before);
//   zstd      the compact buffers compressed as the recorder compresses them.
//
// The records are read from a text history (map-view dump turns a .zst one
// into text) in batches, each batch timed each way in turn; the encoder and
// the formatter are built as the allocator builds them. The values' items
// and the line's are compared as they go: a difference is an error.
//
//     encode-records [--rounds N] HISTORY.txt
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "recording/compact.h"
#include "recording/compress.h"
#include "recording/history_record.h"

namespace {

// A record read back from its line: its fields point into the line.
struct parsed_record {
    // Word fields and word results keep pointers into this text, so an item must be in its final
    // place before it is parsed.
    std::string line;
    std::vector<history_field> arguments, effects;
    std::vector<uintptr_t> frames;
    history_record record{};
};

// A stack line's values, or a record's.
struct history_item {
    // Tells which members count: id, parent and address when true, record when false.
    bool stack = false;
    uint32_t id = 0, parent = 0;
    uint64_t address = 0;
    parsed_record record;
};

// Call names, each stored once. A set's nodes stay put as it grows, so the c_str() pointers that
// records hold stay good from batch to batch.
std::set<std::string> g_calls;
// Owns the decoded text of quoted values. Appending to a deque leaves its existing elements where
// they are, so the fields' text pointers hold until run clears it together with the batch that
// uses them.
std::deque<std::string> g_unescaped;

// Turns each \xHH back into its byte and copies everything else as it stands, a lone backslash
// included. For a\x20b the escape starts at i = 1, "20" is read as hexadecimal 32, a space, and i
// moves on to the b.
std::string unescape(const std::string &quoted) {
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 3 < quoted.size() && quoted[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += quoted[i];
        }
    }
    return out;
}

// A field from its text at line[start, end): " key=value", or a word.
history_field field_of(const std::string &line, size_t start, size_t end) {
    history_field f{};
    const char *text = line.data() + start;
    size_t equals = line.find('=', start);
    f.kind = history_word;
    // The key takes in the space before the token, so start must be at least 1. That holds because
    // fields come after the sequence number, time, thread and call.
    f.key = text - 1;
    f.key_length = static_cast<uint8_t>(end - start + 1);
    // The search for '=' runs on past this token, so a position at or beyond end belongs to a
    // later field and this one is a plain word.
    if (equals == std::string::npos || equals >= end || line[start] == '"')
        return f;
    std::string value = line.substr(equals + 1, end - equals - 1);
    // Counts the leading space, the name and the '='. For " size=64" with start 10 and equals 14
    // that is 6 characters.
    f.key_length = static_cast<uint8_t>(equals - start + 2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        g_unescaped.push_back(unescape(value.substr(1, value.size() - 2)));
        f.kind = history_quoted;
        f.text = g_unescaped.back().data();
        f.length = g_unescaped.back().size();
    } else if (value.rfind("0x", 0) == 0) {
        size_t colon = value.find(':');
        f.kind = colon == std::string::npos ? history_address : history_region;
        // An address may carry a length after a colon: 0x1000:4096 gives value 0x1000 and length
        // 4096. Without a colon, npos - 2 is still a huge count, which substr cuts to the end of
        // the string.
        f.value = std::stoull(value.substr(2, colon - 2), nullptr, 16);
        if (colon != std::string::npos)
            f.length = std::stoull(value.substr(colon + 1));
    } else if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
        f.kind = history_decimal;
        f.value = std::stoull(value);
    } else {
        // The value has none of the known forms, so the key is widened again to the whole token
        // and the kind stays history_word.
        f.key_length = static_cast<uint8_t>(end - start + 1);
    }
    return f;
}

// The fields of a record line, parted by spaces outside quotes.
std::vector<std::pair<size_t, size_t>> split(const std::string &line) {
    std::vector<std::pair<size_t, size_t>> tokens;
    size_t i = 0;
    while (i < line.size()) {
        size_t start = i;
        bool quoted = false;
        while (i < line.size() && (quoted || line[i] != ' ')) {
            // Each quote flips the state, so a space between quotes doesn't end the token.
            quoted ^= line[i] == '"';
            ++i;
        }
        tokens.emplace_back(start, i);
        ++i;
    }
    return tokens;
}

// Fills the record from its line: sequence number, time, thread and call, then arguments up to
// "->", the result, and the effects. The line must hold a "->", as nothing else ends the argument
// loop. The record ends up pointing into its own parsed_record, which therefore must not be moved
// or copied from here on.
void parse_record(parsed_record *p) {
    const std::string &line = p->line;
    auto tokens = split(line);
    auto text = [&](size_t i) { return line.substr(tokens[i].first, tokens[i].second - tokens[i].first); };
    history_record &r = p->record;
    r.seq = std::stoull(text(0));
    r.time = std::stoull(text(1));
    r.tid = std::stoull(text(2));
    r.call = g_calls.insert(text(3)).first->c_str();
    size_t i = 4;
    for (; text(i) != "->"; ++i)
        p->arguments.push_back(field_of(line, tokens[i].first, tokens[i].second));
    ++i;
    // The result; null and failed with the errno that follows them, as one word.
    size_t result_start = tokens[i].first, result_end = tokens[i].second;
    std::string result = text(i);
    // Joins the errno to the result's span: "null errno=12" becomes one word of 13 characters.
    if (i + 1 < tokens.size() && text(i + 1).rfind("errno=", 0) == 0)
        result_end = tokens[++i].second;
    r.result = history_field{};
    r.result.key = "";
    if (result.rfind("0x", 0) == 0) {
        r.result.kind = history_address;
        r.result.value = std::stoull(result.substr(2), nullptr, 16);
    } else if (result.find_first_not_of("0123456789") == std::string::npos) {
        r.result.kind = history_decimal;
        r.result.value = std::stoull(result);
    } else {
        r.result.kind = history_word;
        // Unlike the key of a field, the result's key starts at the word itself, without the space
        // before it.
        r.result.key = line.data() + result_start;
        r.result.key_length = static_cast<uint8_t>(result_end - result_start);
    }
    for (++i; i < tokens.size(); ++i) {
        std::string t = text(i);
        if (t.rfind("st=", 0) == 0) {
            r.stack_node = static_cast<uint32_t>(std::stoul(t.substr(3)));
        } else if (t.rfind("at=", 0) == 0) {
            // Reads comma-separated addresses, skipping each 0x. In at=0x10,0x2f the first runs
            // from 3 to the comma at 7 and yields "10"; the second starts at 8 and ends with the
            // token at 12.
            for (size_t at = 3; at < t.size();) {
                size_t comma = std::min(t.find(',', at), t.size());
                p->frames.push_back(std::stoull(t.substr(at + 2, comma - at - 2), nullptr, 16));
                at = comma + 1;
            }
        } else {
            p->effects.push_back(field_of(line, tokens[i].first, tokens[i].second));
        }
    }
    // The pointers are taken after the last push_back, since a growing vector moves its elements.
    r.arguments = p->arguments.data();
    r.argument_count = static_cast<int>(p->arguments.size());
    r.effects = p->effects.data();
    r.effect_count = static_cast<int>(p->effects.size());
    r.frames = p->frames.data();
    r.frame_count = static_cast<int>(p->frames.size());
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One way of encoding, with its writer, its buffer and its time.
struct encoder {
    compact_writer writer{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(512 * 1024);
    std::vector<uint8_t> columns = std::vector<uint8_t>(compact_columns * compact_column_capacity + 64);
    // Bytes of the current frame already in buffer; the next item is written at this offset.
    size_t used = 0;
    bool compress = false; // the frames compressed as they end, and timed
    // Seconds, summed over the whole run; run takes differences to find one batch's share.
    double compressing = 0;
    uint64_t compressed_bytes = 0;
    std::string out; // this batch's items, to compare
};

// Half of the encoder's buffer. The check comes after an item is written, so an item that starts
// just below this mark still has the other 256 KiB to go into.
const size_t fill = 256 * 1024;

// As the recorder does when its buffer is full or the history ends: the
// frame goes out.
void end_frame(encoder *e) {
    // Done for both encoders, so both writers go through the same frame steps. It lies outside the
    // compression clock and so counts as encoding time.
    size_t columns = compact_take_columns(&e->writer, e->columns.data());
    if (e->compress) {
        auto start = std::chrono::steady_clock::now();
        const char *compressed;
        size_t bytes = compress_bytes(e->columns.data(), columns, e->buffer.data(), e->used,
                                      false, &compressed);
        if (!bytes) {
            fprintf(stderr, "encode-records: the compressor failed\n");
            exit(1);
        }
        e->compressed_bytes += bytes;
        e->compressing += since(start);
    }
    compact_mark_frame(&e->writer);
    e->used = 0;
}

void end_frame_if_full(encoder *e) {
    // A frame ends on whichever runs short first, the item buffer or the room left in the writer's
    // columns.
    if (e->used >= fill || compact_column_room(&e->writer) <= 64 * 1024)
        end_frame(e);
}

// Saves the item's bytes for the comparison. It must run before end_frame_if_full, which may set
// used back to 0 and let the next item overwrite them.
void keep(encoder *e, size_t from) {
    e->out.append(reinterpret_cast<const char *>(e->buffer.data() + from), e->used - from);
}

void encode_by_values(encoder *e, const std::vector<history_item> &items, char *line_room) {
    for (const history_item &item : items) {
        size_t from = e->used;
        size_t written;
        bool direct;
        if (item.stack)
            direct = compact_encode_stack_node(&e->writer, item.id, item.parent, item.address,
                                               e->buffer.data() + e->used, &written);
        else
            direct = compact_encode_record(&e->writer, &item.record.record,
                                           e->buffer.data() + e->used, &written);
        e->used += written;
        // A record the direct encoder declines is formatted and encoded as a line instead, and
        // that detour is part of the time charged to the values.
        if (!direct) {
            line_builder line = make_line(line_room, 64 * 1024);
            history_put_record(&line, &item.record.record);
            e->used += compact_encode(&e->writer, line_room, line.length,
                                      e->buffer.data() + e->used);
        }
        keep(e, from);
        end_frame_if_full(e);
    }
}

// The formatting is inside the timed work on purpose of the measure: this way's cost is building
// the line plus taking it apart again.
void encode_by_line(encoder *e, const std::vector<history_item> &items, char *line_room) {
    for (const history_item &item : items) {
        size_t from = e->used;
        line_builder line = make_line(line_room, 64 * 1024);
        if (item.stack) {
            put_text(&line, "stack ");
            put_decimal(&line, item.id);
            put_char(&line, ' ');
            put_decimal(&line, item.parent);
            put_char(&line, ' ');
            put_hex(&line, item.address);
        } else {
            history_put_record(&line, &item.record.record);
        }
        e->used += compact_encode(&e->writer, line_room, line.length, e->buffer.data() + e->used);
        keep(e, from);
        end_frame_if_full(e);
    }
}

// Formats each record over the last one in room and returns the total length, counting one byte
// per line for the newline. Stack lines are left out, so the text figure covers records alone.
size_t format_text(const std::vector<history_item> &items, char *room) {
    size_t bytes = 0;
    for (const history_item &item : items) {
        if (item.stack)
            continue;
        line_builder line = make_line(room, 64 * 1024);
        history_put_record(&line, &item.record.record);
        bytes += line.length + 1;
    }
    return bytes;
}

// Counts items, stack lines as well as records.
const size_t batch_records = 20000;

struct totals {
    uint64_t records = 0;
    // Seconds, summed over the batches.
    double text = 0, values = 0, line = 0, zstd = 0;
    uint64_t compressed_bytes = 0;
};

bool run(const char *path, totals *t) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "encode-records: cannot read %s\n", path);
        return false;
    }
    encoder by_values, by_line;
    // Only this encoder compresses, so the zstd time and the compressed size are counted once.
    by_values.compress = true;
    if (!compact_open(&by_values.writer) || !compact_open(&by_line.writer) ||
        !compress_open(512 * 1024 + compact_columns * compact_column_capacity)) {
        fprintf(stderr, "encode-records: no memory for the encoder\n");
        return false;
    }
    std::vector<char> room(64 * 1024);
    std::vector<history_item> batch;
    // Reserved whole: the fields point into the lines, which must not move.
    batch.reserve(batch_records);
    std::string line;
    bool more = true;
    while (more) {
        batch.clear();
        g_unescaped.clear();
        // The size is tested first, so a full batch stops without reading a line that would then
        // be lost. At the end of the file more turns false, and the partly filled batch is still
        // measured before the outer loop ends.
        while (batch.size() < batch_records && (more = static_cast<bool>(std::getline(in, line)))) {
            history_item item;
            if (line.rfind("stack ", 0) == 0) {
                item.stack = true;
                unsigned long long address;
                sscanf(line.c_str(), "stack %u %u 0x%llx", &item.id, &item.parent, &address);
                item.address = address;
            } else if (!line.empty() && line[0] >= '1' && line[0] <= '9') {
                item.record.line = line;
                ++t->records;
            } else {
                continue;
            }
            // Moved into the batch first, parsed second: moving a short string copies its
            // characters to a new place, which would leave pointers made earlier dangling.
            batch.push_back(std::move(item));
            if (!batch.back().stack)
                parse_record(&batch.back().record);
        }
        auto start = std::chrono::steady_clock::now();
        // The volatile result keeps the formatting from being optimized away.
        volatile size_t sink = format_text(batch, room.data());
        (void)sink;
        t->text += since(start);
        start = std::chrono::steady_clock::now();
        double compressing = by_values.compressing;
        encode_by_values(&by_values, batch, room.data());
        t->zstd += by_values.compressing - compressing;
        // Compression happens inside the encoding call, so its share is taken out: of 10 ms in all
        // with 4 ms compressing, zstd gets 4 and values 6.
        t->values += since(start) - (by_values.compressing - compressing);
        start = std::chrono::steady_clock::now();
        encode_by_line(&by_line, batch, room.data());
        t->line += since(start);
        // Compared outside the timed stretches, after both ways have encoded the same batch.
        if (by_values.out != by_line.out) {
            fprintf(stderr, "encode-records: the values' items differ from the line's in the "
                            "batch ending at record %llu\n",
                    static_cast<unsigned long long>(t->records));
            return false;
        }
        by_values.out.clear();
        by_line.out.clear();
    }
    double compressing = by_values.compressing;
    // The last frame is usually not full, so it is ended here for its bytes and time to be
    // counted.
    end_frame(&by_values);
    t->zstd += by_values.compressing - compressing;
    t->compressed_bytes = by_values.compressed_bytes;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 1;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--rounds") == 0) {
        rounds = atoi(argv[2]);
        first = 3;
    }
    if (first >= argc || rounds < 1) {
        fprintf(stderr, "usage: encode-records [--rounds N] HISTORY.txt\n");
        return 2;
    }
    std::vector<totals> all;
    // Each round reads the file again with new encoders and prints its own line; nothing is
    // averaged.
    for (int r = 0; r < rounds; ++r) {
        totals t;
        if (!run(argv[first], &t))
            return 1;
        all.push_back(t);
        // Dividing seconds by billions of records gives nanoseconds a record: 0.5 s over 2,000,000
        // records is 0.5 / 0.002 = 250 ns.
        double n = static_cast<double>(t.records) / 1e9;
        printf("%llu records: text %.0f ns, values %.0f ns, line %.0f ns, zstd %.0f ns a record "
               "(%.2f bytes a record compressed)\n",
               static_cast<unsigned long long>(t.records), t.text / n, t.values / n, t.line / n,
               t.zstd / n, static_cast<double>(t.compressed_bytes) / static_cast<double>(t.records));
    }
    return 0;
}
