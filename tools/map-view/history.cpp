/*
 * Reads a text history into a history value and writes its parts back as text. read_history maps
 * or reads the bytes and hands them to parse_history, whose parser takes the header and an
 * optional snapshot in order, then splits the rest at line starts into stretches. Each stretch is
 * counted, given its own range of the record vector and parsed by its own parser, on threads when
 * the text is large. Module lines are gathered per stretch and joined in text order. The name
 * tables are indexed by enum value and serve both reading and writing.
 */
#include "history.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

namespace map_view::history {

namespace {

// The names, from literals: each view's data is terminated.
const std::string_view call_names[] = {
    "malloc",  "malloc_name", "calloc", "realloc",            "reallocarray",
    "posix_memalign", "aligned_alloc", "memalign", "valloc", "pvalloc",
    "free",    "malloc_usable_size", "reuse", "print_memory", "exit",
};
constexpr size_t call_count = sizeof call_names / sizeof call_names[0];
// Names are found by casting an enum value to an index, and values by casting back, so the table
// must keep the enum's order. The assertion catches a missing name, not two that are swapped.
static_assert(call_count == static_cast<size_t>(call_kind::exit) + 1, "a name per call");

const std::string_view effect_names[] = {
    "real", "take", "split", "map",    "name",  "lead",    "id",          "usage",
    "resize", "move", "free", "unmap", "refused", "mmap-failed", "misuse",
};
constexpr size_t effect_count = sizeof effect_names / sizeof effect_names[0];
// This holds only while misuse is the last enumerator; a new effect kind goes before it, with its
// name at the same place in the table.
static_assert(effect_count == static_cast<size_t>(effect_kind::misuse) + 1,
              "a name per effect");

// The arguments each call carries: all of `required`, and of `optional`
// any.
struct call_arguments {
    // Bit masks of the has_ constants. parse_record refuses an argument found in neither mask and
    // a record that lacks one of `required`.
    uint16_t required, optional;
};

// Indexed by call_kind, so the rows stand in the enum's order and a new call needs a row here as
// well as a name above.
const call_arguments argument_table[] = {
    {has_size | has_how, 0},                            // malloc
    {has_size | has_label | has_how, 0},                // malloc_name
    {has_count | has_size | has_how, 0},                // calloc
    {has_ptr | has_size | has_how, 0},                  // realloc
    {has_ptr | has_count | has_size | has_how, 0},      // reallocarray
    {has_align | has_size | has_how, 0},                // posix_memalign
    {has_align | has_size | has_how, 0},                // aligned_alloc
    {has_align | has_size | has_how, 0},                // memalign
    {has_size | has_how, 0},                            // valloc
    {has_size | has_how, 0},                            // pvalloc
    {has_ptr, has_via_realloc},                         // free
    {has_ptr, 0},                                       // malloc_usable_size
    {has_size | has_how, 0},                            // reuse
    {0, 0},                                             // print_memory
    {0, 0},                                             // exit
};

// Entry i names the argument whose bit is 1 << i. parse_record relies on that to say which
// required argument is missing, so the order must follow the has_ constants.
const std::string_view argument_names[] = {"size", "count", "align", "ptr",
                                           "label", "how", "via"};

const char hex_digits[] = "0123456789abcdef";

// Comparisons with literals, inlined: the parser makes several per field.
template <size_t N> bool is(std::string_view text, const char (&literal)[N]) {
    // N counts the literal's closing zero byte, so its text is N - 1 long.
    if (text.size() != N - 1)
        return false;
    for (size_t i = 0; i < N - 1; ++i)
        if (text[i] != literal[i])
            return false;
    return true;
}

template <size_t N> bool starts_with(std::string_view text, const char (&literal)[N]) {
    if (text.size() < N - 1)
        return false;
    for (size_t i = 0; i < N - 1; ++i)
        if (text[i] != literal[i])
            return false;
    return true;
}

// A field quoted in a message, cut when it is long.
std::string shown(std::string_view field) {
    std::string out = "'";
    // 57 bytes and three dots make 60, so the result is at most 62 bytes long with its quotes.
    if (field.size() > 60) {
        out.append(field.substr(0, 57));
        out += "...";
    } else {
        out.append(field);
    }
    out += "'";
    return out;
}

bool parse_decimal(std::string_view text, uint64_t *out) {
    // The largest 64-bit value has 20 digits, so anything longer is refused unread, leading zeros
    // included. *out is written only on success.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it can happen. With value 1844674407370955161, a digit 5 gives
        // the limit 1844674407370955161 and passes as UINT64_MAX; a digit 6 gives the limit
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// 0x and 1 to 16 lower-case hexadecimal digits.
bool parse_hex(std::string_view text, uint64_t *out) {
    // 3 to 18 characters are "0x" and 1 to 16 digits, so the shifts below cannot push a digit out
    // of the 64 bits.
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || text[1] != 'x')
        return false;
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        unsigned c = static_cast<unsigned char>(text[i]);
        // The subtraction is unsigned: a character below '0' wraps to a huge number and fails the
        // test for 9 just as a letter does.
        unsigned digit = c - '0';
        if (digit > 9) {
            digit = c - 'a' + 10;
            // Both ends are needed: '`', just before 'a', gives 9, and 'g' gives 16. A capital
            // wraps to a huge number and is refused too.
            if (digit < 10 || digit > 15)
                return false;
        }
        value = value << 4 | digit;
    }
    *out = value;
    return true;
}

// A number as an alignment may be given: decimal or 0x hexadecimal.
bool parse_number(std::string_view text, uint64_t *out) {
    // The prefix alone decides the base, so "0x" with no digits goes to parse_hex and fails there.
    // The size test comes first because text[1] must exist.
    if (text.size() > 1 && text[0] == '0' && text[1] == 'x')
        return parse_hex(text, out);
    return parse_decimal(text, out);
}

// Capitals give -1 like any other byte: escapes and build ids must be in lower case.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A quoted string: "..." with \xNN escapes; false with the reason.
bool parse_quoted(std::string_view text, std::string *out, const char **why) {
    // The size test refuses a lone quote, which would otherwise count as both the opening and the
    // closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        *why = "is not a quoted string";
        return false;
    }
    std::string_view inside = text.substr(1, text.size() - 2);
    out->clear();
    for (size_t i = 0; i < inside.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(inside[i]);
        if (c == '\\') {
            // An escape takes four characters, so i + 3 must still be inside: in \x41, i is 0 and
            // the size 4. A bad first digit leaves low at -1 as well, so the one test below covers
            // each way to fail.
            int high = i + 3 < inside.size() && inside[i + 1] == 'x' ? hex_value(inside[i + 2]) : -1;
            int low = high >= 0 ? hex_value(inside[i + 3]) : -1;
            if (low < 0) {
                *why = "has a backslash that is not \\xNN";
                return false;
            }
            // For \x41, high is 4 and low is 1, which gives 0x41, the letter A.
            out->push_back(static_cast<char>(high << 4 | low));
            // Steps over three of the four characters; the loop's own ++i takes the fourth.
            i += 3;
        } else if (c < 0x20 || c > 0x7e || c == '"') {
            *why = "holds a byte that should have been written as \\xNN";
            return false;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    return true;
}

// A bare word: letters, digits, '_', '-', '.', ':' and '+', nothing else.
bool is_word(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == ':' || c == '+'))
            return false;
    return true;
}

// An unknown word is not an error: it gives none, and parse_record keeps the word itself in
// how_text so that it can be written out again.
strategy strategy_of(std::string_view word) {
    if (is(word, "first_fit"))
        return strategy::first_fit;
    if (is(word, "best_fit"))
        return strategy::best_fit;
    if (is(word, "worst_fit"))
        return strategy::worst_fit;
    return strategy::none;
}

// Splits a line into fields at single spaces outside quotes. Two spaces in a
// row, or one at either end, give an empty field, which no field may be.
class fields {
public:
    explicit fields(std::string_view line) : line_(line) {}

    // True as soon as the last field has been handed out, without another call to next(). Callers
    // use it to refuse surplus fields.
    bool done() const { return done_; }

    // The next field; false at the end of the line.
    bool next(std::string_view *field) {
        if (done_)
            return false;
        // at_ may equal the line's size, after a trailing space. The field is then empty and ends
        // the line, so "a " gives "a" and "".
        const char *begin = line_.data() + at_;
        const char *end = line_.data() + line_.size();
        const char *p = begin;
        while (p < end && *p != ' ' && *p != '"')
            ++p;
        // A quote: the field runs to the first space after its closing one.
        if (p < end && *p == '"') {
            // Each quote flips the state, so name="a b" stays one field. Backslashes need no care
            // here, since a quote inside a string is written \x22. A string left open runs to the
            // end of the line and is refused later by parse_quoted.
            bool quoted = false;
            for (; p < end; ++p) {
                if (*p == '"')
                    quoted = !quoted;
                else if (*p == ' ' && !quoted)
                    break;
            }
        }
        *field = std::string_view(begin, static_cast<size_t>(p - begin));
        // Only a field that reaches the line's end finishes the line. One that stops at a space
        // has another after it, even if an empty one.
        if (p == end)
            done_ = true;
        else
            at_ = static_cast<size_t>(p - line_.data()) + 1;
        return true;
    }

private:
    std::string_view line_;
    size_t at_ = 0;
    bool done_ = false;
};

// key=value: splits at the first '='; false when there is none.
bool key_value(std::string_view field, std::string_view *key, std::string_view *value) {
    // Only the first '=' splits, so a value may hold more of them. With no '=', key and value are
    // left as they were, which parse_effect counts on.
    size_t eq = field.find('=');
    if (eq == std::string_view::npos)
        return false;
    *key = field.substr(0, eq);
    *value = field.substr(eq + 1);
    return true;
}

bool lookup_call(std::string_view word, call_kind *out) {
    for (size_t i = 0; i < call_count; ++i)
        if (word == call_names[i]) {
            *out = static_cast<call_kind>(i);
            return true;
        }
    return false;
}

bool lookup_effect(std::string_view word, effect_kind *out) {
    for (size_t i = 0; i < effect_count; ++i)
        if (word == effect_names[i]) {
            *out = static_cast<effect_kind>(i);
            return true;
        }
    return false;
}

// Works in two roles. The parser made by parse_history calls run(), which reads the header and
// snapshot and then makes one more parser for each stretch. Those run only parse_stretch(),
// perhaps at the same time, and share out_: they read its header and write records only into their
// own slots.
class parser {
public:
    parser(std::string_view text, const std::string &name, history *out)
        : text_(text), name_(name), out_(out) {}

    bool run(std::string *error);

private:
    bool next_line(std::string_view *line);
    bool fail(const std::string &what);
    bool header_line(const char *key, std::string_view *value);
    bool header_number(const char *key, uint64_t *value);
    bool parse_header();
    bool parse_snapshot(std::string_view first);
    bool parse_module(std::string_view line);
    bool parse_record(std::string_view line, record *r);
    bool parse_effect(std::string_view field);

    // The records and module lines of one stretch of the text, into
    // slots [0, slot_count) of `slots`.
    void parse_stretch();

    std::string_view text_;
    // A reference, so the caller's string must outlive the parser and those made from it.
    const std::string &name_;
    history *out_;
    size_t at_ = 0;       // offset of the next line
    size_t line_no_ = 0;  // of the line last read
    // Lets next_line tell a cut record from a cut header line when it words its message.
    bool header_done_ = false;
    bool in_records_ = false; // the line being read is a record
    // Empty until something fails. It also tells a plain end of the text from an error, since
    // next_line returns false for both.
    std::string error_;

    // Where the records of this parser's stretch go, and how many records
    // come before them.
    record *slots_ = nullptr;
    // slots_ points at the place of record first_record_, and filled_ counts those already parsed
    // by this parser.
    size_t slot_count_ = 0, filled_ = 0, first_record_ = 0;
    // Kept apart from out_->modules because stretches may be parsed at the same time; run() joins
    // the lists afterwards.
    std::vector<module> modules_;
    // The number the record being read must carry, counted from 1: with 100 records before the
    // stretch and 2 parsed in it, 103.
    size_t record_number() const { return first_record_ + filled_ + 1; }

    std::vector<effect> effects_;   // scratch, reused for every record
    std::vector<uint64_t> frames_;
};

// Returns false in two cases: at the end of the text with error_ left alone, and at a last line
// without a newline, with error_ set. Callers that need to tell them apart look at error_.
bool parser::next_line(std::string_view *line) {
    if (at_ >= text_.size())
        return false;
    const char *begin = text_.data() + at_;
    const void *newline = memchr(begin, '\n', text_.size() - at_);
    // Counted before the line is looked at, so line_no_ is the line's own number in any message
    // about it.
    ++line_no_;
    if (!newline) {
        *line = std::string_view(begin, text_.size() - at_);
        at_ = text_.size();
        // A cut line past the header that starts as a record does is one.
        if (header_done_ && !line->empty() && (*line)[0] >= '0' && (*line)[0] <= '9')
            in_records_ = true;
        return fail("the last line is cut off (no newline at its end): " + shown(*line));
    }
    size_t length = static_cast<size_t>(static_cast<const char *>(newline) - begin);
    *line = std::string_view(begin, length);
    at_ += length + 1;
    return true;
}

bool parser::fail(const std::string &what) {
    // The first message is kept, since a later one may only follow from it. The result is false
    // either way, so callers can write `return fail(...)`.
    if (!error_.empty())
        return false;
    error_ = name_ + ": ";
    if (in_records_)
        error_ += "record " + std::to_string(record_number()) + " (line " +
                  std::to_string(line_no_) + "): ";
    else
        error_ += "line " + std::to_string(line_no_) + ": ";
    error_ += what;
    return false;
}

bool parser::header_line(const char *key, std::string_view *value) {
    std::string_view line;
    if (!next_line(&line)) {
        // A plain end of the text: the line number moves on by one to name the place where the
        // missing line should have been.
        if (error_.empty()) {
            ++line_no_;
            return fail(std::string("the history ends before its '") + key + "' line");
        }
        return false;
    }
    size_t length = strlen(key);
    // The value may not be empty, so the line must be longer than the key and its space. That test
    // comes first and keeps line[length] inside the line.
    if (line.size() <= length + 1 || line.compare(0, length, key) != 0 || line[length] != ' ')
        return fail(std::string("expected the '") + key + "' line, found " + shown(line));
    *value = line.substr(length + 1);
    return true;
}

bool parser::header_number(const char *key, uint64_t *value) {
    std::string_view text;
    if (!header_line(key, &text))
        return false;
    if (!parse_decimal(text, value))
        return fail(std::string("'") + key + "' is not a decimal number: " + shown(text));
    return true;
}

// The header's lines come in one fixed order: version, pid, ppid, program, page-size, start,
// frames. The version is judged before the rest is read, so another version gets its own message
// rather than a complaint about some later line.
bool parser::parse_header() {
    header &h = out_->head;
    std::string_view line;
    if (!next_line(&line)) {
        if (error_.empty()) {
            line_no_ = 1;
            return fail("not a history: the file is empty");
        }
        return false;
    }
    // The prefix with its space is 18 characters long; a line of just that size has no version
    // after it.
    if (line.compare(0, 18, "allocator-history ") != 0 || line.size() == 18)
        return fail("not a history: it does not start with 'allocator-history <version>'");
    uint64_t version;
    if (!parse_decimal(line.substr(18), &version))
        return fail("not a history: the version is not a number: " + shown(line.substr(18)));
    if (version != static_cast<uint64_t>(format_version))
        return fail("unknown history version " + std::string(line.substr(18)) +
                    " (this map-view reads version " + std::to_string(format_version) + ")");
    h.version = format_version;
    if (!header_number("pid", &h.pid) || !header_number("ppid", &h.ppid))
        return false;
    std::string_view program;
    const char *why = nullptr;
    if (!header_line("program", &program))
        return false;
    if (!parse_quoted(program, &h.program, &why))
        return fail(std::string("the program ") + why + ": " + shown(program));
    if (!header_number("page-size", &h.page_size))
        return false;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096. Zero would pass that test but is already refused as too small.
    if (h.page_size < 4096 || (h.page_size & (h.page_size - 1)) != 0)
        return fail("the page size " + std::to_string(h.page_size) +
                    " is not a power of two of at least 4096");
    std::string_view start;
    if (!header_line("start", &start))
        return false;
    if (!is_word(start))
        return fail("the start time is not a bare word: " + shown(start));
    h.start = std::string(start);
    if (!header_number("frames", &h.frames))
        return false;
    return true;
}

// Takes the snapshot's first line, already read, and reads on up to and including "end-snapshot".
// Each block goes to the region line last seen before it.
bool parser::parse_snapshot(std::string_view first) {
    snapshot &s = out_->start;
    out_->has_snapshot = true;
    std::string_view key, value;
    // "snapshot " is 9 characters, and substr would throw on a shorter line. What follows must be
    // next-id=N and no more, since parse_decimal refuses anything after the digits.
    if (first.size() < 9 || !key_value(first.substr(9), &key, &value) || key != "next-id" ||
        !parse_decimal(value, &s.next_id))
        return fail("expected 'snapshot next-id=N', found " + shown(first));
    std::string_view line;
    while (next_line(&line)) {
        if (line == "end-snapshot")
            return true;
        fields f(line);
        std::string_view word;
        f.next(&word);
        if (word == "region") {
            snapshot_region region;
            std::string_view base, len;
            // The tests run left to right, so each value is parsed only once its key is known to
            // be right, and done() refuses a third field.
            if (!f.next(&base) || !f.next(&len) || !f.done() ||
                !key_value(base, &key, &value) || key != "base" ||
                !parse_hex(value, &region.base) || !key_value(len, &key, &value) ||
                key != "len" || !parse_decimal(value, &region.length))
                return fail("expected 'region base=0x... len=N', found " + shown(line));
            s.regions.push_back(std::move(region));
        } else if (word == "block") {
            if (s.regions.empty())
                return fail("a snapshot block before any region: " + shown(line));
            snapshot_block b;
            std::string_view field;
            static const char *const keys[] = {"at", "size", "usage", "id", "name"};
            // The five fields must come in just this order, each of them once; the loop compares
            // each key with the one due.
            for (const char *k : keys) {
                if (!f.next(&field) || !key_value(field, &key, &value) || key != k)
                    return fail("expected 'block at=0x... size=N usage=N id=N name=\"...\"', "
                                "found " + shown(line));
                const char *why = nullptr;
                bool ok = true;
                if (key == "at")
                    ok = parse_hex(value, &b.at);
                else if (key == "size")
                    ok = parse_decimal(value, &b.size);
                else if (key == "usage")
                    ok = parse_decimal(value, &b.usage);
                else if (key == "id")
                    ok = parse_decimal(value, &b.id);
                else if (!parse_quoted(value, &b.name, &why))
                    return fail(std::string("the block's name ") + why + ": " + shown(value));
                if (!ok)
                    return fail("the block's " + std::string(key) + " is not a number: " +
                                shown(field));
            }
            if (!f.done())
                return fail("a snapshot block line with more fields than 'block at=0x... size=N "
                            "usage=N id=N name=\"...\"': " + shown(line));
            // The name ends at its first zero byte, so "ab\x00cd" is kept as "ab". The cut comes
            // before the length test, which therefore counts only the bytes in front of the zero.
            size_t nul = b.name.find('\0');
            if (nul != std::string::npos)
                b.name.resize(nul);
            if (b.name.size() > 32)
                return fail("the block's name is longer than the 32-byte field: " + shown(line));
            s.regions.back().blocks.push_back(std::move(b));
        } else {
            return fail("expected a snapshot 'region', 'block' or 'end-snapshot' line, found " +
                        shown(line));
        }
    }
    // error_ is already set when the last line was cut; only a text that ends at a whole line
    // needs this message.
    if (error_.empty()) {
        ++line_no_;
        return fail("the history ends inside its snapshot (no 'end-snapshot' line)");
    }
    return false;
}

bool parser::parse_module(std::string_view line) {
    module m;
    m.line = line_no_;
    // The count of records ahead of this line in the whole text, which is also the index of the
    // record that comes next.
    m.before_record = first_record_ + filled_;
    fields f(line);
    std::string_view field, key, value;
    // Takes the word "module", which parse_stretch has already matched.
    f.next(&field);
    const char *why = nullptr;
    if (!f.next(&field) || !key_value(field, &key, &value) || key != "base" ||
        !parse_hex(value, &m.base) || !f.next(&field) || !key_value(field, &key, &value) ||
        key != "build-id")
        return fail("expected 'module base=0x... build-id=HEX path=\"...\"', found " + shown(line));
    // An empty value starts as not hexadecimal, or it would pass with no character to fail it. A
    // lone "-" fails the loop too and is let through by the test below.
    bool hex = !value.empty();
    for (char c : value)
        if (hex_value(c) < 0)
            hex = false;
    if (!hex && value != "-")
        return fail("the module's build id is neither hexadecimal nor '-': " + shown(value));
    m.build_id = std::string(value);
    // The path must be the last field. Spaces in it do no harm, since fields keeps a quoted string
    // whole.
    if (!f.next(&field) || !key_value(field, &key, &value) || key != "path" || !f.done())
        return fail("expected 'module base=0x... build-id=HEX path=\"...\"', found " + shown(line));
    if (!parse_quoted(value, &m.path, &why))
        return fail(std::string("the module's path ") + why + ": " + shown(value));
    modules_.push_back(std::move(m));
    return true;
}

bool parser::parse_effect(std::string_view field) {
    // An effect may be a bare word. key starts as the whole field because key_value leaves it
    // alone when there is no '='.
    std::string_view key = field, value;
    bool has_value = key_value(field, &key, &value);
    effect_kind kind;
    if (!lookup_effect(key, &kind))
        return fail("unknown effect " + shown(field));
    effect e;
    e.kind = kind;
    bool ok = true;
    const char *why = nullptr;
    // The kind fixes the form of the value: none, decimal, hexadecimal, address:length or a quoted
    // string. effect_text writes the same forms, so a new kind must be placed alike in both.
    switch (kind) {
    case effect_kind::refused:
        ok = !has_value;
        break;
    case effect_kind::real:
    case effect_kind::id:
    case effect_kind::usage:
    case effect_kind::mmap_failed:
        ok = has_value && parse_decimal(value, &e.value);
        break;
    case effect_kind::take:
    case effect_kind::split:
    case effect_kind::lead:
    case effect_kind::resize:
    case effect_kind::move:
    case effect_kind::free:
        ok = has_value && parse_hex(value, &e.value);
        break;
    case effect_kind::map:
    case effect_kind::unmap: {
        // In map=0x7000:4096 the address is hexadecimal and the length decimal. An effect without
        // a value leaves `value` empty, so no colon is found.
        size_t colon = value.find(':');
        ok = has_value && colon != std::string_view::npos &&
             parse_hex(value.substr(0, colon), &e.value) &&
             parse_decimal(value.substr(colon + 1), &e.length);
        break;
    }
    case effect_kind::name:
    case effect_kind::misuse:
        if (!has_value)
            return fail("the effect " + shown(field) + " has no value");
        if (!parse_quoted(value, &e.text, &why))
            return fail("the value of " + std::string(key) + "= " + why + ": " + shown(field));
        break;
    }
    if (!ok)
        return fail("malformed effect " + shown(field));
    effects_.push_back(std::move(e));
    return true;
}

// Reads one line in order: number, time, thread, call, arguments, "->", result, then an errno,
// effects and frames. The record must be a fresh one, since bits already set in r->arguments would
// count as given twice.
bool parser::parse_record(std::string_view line, record *r) {
    r->line = line_no_;
    fields f(line);
    std::string_view field;
    if (!f.next(&field) || !parse_decimal(field, &r->seq))
        return fail("not a record: " + shown(line));
    // Sequence numbers must match the record's place in the whole text, also in a later stretch,
    // where first_record_ carries the count of those before it.
    if (r->seq != record_number())
        return fail("record number " + std::to_string(r->seq) + " where " +
                    std::to_string(record_number()) +
                    " should follow (records count from 1 with no gaps)");
    if (!f.next(&field) || !parse_decimal(field, &r->ns))
        return fail("the time is not a decimal number: " + shown(line));
    if (!f.next(&field) || !parse_decimal(field, &r->tid))
        return fail("the thread id is not a decimal number: " + shown(line));
    if (!f.next(&field))
        return fail("the record ends before its call");
    if (!lookup_call(field, &r->call))
        return fail("unknown call " + shown(field));
    const call_arguments &allowed = argument_table[static_cast<size_t>(r->call)];

    // Arguments, up to "->".
    bool arrow = false;
    // Arguments may come in any order. The loop also ends when the line does, so `arrow` tells
    // whether "->" was really there.
    while (f.next(&field)) {
        if (is(field, "->")) {
            arrow = true;
            break;
        }
        std::string_view key, value;
        if (!key_value(field, &key, &value))
            return fail("unexpected argument " + shown(field) + " of " + r->name());
        // Stays 0 for a key not in the list below, which is then refused together with arguments
        // this call does not take.
        uint16_t bit = 0;
        if (is(key, "size"))
            bit = has_size;
        else if (is(key, "ptr"))
            bit = has_ptr;
        else if (is(key, "how"))
            bit = has_how;
        else if (is(key, "count"))
            bit = has_count;
        else if (is(key, "align"))
            bit = has_align;
        else if (is(key, "label"))
            bit = has_label;
        else if (is(key, "via"))
            bit = has_via_realloc;
        if (!bit || !((allowed.required | allowed.optional) & bit))
            return fail("unexpected argument " + shown(field) + " of " + r->name());
        if (r->arguments & bit)
            return fail("the argument " + std::string(key) + "= is given twice");
        r->arguments |= bit;
        bool ok = true;
        const char *why = nullptr;
        switch (bit) {
        case has_size:
            ok = parse_decimal(value, &r->size);
            break;
        case has_count:
            ok = parse_decimal(value, &r->count);
            break;
        case has_align:
            ok = parse_number(value, &r->align);
            break;
        case has_ptr:
            ok = parse_hex(value, &r->ptr);
            break;
        case has_label:
            if (!parse_quoted(value, &r->label, &why))
                return fail(std::string("the label ") + why + ": " + shown(field));
            break;
        case has_how:
            // Any bare word is taken; strategy_of turns one it does not know into none.
            ok = is_word(value);
            if (ok) {
                r->how = strategy_of(value);
                r->how_text = std::string(value);
            }
            break;
        case has_via_realloc:
            ok = is(value, "realloc");
            r->via_realloc = ok;
            break;
        }
        if (!ok)
            return fail("malformed argument " + shown(field) + " of " + r->name());
    }
    if (!arrow)
        return fail("the record has no '->' and result: " + shown(line));
    // Names the first missing argument, in the order of argument_names. A malloc that has its size
    // but no how gives "malloc without its how= argument".
    if ((r->arguments & allowed.required) != allowed.required) {
        for (size_t i = 0; i < sizeof argument_names / sizeof argument_names[0]; ++i)
            if ((allowed.required & ~r->arguments) & (1u << i))
                return fail(std::string(r->name()) + " without its " +
                            std::string(argument_names[i]) +
                            "= argument");
    }

    // The result.
    if (!f.next(&field) || field.empty())
        return fail("the record ends before its result");
    // The three words are tried first, then the numbers. The 0x prefix tells the last two apart:
    // 0x20 is a pointer and 32 a number. Each branch also says which calls may give such a result.
    bool ok_result;
    if (is(field, "null")) {
        r->result = result_kind::null;
        ok_result = allocates(r->call) || r->call == call_kind::reuse;
    } else if (is(field, "ok")) {
        r->result = result_kind::ok;
        ok_result = r->call == call_kind::free || r->call == call_kind::print_memory ||
                    r->call == call_kind::exit;
    } else if (is(field, "abort")) {
        r->result = result_kind::abort;
        ok_result = r->call == call_kind::free || r->call == call_kind::realloc ||
                    r->call == call_kind::reallocarray ||
                    r->call == call_kind::malloc_usable_size;
    } else if (parse_hex(field, &r->value)) {
        r->result = result_kind::pointer;
        ok_result = allocates(r->call) || r->call == call_kind::reuse;
    } else if (parse_decimal(field, &r->value)) {
        r->result = result_kind::number;
        ok_result = r->call == call_kind::malloc_usable_size;
    } else {
        return fail("unknown result " + shown(field));
    }
    if (!ok_result)
        return fail("the result " + shown(field) + " is not one " + r->name() + " gives");

    // errno, effects and frames.
    effects_.clear();
    frames_.clear();
    // An errno is taken only as the field straight after a null result. Anywhere else "errno="
    // goes to parse_effect, which does not know it.
    bool first = true;
    while (f.next(&field)) {
        if (first && r->result == result_kind::null && starts_with(field, "errno=")) {
            std::string_view name = field.substr(6);
            bool upper = !name.empty();
            for (char c : name)
                if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                    upper = false;
            if (!upper)
                return fail("malformed errno " + shown(field));
            r->errno_name = std::string(name);
            first = false;
            continue;
        }
        first = false;
        if (starts_with(field, "at=")) {
            std::string_view list = field.substr(3);
            while (true) {
                // With no comma left, substr takes the rest as the last address. An empty list, or
                // one ending in a comma, leaves an empty piece that parse_hex refuses.
                size_t comma = list.find(',');
                uint64_t address;
                if (!parse_hex(list.substr(0, comma), &address))
                    return fail("malformed frames " + shown(field));
                frames_.push_back(address);
                if (comma == std::string_view::npos)
                    break;
                list = list.substr(comma + 1);
            }
            if (!f.done())
                return fail("fields after the frames: at= must come last");
            // The header's frames value is the limit. It was read before any stretch began and
            // does not change while they are parsed.
            if (frames_.size() > out_->head.frames)
                return fail("at= holds " + std::to_string(frames_.size()) +
                            " frames, more than the header's " +
                            std::to_string(out_->head.frames));
            break;
        }
        if (field.compare(0, 9, "searched=") == 0) {
            // searched= is held in fields of the record, not among its effects, and may be given
            // once.
            if (r->has_searched || !parse_decimal(field.substr(9), &r->searched))
                return fail("malformed effect " + shown(field));
            // It must be less than this record's own number: in record 7, searched=6 passes and
            // searched=7 does not.
            if (r->searched >= r->seq)
                return fail("searched=" + std::to_string(r->searched) +
                            " is not a record before this one");
            r->has_searched = true;
            continue;
        }
        if (!parse_effect(field))
            return false;
    }
    // Moves the effects' strings into the record instead of copying them; the scratch vector keeps
    // its storage and is cleared for the next record.
    r->effects.assign(std::make_move_iterator(effects_.begin()),
                      std::make_move_iterator(effects_.end()));
    r->frames.assign(frames_.begin(), frames_.end());
    return true;
}

// Stops at the stretch's end or at its first error, which stays in error_ for run() to find after
// all threads are joined.
void parser::parse_stretch() {
    header_done_ = true;
    std::string_view line;
    while (true) {
        // Reset for each line, so that an error in a module line is given by line number alone and
        // not as part of a record.
        in_records_ = false;
        if (!next_line(&line))
            break;
        if (starts_with(line, "module ")) {
            if (!parse_module(line))
                break;
            continue;
        }
        in_records_ = true;
        // count_lines used the same digit test to size the slots. The last condition keeps a write
        // from going past this stretch's slots into those of the next.
        if (line.empty() || line[0] < '0' || line[0] > '9' || filled_ == slot_count_) {
            fail("not a record: " + shown(line));
            break;
        }
        if (!parse_record(line, &slots_[filled_]))
            break;
        // Moved on only after the record is parsed, since record_number() is built on filled_ and
        // messages about this record need it unchanged.
        ++filled_;
    }
}

// The lines of a stretch, and of them the ones that start as a record does.
struct stretch {
    size_t begin = 0, end = 0; // offsets into the text, at line starts
    size_t lines = 0, records = 0;
    // Counts of what lies before the stretch in the whole text, set by run() once all stretches
    // have been counted.
    size_t first_line = 0, first_record = 0;
};

void count_lines(std::string_view text, stretch *s) {
    const char *p = text.data() + s->begin, *end = text.data() + s->end;
    while (p < end) {
        // Adds 1 for a line that begins with a digit. The test must stay the same as the one in
        // parse_stretch, or slots and records would not match. An empty line begins with its
        // newline and counts only as a line.
        s->records += *p >= '0' && *p <= '9';
        ++s->lines;
        const char *newline = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        // A last line without a newline still counts; the parser reports it later.
        p = newline ? newline + 1 : end;
    }
}

// Runs job(i) for i in [0, n), on threads when n > 1.
template <class Job> void run_jobs(size_t n, const Job &job) {
    std::vector<std::thread> threads;
    try {
        // Starts at 1 because job 0 runs on the calling thread. The threads hold a reference to
        // job, which lives until they are joined below.
        for (size_t i = 1; i < n; ++i)
            threads.emplace_back([&job, i] { job(i); });
    } catch (const std::system_error &) {
        // No more threads: the rest run here.
        for (size_t i = threads.size() + 1; i < n; ++i)
            job(i);
    }
    job(0);
    for (std::thread &t : threads)
        t.join();
}

bool parser::run(std::string *error) {
    *out_ = history();
    out_->name = name_;
    if (!parse_header()) {
        *error = error_;
        return false;
    }
    header_done_ = true;
    // The snapshot is optional. Only the text's prefix is looked at, so without one no line is
    // used up and the records start at at_.
    if (starts_with(text_.substr(at_), "snapshot ")) {
        std::string_view line;
        if (!next_line(&line) || !parse_snapshot(line)) {
            *error = error_;
            return false;
        }
    }

    // The records are read in stretches of the text, side by side on up to
    // eight threads for a large history: first the lines of every stretch
    // are counted, so that each knows its first line and record, then each
    // parses its records into their places.
    size_t rest = text_.size() - at_;
    size_t threads = 1;
    // Up to 8 MiB are parsed on this thread alone. hardware_concurrency may return 0 when it
    // cannot tell, hence the lower bound of 1; on four cores the result is 4.
    if (rest > (8u << 20))
        threads = std::max<size_t>(1, std::min<size_t>(8, std::thread::hardware_concurrency()));
    std::vector<stretch> stretches(threads);
    size_t from = at_;
    for (size_t i = 0; i < threads; ++i) {
        stretches[i].begin = from;
        // An even split that is then moved to a line's end. With at_ 200, rest 40000000 and four
        // threads, the first target is 10000200. A very long line may already have carried `from`
        // past the next target, and then that is used instead.
        size_t to = i + 1 == threads ? text_.size() : at_ + rest / threads * (i + 1);
        if (to < from)
            to = from;
        const void *newline = to < text_.size() ? memchr(text_.data() + to, '\n', text_.size() - to)
                                                : nullptr;
        // The stretch ends just after the newline found at or past its target, so no line is
        // split. When none is left it takes the whole rest, and the stretches after it are empty.
        to = newline ? static_cast<size_t>(static_cast<const char *>(newline) - text_.data()) + 1
                     : text_.size();
        if (i + 1 == threads)
            to = text_.size();
        stretches[i].end = to;
        from = to;
    }
    run_jobs(threads, [&](size_t i) { count_lines(text_, &stretches[i]); });
    // Running totals: if the first two stretches hold 10 and 12 records, they start at 0 and 10
    // and a third would start at 22. The line count starts from the lines the header and snapshot
    // used up.
    size_t line = line_no_, records = 0;
    for (stretch &s : stretches) {
        s.first_line = line;
        s.first_record = records;
        line += s.lines;
        records += s.records;
    }
    // Sized once before the threads start: they write through pointers into the vector, which must
    // not move under them.
    out_->records.resize(records);

    std::vector<parser> parsers;
    parsers.reserve(threads);
    for (const stretch &s : stretches) {
        // The text is cut only at its end, so at_ and s.begin remain offsets into the whole text
        // and next_line stops at the end of the stretch.
        parsers.emplace_back(text_.substr(0, s.end), name_, out_);
        parser &p = parsers.back();
        p.at_ = s.begin;
        p.line_no_ = s.first_line;
        p.first_record_ = s.first_record;
        p.slots_ = out_->records.data() + s.first_record;
        p.slot_count_ = s.records;
    }
    run_jobs(threads, [&](size_t i) { parsers[i].parse_stretch(); });
    // Goes in text order, so the error reported is the earliest in the text, whichever thread met
    // one first. The modules are joined in the same order. After a failure *out_ may be partly
    // filled.
    for (parser &p : parsers) {
        if (!p.error_.empty()) {
            *error = p.error_;
            return false;
        }
        for (module &m : p.modules_)
            out_->modules.push_back(std::move(m));
    }
    return true;
}

} // namespace

const char *call_name(call_kind call) { return call_names[static_cast<size_t>(call)].data(); }

// Parts the calls that give back a pointer or null from the rest. reuse gives those results too
// but is not counted here, so parse_record names it separately.
bool allocates(call_kind call) {
    switch (call) {
    case call_kind::malloc:
    case call_kind::malloc_name:
    case call_kind::calloc:
    case call_kind::realloc:
    case call_kind::reallocarray:
    case call_kind::posix_memalign:
    case call_kind::aligned_alloc:
    case call_kind::memalign:
    case call_kind::valloc:
    case call_kind::pvalloc:
        return true;
    default:
        return false;
    }
}

// Includes valloc and pvalloc, although their records carry no align argument.
bool is_aligned_call(call_kind call) {
    return call == call_kind::posix_memalign || call == call_kind::aligned_alloc ||
           call == call_kind::memalign || call == call_kind::valloc || call == call_kind::pvalloc;
}

const char *strategy_name(strategy how) {
    switch (how) {
    case strategy::first_fit:
        return "first_fit";
    case strategy::best_fit:
        return "best_fit";
    case strategy::worst_fit:
        return "worst_fit";
    case strategy::none:
        // With no default, a compiler can warn when a new strategy is left out; none leaves the
        // switch for the return below.
        break;
    }
    return "none";
}

const char *effect_name(effect_kind kind) { return effect_names[static_cast<size_t>(kind)].data(); }

// Gives the first effect of the kind, or null when there is none. The pointer goes into the
// record's own vector and is good only while that is unchanged.
const effect *record::find(effect_kind kind) const {
    for (const effect &e : effects)
        if (e.kind == kind)
            return &e;
    return nullptr;
}

bool parse_history(std::string_view text, const std::string &name, history *out,
                   std::string *error) {
    // The parser reads the text through views, but names, paths and labels are copied into
    // strings, so the text need not outlive this call.
    parser p(text, name, out);
    return p.run(error);
}

// io_error may be null. It is set to true only when the bytes could not be had; a history that was
// read but refused leaves it false, so the caller can tell the two apart.
bool read_history(const std::string &path, history *out, std::string *error, bool *io_error) {
    if (io_error)
        *io_error = false;
    bool from_stdin = path == "-";
    const std::string name = from_stdin ? "<stdin>" : path;
    // Takes the error number as an argument because errno may have changed by the time of the
    // call, as after the close in the read loop.
    auto io_failure = [&](const char *what, int number) {
        *error = std::string(what) + " " + name + ": " + strerror(number);
        if (io_error)
            *io_error = true;
        return false;
    };
    int fd = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return io_failure("cannot open", errno);
    // A regular file is mapped and parsed where it lies: a history of a
    // million records is 150 MB, not worth a copy.
    struct stat st;
    // Only a regular file with a size is mapped, as mmap refuses a length of 0. Standard input,
    // pipes, empty files and files that give their size as 0 go through the read loop.
    if (!from_stdin && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t length = static_cast<size_t>(st.st_size);
        void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        // A failed mapping is no error: the file is still open at its start and is read below
        // instead.
        if (mapped != MAP_FAILED) {
            // A mapping stays valid after its descriptor is closed.
            close(fd);
            madvise(mapped, length, MADV_SEQUENTIAL);
            bool parsed = parse_history(std::string_view(static_cast<const char *>(mapped), length),
                                        name, out, error);
            // Comes after the parse, whose views point into the mapping.
            munmap(mapped, length);
            return parsed;
        }
    }
    std::string text;
    char buffer[1 << 16];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read broken off by a signal took nothing and is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since close may set errno itself. Standard input is not this function's
            // to close.
            int number = errno;
            if (!from_stdin)
                close(fd);
            return io_failure("cannot read", number);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (!from_stdin)
        close(fd);
    return parse_history(text, name, out, error);
}

std::string where(const history &h, size_t index) {
    return h.name + ": record " + std::to_string(index + 1) + " (line " +
           std::to_string(index < h.records.size() ? h.records[index].line : 0) + ")";
}

// The reverse of parse_quoted: each byte that one refuses in plain form is escaped here, so a
// newline becomes \x0a and a backslash \x5c.
std::string quote(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        // char may be signed; without the cast a byte such as 0xff would be negative, and so would
        // the index into hex_digits.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += "\\x";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// Writes an effect in the form parse_effect reads, choosing decimal, hexadecimal or quoted text by
// kind.
std::string effect_text(const effect &e) {
    std::string out = effect_name(e.kind);
    switch (e.kind) {
    case effect_kind::refused:
        break;
    case effect_kind::real:
    case effect_kind::id:
    case effect_kind::usage:
    case effect_kind::mmap_failed:
        out += "=" + std::to_string(e.value);
        break;
    case effect_kind::map:
    case effect_kind::unmap:
        out += "=" + hex_address(e.value) + ":" + std::to_string(e.length);
        break;
    case effect_kind::name:
    case effect_kind::misuse:
        out += "=" + quote(e.text);
        break;
    // The kinds left here carry a single address: take, split, lead, resize, move and free.
    default:
        out += "=" + hex_address(e.value);
        break;
    }
    return out;
}

// Builds the line, without its newline, from the parsed fields and not from the original text.
// Arguments given in another order therefore come out in this one.
std::string format_record(const record &r) {
    std::string out = std::to_string(r.seq) + " " + std::to_string(r.ns) + " " +
                      std::to_string(r.tid) + " " + r.name();
    // The arguments in the order the format lists them.
    if (r.has(has_ptr))
        out += " ptr=" + hex_address(r.ptr);
    // Written in decimal whatever it was read from: align=0x40 comes back as align=64.
    if (r.has(has_align))
        out += " align=" + std::to_string(r.align);
    if (r.has(has_count))
        out += " count=" + std::to_string(r.count);
    if (r.has(has_size))
        out += " size=" + std::to_string(r.size);
    if (r.has(has_label))
        out += " label=" + quote(r.label);
    // The word as it was read and not strategy_name(r.how), which would turn an unknown word into
    // "none".
    if (r.has(has_how))
        out += " how=" + r.how_text;
    if (r.has(has_via_realloc))
        out += " via=realloc";
    out += " ->";
    switch (r.result) {
    case result_kind::pointer:
        out += " " + hex_address(r.value);
        break;
    case result_kind::null:
        out += " null";
        break;
    case result_kind::ok:
        out += " ok";
        break;
    case result_kind::number:
        out += " " + std::to_string(r.value);
        break;
    case result_kind::abort:
        out += " abort";
        break;
    }
    // Goes straight after the result, the one place where parse_record accepts it.
    if (!r.errno_name.empty())
        out += " errno=" + r.errno_name;
    for (const effect &e : r.effects) {
        // searched= is not among the effects, so it is put back here, in front of the map or
        // mmap-failed effect.
        if (r.has_searched && (e.kind == effect_kind::map || e.kind == effect_kind::mmap_failed))
            out += " searched=" + std::to_string(r.searched);
        out += " " + effect_text(e);
    }
    // The frames come last, as parse_record allows no field after at=. With none the field is left
    // out, since an empty at= would be refused.
    if (!r.frames.empty()) {
        out += " at=";
        for (size_t i = 0; i < r.frames.size(); ++i) {
            if (i)
                out += ',';
            out += hex_address(r.frames[i]);
        }
    }
    return out;
}

} // namespace map_view::history
