/*
 * Turns the text of memory maps into checked structures and totals their figures. The input is
 * split into lines once; map_reader walks them by index, hands each line to a small field parser
 * and remembers whether it is inside a map. A block is checked against its region as it arrives, a
 * region's coverage when the next region starts or the map closes, and overlaps between regions at
 * the close. The first error stops the walk and discards the maps read so far. summarize relies on
 * these checks, since its sums assume blocks that tile their regions.
 */
#include "map.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "text.h"

namespace map_view {

namespace {

// Compared with the whole line, so a blank before or after this text makes the line ordinary
// output.
const std::string_view title = "-- Current Memory State --";
const std::string_view end_line = "-- End of Memory State --";

// The name field is 32 bytes; print_memory never prints more of it.
const size_t label_capacity = 32;

// The text is a view into the string given to split_lines, which has to outlive the lines.
struct input_line {
    std::string_view text;
    bool terminated; // ended by a newline, not by the end of the input
};

// "a\nb" gives "a", terminated, and "b", not terminated; "a\n" gives only "a", with no empty line
// after it. The flag is how map_reader tells a complete last line from one that was cut off.
std::vector<input_line> split_lines(const std::string &text) {
    std::vector<input_line> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t newline = text.find('\n', at);
        if (newline == std::string::npos) {
            lines.push_back({std::string_view(text).substr(at), false});
            break;
        }
        lines.push_back({std::string_view(text).substr(at, newline - at), true});
        at = newline + 1;
    }
    return lines;
}

// The WORD of a line that starts "[WORD]" with WORD in capitals, the shape of
// every map line; empty for any other line.
std::string_view map_tag(std::string_view line) {
    if (line.empty() || line[0] != '[')
        return {};
    size_t at = 1;
    while (at < line.size() && line[at] >= 'A' && line[at] <= 'Z')
        ++at;
    // Refuses "[]", "[Block]" and a line that ends inside the word, such as "[REGIO". The last is
    // then no map line, and read_line reports it by its missing newline.
    if (at == 1 || at == line.size() || line[at] != ']')
        return {};
    return line.substr(1, at - 1);
}

std::string range(uint64_t start, uint64_t end) { return hex_address(start) + "-" + hex_address(end); }

// Takes either letter case. The -1 has to be tested before the digit is used in a value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads one line field by field; the first field that does not parse leaves
// a message saying which and why.
class cursor {
public:
    // Neither the line nor the kind is copied, so both have to outlive the cursor.
    cursor(std::string_view line, const char *kind) : line_(line), kind_(kind) {}

    size_t position() const { return at_; }
    // The target must not lie past the line's end, where the substr calls would throw. One past a
    // quote found in the line is at most the line's length.
    void move_to(size_t at) { at_ = at; }
    bool at_end() const { return at_ == line_.size(); }
    const std::string &error() const { return error_; }

    // Keeps the first message and returns false, so a reader can return it directly. For "[REGION]
    // 0x1000 0x2000" the cursor stops after 15 characters and the message names the '-' at column
    // 16; had the line ended there, it would be called truncated.
    bool fail(const char *what) {
        if (!error_.empty())
            return false;
        if (at_end()) {
            error_ = std::string("truncated ") + kind_ + ": it ends before the " + what;
        } else {
            std::string_view found = line_.substr(at_, 12);
            error_ = std::string("malformed ") + kind_ + ": expected the " + what + " at column " +
                     std::to_string(at_ + 1) + ", found \"" +
                     printable_label(std::string(found)) + "\"";
        }
        return false;
    }

    // Near the end of the line substr yields fewer characters, so a literal that is only partly
    // there fails to match without a read past the end.
    bool literal(std::string_view text, const char *what) {
        if (line_.substr(at_, text.size()) != text)
            return fail(what);
        at_ += text.size();
        return true;
    }

    // A pointer as "%p" prints it: 0x and up to 16 hexadecimal digits.
    bool address(uint64_t *value, const char *what) {
        if (line_.substr(at_, 2) != "0x")
            return fail(what);
        size_t start = at_ + 2, end = start;
        uint64_t result = 0;
        while (end < line_.size()) {
            int digit = hex_digit(line_[end]);
            if (digit < 0)
                break;
            // Each digit shifts the value up four bits: "1f" gives 1, then 1 * 16 + 15 = 31. Past
            // 16 digits the high bits fall off, but the count check below refuses the field before
            // the value is stored.
            result = result << 4 | static_cast<uint64_t>(digit);
            ++end;
        }
        if (end == start)
            return fail(what);
        // Counts digits and not magnitude, so 17 digits are refused even when the first ones are
        // zeros.
        if (end - start > 16)
            return too_large(what);
        *value = result;
        at_ = end;
        return true;
    }

    bool number(uint64_t *value, const char *what) {
        size_t end = at_;
        uint64_t result = 0;
        while (end < line_.size() && line_[end] >= '0' && line_[end] <= '9') {
            uint64_t digit = static_cast<uint64_t>(line_[end] - '0');
            // Tested before multiplying, because unsigned overflow would wrap silently. After
            // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the
            // bound to 1844674407370955160 and fails.
            if (result > (UINT64_MAX - digit) / 10)
                return too_large(what);
            result = result * 10 + digit;
            ++end;
        }
        // Without a single digit the field is an error, not a 0.
        if (end == at_)
            return fail(what);
        *value = result;
        at_ = end;
        return true;
    }

    bool signed_number(long long *value, const char *what) {
        bool negative = line_.substr(at_, 1) == "-";
        size_t start = at_;
        at_ += negative;
        uint64_t magnitude = 0;
        // number has recorded its message by now, with the cursor behind the sign, so "-x" is
        // reported at the column of the x.
        if (!number(&magnitude, what)) {
            at_ = start;
            return false;
        }
        // A negative number may be one larger in magnitude: 9223372036854775808 passes after a
        // minus sign but not without one. The negation below is done on the unsigned value, so
        // this case does not overflow.
        uint64_t limit = static_cast<uint64_t>(INT64_MAX) + negative;
        if (magnitude > limit) {
            at_ = start;
            return too_large(what);
        }
        *value = negative ? static_cast<long long>(0 - magnitude)
                          : static_cast<long long>(magnitude);
        return true;
    }

    // Makes trailing blanks and extra fields an error.
    bool end(const char *after) {
        if (at_end())
            return true;
        if (error_.empty())
            error_ = std::string("malformed ") + kind_ + ": unexpected text after the " + after +
                     " at column " + std::to_string(at_ + 1);
        return false;
    }

private:
    // The readers call this before moving past the digits, so the column names where the number
    // begins, not where it grew too large.
    bool too_large(const char *what) {
        if (error_.empty())
            error_ = std::string("malformed ") + kind_ + ": the " + what + " at column " +
                     std::to_string(at_ + 1) + " does not fit in 64 bits";
        return false;
    }

    std::string_view line_;
    size_t at_ = 0;
    const char *kind_;
    std::string error_;
};

// The && chain stops at the first field that fails, so `out` is complete only when this returns
// true. `error` is overwritten either way and is empty on success.
bool parse_region_line(std::string_view line, region *out, std::string *error) {
    cursor c(line, "region line");
    bool ok = c.literal("[REGION] ", "space after [REGION]") &&
              c.address(&out->start, "base address") &&
              c.literal("-", "'-' after the base address") &&
              c.address(&out->end, "end address") &&
              c.literal(" ", "space after the end address") &&
              c.number(&out->length, "length") && c.end("length");
    *error = c.error();
    return ok;
}

// reached_label separates a line that may only be broken by a newline in its label from one that
// is wrong before it. read_block joins further lines in the first case alone, and uses label_start
// to count the label's bytes.
struct block_parse {
    bool ok = false;
    bool reached_label = false; // everything before the label was read
    size_t label_start = 0;
    std::string error;
};

// The label's bytes: the allocator writes a byte that could break the line
// (a control byte, DEL, the quote, the backslash) as \xNN. A backslash that
// starts no such escape is the byte itself, as maps written before labels
// were escaped hold it.
std::string decode_label(std::string_view shown) {
    std::string label;
    for (size_t at = 0; at < shown.size(); ++at) {
        // An escape needs three characters after the backslash. In the five characters a\x1b the
        // backslash is at 1 and 1 + 3 < 5 holds, so the last four become the byte 0x1b.
        bool escape = shown[at] == '\\' && at + 3 < shown.size() && shown[at + 1] == 'x' &&
                      hex_digit(shown[at + 2]) >= 0 && hex_digit(shown[at + 3]) >= 0;
        if (!escape) {
            label += shown[at];
            continue;
        }
        label += static_cast<char>(hex_digit(shown[at + 2]) << 4 | hex_digit(shown[at + 3]));
        // Skips the x and both digits; the loop's own increment passes the backslash.
        at += 3;
    }
    return label;
}

block_parse parse_block_line(std::string_view line, block *out) {
    block_parse result;
    cursor c(line, "block line");
    if (!(c.literal("[BLOCK]  ", "two spaces after [BLOCK]") &&
          c.address(&out->start, "header address") &&
          c.literal("-", "'-' after the header address") &&
          c.address(&out->end, "end address") &&
          c.literal(" (", "\" (\" before the id") && c.signed_number(&out->id, "id") &&
          c.literal(") '", "\") '\" after the id"))) {
        result.error = c.error();
        return result;
    }
    result.reached_label = true;
    result.label_start = c.position();
    // The label may hold quotes; the numbers after it hold none, so the last
    // quote of the line closes it.
    size_t closing = line.rfind('\'');
    // With no closing quote, the search from the right finds the opening one, just before
    // label_start. A position below label_start therefore means an unfinished label.
    if (closing < result.label_start || closing == std::string_view::npos) {
        result.error = "truncated block line: it ends inside the label (no closing quote)";
        return result;
    }
    out->label = decode_label(line.substr(result.label_start, closing - result.label_start));
    c.move_to(closing + 1);
    // When a label holds both a quote and a newline, that quote can be taken for the closing one.
    // The text after it then fails here, but reached_label is already set, so read_block still
    // tries a join.
    result.ok = c.literal(" ", "space after the label") && c.number(&out->size, "size") &&
                c.literal(" ", "space after the size") && c.number(&out->usage, "usage") &&
                c.literal(" ", "space after the usage") &&
                c.number(&out->usable, "usable bytes") && c.end("usable bytes");
    result.error = c.error();
    // Measured after decoding, so each escape counts as one byte: eight of them take 32 characters
    // but only 8 bytes.
    if (result.ok && out->label.size() > label_capacity) {
        result.ok = false;
        result.error = "malformed block line: the label is " +
                       std::to_string(out->label.size()) + " bytes long, more than the " +
                       std::to_string(label_capacity) + " of the name field";
    }
    return result;
}

// The shape of the end time, '0' standing for any digit; a fraction of a
// second may follow the seconds, and 'Z' ends it.
const std::string_view time_shape = "0000-00-00T00:00:00";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks digits and separators, not the range of a month or an hour. The shortest form has 20
// characters, the 19 of the shape and the 'Z'.
bool is_utc_time(std::string_view text) {
    if (text.size() < time_shape.size() + 1 || text.back() != 'Z')
        return false;
    for (size_t i = 0; i < time_shape.size(); ++i)
        if (time_shape[i] == '0' ? !is_digit(text[i]) : text[i] != time_shape[i])
            return false;
    // What stands between the seconds and the 'Z': nothing in "09:10:11Z", ".123456" in
    // "09:10:11.123456Z". A dot with no digit after it is refused below.
    std::string_view fraction = text.substr(time_shape.size(), text.size() - time_shape.size() - 1);
    if (fraction.empty())
        return true;
    if (fraction.size() < 2 || fraction[0] != '.')
        return false;
    for (char c : fraction.substr(1))
        if (!is_digit(c))
            return false;
    return true;
}

// The program's path between its quotes, each \xNN turned back into its
// byte; false at a backslash that starts no such escape.
bool decode_program(std::string_view quoted, std::string *out) {
    out->clear();
    for (size_t at = 0; at < quoted.size(); ++at) {
        if (quoted[at] != '\\') {
            *out += quoted[at];
            continue;
        }
        // Has to come before the next three characters are indexed, or a path ending in a
        // backslash would be read past its end. decode_label keeps such a backslash as a byte;
        // here the whole path is refused.
        if (at + 3 >= quoted.size())
            return false;
        int high = hex_digit(quoted[at + 2]), low = hex_digit(quoted[at + 3]);
        if (quoted[at + 1] != 'x' || high < 0 || low < 0)
            return false;
        *out += static_cast<char>(high << 4 | low);
        at += 3;
    }
    return true;
}

// "# pid <pid> ppid <ppid> program "<path>" ended <time>", the whole line.
bool parse_process_line(std::string_view line, process_info *out) {
    // The cursor's messages go unused, because a line that does not match is ordinary output and
    // no error. `out` may be partly filled when this returns false.
    cursor c(line, "process line");
    if (!(c.literal("# pid ", "pid") && c.number(&out->pid, "pid") &&
          c.literal(" ppid ", "ppid") && c.number(&out->ppid, "ppid") &&
          c.literal(" program \"", "program")))
        return false;
    // Quotes inside the path are escaped: the first one closes it.
    size_t open = c.position(), closing = line.find('"', open);
    if (closing == std::string_view::npos ||
        !decode_program(line.substr(open, closing - open), &out->program))
        return false;
    c.move_to(closing + 1);
    if (!c.literal(" ended ", "end time"))
        return false;
    // Takes all that is left, so anything after the time makes is_utc_time fail and no separate
    // end check is needed.
    std::string_view ended = line.substr(c.position());
    if (!is_utc_time(ended))
        return false;
    out->ended.assign(ended);
    return true;
}

class map_reader {
public:
    // lines_ holds views into `text`, which has to stay alive until read returns. The result owns
    // copies of its strings and does not depend on it.
    explicit map_reader(const std::string &text) : lines_(split_lines(text)) {}

    parse_result read() {
        // read_block may move index_ on over lines it joined; the increment then continues behind
        // the last of them.
        for (index_ = 0; index_ < lines_.size() && error_.empty(); ++index_)
            read_line();
        // The input may end inside a map, which then gets the same checks as one followed by other
        // output.
        if (error_.empty())
            close_map();
        parse_result result;
        // No line is to blame here, so error_line_ stays 0.
        if (error_.empty() && maps_.empty())
            error_ = "no memory map in the input (no \"" + std::string(title) + "\" line)";
        if (error_.empty()) {
            result.maps = std::move(maps_);
        } else {
            result.error = error_;
            result.error_line = error_line_;
        }
        return result;
    }

private:
    size_t line_number() const { return index_ + 1; }

    // Keeps the first error. At a title, for example, read_line carries on after close_map has
    // failed, and nothing later may replace that message.
    bool fail(const std::string &message, size_t line) {
        if (error_.empty()) {
            error_ = message;
            error_line_ = line;
        }
        return false;
    }

    void read_line() {
        const input_line &line = lines_[index_];
        // An end line without its newline does not match; having no tag, it is reported below as a
        // truncated map.
        if (line.text == end_line && line.terminated && in_map_) {
            close_map(true);
            return;
        }
        if (line.text == title) {
            // Has to run before the new map is added, because it checks maps_.back().
            close_map();
            maps_.emplace_back();
            maps_.back().line = line_number();
            // A process line at index 4 belongs to a title at index 5 and to no other. The reset
            // below keeps an older one from reaching a later map.
            if (process_ && process_index_ + 1 == index_)
                maps_.back().process = std::move(process_);
            process_.reset();
            in_map_ = true;
            return;
        }
        std::string_view tag = map_tag(line.text);
        if (tag.empty()) {
            if (in_map_ && !line.terminated) {
                fail("truncated map: the input ends in the middle of a line", line_number());
                return;
            }
            // Even an empty line ends the map, and so does the process line of the map that
            // follows.
            close_map();
            process_info process;
            if (line.terminated && parse_process_line(line.text, &process)) {
                process_ = std::move(process);
                process_index_ = index_;
            }
            return;
        }
        bool region_line = tag == "REGION", block_line = tag == "BLOCK";
        // Outside a map, a word in brackets such as [INFO] is ordinary output and is passed over.
        if (!region_line && !block_line) {
            if (in_map_)
                fail("unknown map line [" + std::string(tag) +
                         "]: a map holds only [REGION] and [BLOCK] lines",
                     line_number());
            return;
        }
        if (!in_map_) {
            fail(std::string(region_line ? "region" : "block") +
                     " line outside a map: no \"" + std::string(title) +
                     "\" line before it",
                 line_number());
            return;
        }
        if (region_line)
            read_region(line);
        else
            read_block();
    }

    bool check_terminated(const input_line &line, size_t number) {
        if (line.terminated)
            return true;
        return fail("truncated map: the input ends in the middle of this line", number);
    }

    void read_region(const input_line &line) {
        size_t number = line_number();
        // The region before is checked before this line is parsed, so bytes missing at its end are
        // reported even when this line is wrong too.
        if (!check_terminated(line, number) || !close_region())
            return;
        region r;
        r.line = number;
        std::string error;
        if (!parse_region_line(line.text, &r, &error)) {
            fail(error, number);
            return;
        }
        // Has to precede the length check, whose unsigned subtraction would wrap on a reversed
        // range.
        if (r.end < r.start) {
            fail("region " + range(r.start, r.end) + " ends before it starts", number);
            return;
        }
        if (r.end - r.start != r.length) {
            fail("region length " + std::to_string(r.length) +
                     " disagrees with its addresses " + range(r.start, r.end) + ", which span " +
                     std::to_string(r.end - r.start) + " bytes",
                 number);
            return;
        }
        maps_.back().regions.push_back(std::move(r));
    }

    // A label holding a newline continues on the next input line: when a block
    // line breaks off inside its label, the following lines are joined to it
    // for as long as the label could still fit in the name field.
    void read_block() {
        size_t number = line_number();
        block b;
        b.line = number;
        // `first` is kept apart because its error describes the line as it stands in the input,
        // while `parsed` follows the joined text.
        block_parse first = parse_block_line(lines_[index_].text, &b);
        block_parse parsed = first;
        size_t last = index_;
        if (!first.ok && first.reached_label) {
            // The bytes since the opening quote, plus one for the newline, may not pass 32: after
            // 31 bytes another line is tried, after 32 none. Joining stops at the first text that
            // parses.
            std::string joined(lines_[index_].text);
            while (!parsed.ok && last + 1 < lines_.size() &&
                   joined.size() - first.label_start + 1 <= label_capacity) {
                joined += '\n';
                joined.append(lines_[++last].text);
                parsed = parse_block_line(joined, &b);
            }
            if (!parsed.ok)
                last = index_;
        }
        if (!parsed.ok) {
            // A line cut off by the end of the input is reported as truncated, not by the field
            // that happened to be missing.
            if (!check_terminated(lines_[index_], number))
                return;
            fail(first.error, number);
            return;
        }
        if (maps_.back().regions.empty()) {
            fail("block line before any region line", number);
            return;
        }
        region &r = maps_.back().regions.back();
        std::string fault = block_fault(r, b);
        // A join is kept only when it gives a sound block.
        if (!fault.empty() && last != index_) {
            fail(first.error, number);
            return;
        }
        if (!check_terminated(lines_[last], number))
            return;
        if (!fault.empty()) {
            fail(fault, number);
            return;
        }
        // Moves on only once the block is accepted, so that read does not take the joined lines
        // for lines of their own.
        index_ = last;
        r.blocks.push_back(std::move(b));
    }

    // What is wrong with `b` as the next block of `r`; empty when nothing is.
    static std::string block_fault(const region &r, const block &b) {
        // The order of the checks matters: each subtraction below is made after a test that rules
        // out a negative result.
        const std::string what = "block " + range(b.start, b.end);
        if (b.end < b.start)
            return what + " ends before it starts";
        if (b.end - b.start != b.size)
            return what + ": its size " + std::to_string(b.size) +
                   " disagrees with its addresses, which span " +
                   std::to_string(b.end - b.start) + " bytes";
        // The last condition catches an empty block placed exactly at the region's end, which the
        // first two let through.
        if (b.start < r.start || b.end > r.end || b.start >= r.end)
            return what + " lies outside its region " + range(r.start, r.end) + " (line " +
                   std::to_string(r.line) + ")";
        // The first block starts at the region's base, each later one where its predecessor ends.
        // After an end at 0x10c0, a block at 0x1100 leaves 64 bytes uncovered.
        uint64_t expected = r.blocks.empty() ? r.start : r.blocks.back().end;
        if (b.start < expected)
            return what + " overlaps the block before it, which ends at " +
                   hex_address(expected);
        if (b.start > expected)
            return what + " leaves " + std::to_string(b.start - expected) + " bytes after " +
                   (r.blocks.empty() ? "its region's base " : "the block before it, at ") +
                   hex_address(expected) + ", that no block covers";
        if (b.usage > b.size)
            return what + ": its usage " + std::to_string(b.usage) + " exceeds its size " +
                   std::to_string(b.size);
        if (b.usage != 0 && b.usage < header_bytes)
            return what + ": its usage " + std::to_string(b.usage) +
                   " is less than the 80-byte header";
        // A usage of 112 leaves 112 - 80 = 32 usable bytes. The check above has refused 1 to 79,
        // so this does not wrap.
        uint64_t usable = b.usage == 0 ? 0 : b.usage - header_bytes;
        if (b.usable != usable)
            return what + ": its usable bytes " + std::to_string(b.usable) + " should be " +
                   std::to_string(usable) +
                   (b.usage == 0 ? " for a free block" : ", its usage less the 80-byte header");
        return "";
    }

    // The last region of the current map must be tiled to its end.
    bool close_region() {
        if (maps_.empty() || maps_.back().regions.empty())
            return true;
        const region &r = maps_.back().regions.back();
        if (r.blocks.empty())
            return fail("region " + range(r.start, r.end) + " has no blocks", r.line);
        // Gaps between blocks were refused as the blocks arrived, so only the last end is left to
        // compare. block_fault also keeps it from passing r.end, so the difference in the message
        // cannot wrap.
        uint64_t end = r.blocks.back().end;
        if (end != r.end)
            return fail("the blocks of region " + range(r.start, r.end) + " end at " + hex_address(end) +
                            ", " + std::to_string(r.end - end) +
                            " bytes before the region's end",
                        r.line);
        return true;
    }

    // A map left at exit (one with its process line) ends with the end
    // line; without it, the file was cut short, maybe at a region's end,
    // where what is left still reads as a whole map.
    void close_map(bool at_end_line = false) {
        if (!in_map_)
            return;
        in_map_ = false;
        const memory_map &map = maps_.back();
        // Comes before the region check, so that a file cut between two blocks is described as cut
        // and not as badly tiled.
        if (!at_end_line && map.process) {
            fail("cut map: the map pid " + std::to_string(map.process->pid) +
                     " left at exit lacks its last line \"" + std::string(end_line) +
                     "\"; the file was cut short",
                 map.line);
            return;
        }
        if (!close_region())
            return;
        // Pointers are sorted, so the regions themselves stay in input order.
        std::vector<const region *> by_address;
        for (const region &r : maps_.back().regions)
            by_address.push_back(&r);
        std::sort(by_address.begin(), by_address.end(), [](const region *a, const region *b) {
            return a->start != b->start ? a->start < b->start : a->line < b->line;
        });
        // Comparing neighbours is enough: if each region starts no earlier than the one before it
        // ends, none can reach a later one. Regions that merely touch, one ending at 0x2000 and
        // the next starting there, pass.
        for (size_t i = 1; i < by_address.size(); ++i) {
            const region *before = by_address[i - 1], *after = by_address[i];
            if (after->start < before->end) {
                // The error goes to the region that stands later in the input, even when its
                // address is the lower one.
                const region *later = before->line > after->line ? before : after;
                const region *earlier = later == before ? after : before;
                fail("region " + range(later->start, later->end) + " overlaps region " +
                         range(earlier->start, earlier->end) + " (line " +
                         std::to_string(earlier->line) + ")",
                     later->line);
                return;
            }
        }
    }

    std::vector<input_line> lines_;
    size_t index_ = 0;
    bool in_map_ = false;
    std::vector<memory_map> maps_;
    // The last process line read, which belongs to a title right behind it.
    std::optional<process_info> process_;
    size_t process_index_ = 0;
    std::string error_;
    size_t error_line_ = 0;
};

} // namespace

parse_result parse_maps(const std::string &text) { return map_reader(text).read(); }

double map_summary::share_in_use() const {
    // An empty map would otherwise give 0 / 0, which is not a number.
    return mapped == 0 ? 0.0 : static_cast<double>(in_use) / static_cast<double>(mapped);
}

// For a map that parse_maps accepted, in_use, in_free_tails and in_free_blocks add up to mapped. A
// 4096-byte region with a block of size 1000 and usage 180 and a free block of 3096 gives 180 +
// 820 + 3096.
map_summary summarize(const memory_map &map) {
    map_summary s;
    std::unordered_map<std::string, label_use> by_label;
    for (const region &r : map.regions) {
        ++s.regions;
        s.mapped += r.length;
        for (const block &b : r.blocks) {
            ++s.blocks;
            if (b.is_free()) {
                ++s.free_blocks;
                s.in_free_blocks += b.size;
                s.largest_free_block = std::max(s.largest_free_block, b.size);
                continue;
            }
            s.in_use += b.usage;
            s.in_free_tails += b.free_tail();
            s.largest_free_tail = std::max(s.largest_free_tail, b.free_tail());
            label_use &use = by_label[b.label];
            ++use.blocks;
            use.in_use += b.usage;
        }
    }
    for (auto &[label, use] : by_label) {
        // by_label creates its entries with an empty label, so the key is copied in before the
        // entry is moved out.
        use.label = label;
        s.labels.push_back(std::move(use));
    }
    // Equal totals are ordered by label, because the hash map's own order is unspecified and could
    // otherwise show in the result.
    std::sort(s.labels.begin(), s.labels.end(), [](const label_use &a, const label_use &b) {
        return a.in_use != b.in_use ? a.in_use > b.in_use : a.label < b.label;
    });
    return s;
}

} // namespace map_view
