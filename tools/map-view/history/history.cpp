/*
 * Reads and writes allocator histories: a header, an optional snapshot, then numbered records with
 * stack and module lines between them. Bytes pass from text_source, which undoes zstd and the
 * compact form, through fill(), which cuts them into batches of whole lines, to
 * parse_text_batch(), which parses a batch by itself. For large inputs these steps run on threads
 * that share a ring of slots under one lock. next() then hands records out in file order and makes
 * the checks that need earlier lines, such as numbering and stack nodes. append_record() turns a
 * record back into its line.
 */
#include "history.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <zstd.h>
#include <functional>

#include "compact_decode.h"
#include "compact_frames.h"
#include "line_limit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history_batch.h"
#include "history_scan.h"
#include "text.h"

namespace map_view::history {

namespace {

// The names, from literals: each view's data is terminated.
const std::string_view call_names[] = {
    "malloc",  "malloc_name", "calloc", "realloc",            "reallocarray",
    "posix_memalign", "aligned_alloc", "memalign", "valloc", "pvalloc",
    "free",    "malloc_usable_size", "reuse", "print_memory", "exit", "munmap",
};
constexpr size_t call_count = sizeof call_names / sizeof call_names[0];
// Catches a name added or dropped, but not two swapped: lookup_call() casts the index it finds to
// a call_kind, so the names must stay in the enumerators' order.
static_assert(call_count == static_cast<size_t>(call_kind::munmap) + 1, "a name per call");

const std::string_view effect_names[] = {
    "real", "take", "split", "map",    "name",  "lead",    "id",          "usage",
    "resize", "move", "free", "unmap", "refused", "mmap-failed", "misuse",
};
constexpr size_t effect_count = sizeof effect_names / sizeof effect_names[0];
// effect_names is used by index both ways, in lookup_effect() and effect_name(), so a new effect
// needs its name at its enumerator's own place.
static_assert(effect_count == static_cast<size_t>(effect_kind::misuse) + 1,
              "a name per effect");

// Indexed by call_kind, so the rows follow the enumerators. The first set of a row is what
// arguments() insists on; via= of free stands in the second, so a free without it is accepted.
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
    {has_base | has_length, 0},                         // munmap
};

// Position i names the argument whose bit is 1 << i: arguments() finds the name of a missing
// argument that way, so the order here must follow the bits.
const std::string_view argument_names[] = {"size", "count", "align", "ptr",  "label",
                                           "how",  "via",   "asked", "base", "len"};

const char hex_digits[] = "0123456789abcdef";

// Comparisons with literals, inlined: the parser makes several per field.
template <size_t N> bool is(std::string_view text, const char (&literal)[N]) {
    // N counts the literal's closing zero: "->" has N = 3 and is compared with views of 2 bytes.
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
    // A field of 61 bytes or more shows its first 57 and three dots, so at most 60 bytes stand
    // between the quotes and a huge line cannot flood a message.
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
    // UINT64_MAX has 20 digits, so a longer text is refused at once, even one that is only padded
    // with zeros. *out is written only on success.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap. With value 1844674407370955161 a
        // next digit 5 passes, since (UINT64_MAX - 5) / 10 is that same value, and a 6 is refused,
        // since the quotient is then one less.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// 0x and 1 to 16 lower-case hexadecimal digits.
bool parse_hex(std::string_view text, uint64_t *out) {
    // The shortest form is 0x0, 3 bytes, and the longest has 16 digits, 18 bytes, so the shifts
    // below cannot push a digit out of the 64 bits.
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || text[1] != 'x')
        return false;
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        unsigned c = static_cast<unsigned char>(text[i]);
        // Unsigned, so a byte below '0' wraps to a huge number and one test covers both ends. For
        // 'f' this gives 54, then 102 - 97 + 10 = 15; upper-case letters come out above 15 by the
        // same wrapping and are refused.
        unsigned digit = c - '0';
        if (digit > 9) {
            digit = c - 'a' + 10;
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
    if (text.size() > 1 && text[0] == '0' && text[1] == 'x')
        return parse_hex(text, out);
    return parse_decimal(text, out);
}

// -1 stands for any other byte, upper-case digits included, so that escapes and build ids have one
// spelling, the one append_quoted() writes.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A quoted string: "..." with \xNN escapes; false with the reason.
bool parse_quoted(std::string_view text, std::string *out, const char **why) {
    // At least 2 bytes, so that a lone quote is not taken for both the opening and the closing
    // one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        *why = "is not a quoted string";
        return false;
    }
    std::string_view inside = text.substr(1, text.size() - 2);
    out->clear();
    for (size_t i = 0; i < inside.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(inside[i]);
        if (c == '\\') {
            // An escape needs three bytes after the backslash inside the quotes. For \x41 high is
            // 4 and low is 1, giving 0x41, 'A'; a missing or wrong digit leaves low at -1.
            int high = i + 3 < inside.size() && inside[i + 1] == 'x' ? hex_value(inside[i + 2]) : -1;
            int low = high >= 0 ? hex_value(inside[i + 3]) : -1;
            if (low < 0) {
                *why = "has a backslash that is not \\xNN";
                return false;
            }
            out->push_back(static_cast<char>(high << 4 | low));
            // Skips the x and the two digits; the loop's own step passes the backslash.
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

strategy strategy_of(std::string_view word) {
    if (is(word, "first_fit"))
        return strategy::first_fit;
    if (is(word, "best_fit"))
        return strategy::best_fit;
    if (is(word, "worst_fit"))
        return strategy::worst_fit;
    // An unknown word is not an error here: argument_field() keeps the word itself in how_text, so
    // append_record() can write it back unchanged.
    return strategy::none;
}

// Splits a line into fields at single spaces outside quotes. Two spaces in a
// row, or one at either end, give an empty field, which no field may be.
class fields {
public:
    explicit fields(std::string_view line) : line_(line) {}

    // True once the last field has been handed out, not when a further next() fails: the callers
    // use it to refuse fields after the last one they expect.
    bool done() const { return done_; }

    // The next field; false at the end of the line.
    bool next(std::string_view *field) {
        if (done_)
            return false;
        const char *begin = line_.data() + at_;
        const char *end = line_.data() + line_.size();
        const char *p = begin;
        while (p < end && *p != ' ' && *p != '"')
            ++p;
        // A quote: the field runs to the first space after its closing one.
        if (p < end && *p == '"') {
            // Spaces count as text between quotes: label="a b" is one field. No backslash needs
            // looking at, since a quote inside a string is written \x22. A quote left open runs to
            // the end of the line, and parsing the value is left to find that.
            bool quoted = false;
            for (; p < end; ++p) {
                if (*p == '"')
                    quoted = !quoted;
                else if (*p == ' ' && !quoted)
                    break;
            }
        }
        *field = std::string_view(begin, static_cast<size_t>(p - begin));
        // With a space as the line's last byte at_ becomes the line's size, and the next call
        // gives one empty field before done_ is set. That is how a trailing space gets noticed.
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
    // Only the first '=' splits, so a value may hold more of them: a=b=c gives the key a and the
    // value b=c.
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

// The parse of the lines after the header, each on its own: what is wrong
// goes to *why_, and the reader adds where.
class line_parser {
public:
    // Keeps a reference to the header and the pointer to the message, so both must outlive the
    // parser. The header's version and frame limit decide what a line may hold.
    line_parser(const header &head, std::string *why) : head_(head), why_(why) {}

    bool record_line(std::string_view line, record *r);
    bool module_line(std::string_view line, module *m);
    bool stack_line(std::string_view line, uint64_t *id, uint64_t *parent, uint64_t *address);

private:
    // Returns false so that a caller can set the message and give up in one statement.
    bool fail(std::string what) {
        *why_ = std::move(what);
        return false;
    }
    bool record_head(std::string_view line, fields *f, record *r);
    bool arguments(std::string_view line, fields *f, record *r);
    bool argument_field(std::string_view field, uint16_t allowed, record *r);
    bool result_field(std::string_view field, record *r);
    bool trailing_fields(fields *f, record *r);
    bool errno_field(std::string_view field, record *r);
    bool effect_field(std::string_view field, record *r);
    bool frames_field(std::string_view field, record *r);

    const header &head_;
    std::string *why_;
};

bool line_parser::module_line(std::string_view line, module *m) {
    fields f(line);
    std::string_view field, key, value;
    // Steps over the word "module", which start_of() has already matched.
    f.next(&field);
    const char *why = nullptr;
    if (!f.next(&field) || !key_value(field, &key, &value) || key != "base" ||
        !parse_hex(value, &m->base) || !f.next(&field) || !key_value(field, &key, &value) ||
        key != "build-id")
        return fail("expected 'module base=0x... build-id=HEX path=\"...\"', found " + shown(line));
    // Starting from not-empty makes build-id= with nothing after it an error; a module without an
    // id has to say '-'.
    bool hex = !value.empty();
    for (char c : value)
        if (hex_value(c) < 0)
            hex = false;
    if (!hex && value != "-")
        return fail("the module's build id is neither hexadecimal nor '-': " + shown(value));
    m->build_id = std::string(value);
    // done() is asked before the path is parsed, so a field after the path is reported as a
    // malformed line and not as a bad path.
    if (!f.next(&field) || !key_value(field, &key, &value) || key != "path" || !f.done())
        return fail("expected 'module base=0x... build-id=HEX path=\"...\"', found " + shown(line));
    if (!parse_quoted(value, &m->path, &why))
        return fail(std::string("the module's path ") + why + ": " + shown(value));
    return true;
}

bool line_parser::stack_line(std::string_view line, uint64_t *id, uint64_t *parent,
                             uint64_t *address) {
    if (head_.version < 2)
        return fail("a stack line in a version 1 history: " + shown(line));
    fields f(line);
    std::string_view word, a, b, c;
    f.next(&word);
    // Only the form is checked here. Whether the id follows the last one and the parent exists
    // depends on earlier lines, which a batch parsed alone does not have; stack_table::add()
    // decides that.
    if (!f.next(&a) || !f.next(&b) || !f.next(&c) || !f.done() || !parse_decimal(a, id) ||
        !parse_decimal(b, parent) || !parse_hex(c, address))
        return fail("expected 'stack <id> <parent> <address>', found " + shown(line));
    return true;
}

bool line_parser::effect_field(std::string_view field, record *r) {
    std::string_view key = field, value;
    bool has_value = key_value(field, &key, &value);
    effect_kind kind;
    if (!lookup_effect(key, &kind))
        return fail("unknown effect " + shown(field));
    // The record's effects vector keeps its elements from record to record:
    // growing it reuses their strings.
    r->effects.resize(r->effects.size() + 1);
    // The element may have served an earlier record, so the kind, both numbers and the text are
    // all set again before the value is parsed.
    effect &e = r->effects.back();
    e.kind = kind;
    e.value = e.length = 0;
    e.text.clear();
    bool ok = true;
    const char *why = nullptr;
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
        // The address and the length share one value: map=0x7f00:4096 gives value 0x7f00 and
        // length 4096. Without a colon the test on npos ends the chain before either part is
        // parsed.
        size_t colon = value.find(':');
        ok = has_value && colon != std::string_view::npos &&
             parse_hex(value.substr(0, colon), &e.value) &&
             parse_decimal(value.substr(colon + 1), &e.length);
        break;
    }
    case effect_kind::name:
    case effect_kind::misuse:
        // These two fail with messages of their own, since parse_quoted() can say what is wrong
        // with the text; the other kinds share the message after the switch.
        if (!has_value)
            return fail("the effect " + shown(field) + " has no value");
        if (!parse_quoted(value, &e.text, &why))
            return fail("the value of " + std::string(key) + "= " + why + ": " + shown(field));
        break;
    }
    if (!ok)
        return fail("malformed effect " + shown(field));
    return true;
}

// at=<frames> or st=<node>, the last field.
bool line_parser::frames_field(std::string_view field, record *r) {
    // The caller has matched at= or st=, so the field is not empty and its first letter tells the
    // two apart; the value begins at byte 3 in both.
    if (field[0] == 's') {
        uint64_t id;
        if (head_.version < 2)
            return fail("st= in a version 1 history: " + shown(field));
        // Node ids count from 1, and 0 in record::stack means that there is none, so st=0 is
        // refused. Whether the node exists is checked later, when the records are taken in file
        // order.
        if (!parse_decimal(field.substr(3), &id) || id == 0 || id > UINT32_MAX)
            return fail("malformed stack " + shown(field));
        r->stack = static_cast<uint32_t>(id);
        return true;
    }
    std::string_view list = field.substr(3);
    // Each round takes the address up to the next comma; at the last one comma is npos and
    // substr() gives the whole rest. An empty list or a comma at the end leaves an empty text,
    // which parse_hex() refuses.
    while (true) {
        size_t comma = list.find(',');
        uint64_t address;
        if (!parse_hex(list.substr(0, comma), &address))
            return fail("malformed frames " + shown(field));
        r->frames.push_back(address);
        if (comma == std::string_view::npos)
            break;
        list = list.substr(comma + 1);
    }
    // With frames 0 in the header any at= fails here, since a parsed list holds at least one
    // address.
    if (r->frames.size() > head_.frames)
        return fail("at= holds " + std::to_string(r->frames.size()) +
                    " frames, more than the header's " + std::to_string(head_.frames));
    return true;
}

bool line_parser::record_line(std::string_view line, record *r) {
    // Records are reused from batch to batch, and the scanner may have been at this one before it
    // gave the line up, so the parse starts from a cleared record.
    clear_record(r);
    fields f(line);
    if (!record_head(line, &f, r) || !arguments(line, &f, r))
        return false;
    std::string_view field;
    // An empty field here comes from a second space or from a space at the line's end after the
    // arrow.
    if (!f.next(&field) || field.empty())
        return fail("the record ends before its result");
    if (!result_field(field, r))
        return false;
    return trailing_fields(&f, r);
}

// The sequence number, time, thread and call.
bool line_parser::record_head(std::string_view line, fields *f, record *r) {
    std::string_view field;
    if (!f->next(&field) || !parse_decimal(field, &r->seq))
        return fail("not a record: " + shown(line));
    uint64_t time;
    if (!f->next(&field) || !parse_decimal(field, &time))
        return fail("the time is not a decimal number: " + shown(line));
    // Version 2 writes microseconds; every tool counts nanoseconds.
    if (head_.version >= 2) {
        // Keeps the product within 64 bits: 18446744073709551 is the largest time accepted. A time
        // of 1500 microseconds becomes 1500000 nanoseconds, and append_record() divides by 1000 to
        // get back.
        if (time > UINT64_MAX / 1000)
            return fail("the time is too large: " + shown(field));
        time *= 1000;
    }
    r->ns = time;
    if (!f->next(&field) || !parse_decimal(field, &r->tid))
        return fail("the thread id is not a decimal number: " + shown(line));
    if (!f->next(&field))
        return fail("the record ends before its call");
    // A munmap record came with version 2, so in a version 1 history the name counts as unknown
    // although the table has it.
    if (!lookup_call(field, &r->call) || (r->call == call_kind::munmap && head_.version < 2))
        return fail("unknown call " + shown(field));
    return true;
}

// The arguments, up to "->", each once and each one the call takes, and
// every one it needs.
bool line_parser::arguments(std::string_view line, fields *f, record *r) {
    // What is allowed depends on the version too, while what is required comes from the table
    // alone.
    uint16_t allowed = allowed_arguments(r->call, head_.version);
    std::string_view field;
    bool arrow = false;
    while (f->next(&field)) {
        if (is(field, "->")) {
            arrow = true;
            break;
        }
        if (!argument_field(field, allowed, r))
            return false;
    }
    if (!arrow)
        return fail("the record has no '->' and result: " + shown(line));
    const call_arguments &table = arguments_of(r->call);
    // Compares only the required bits, so optional arguments do not disturb the test.
    if ((r->arguments & table.required) != table.required) {
        // Names the lowest missing bit only: a realloc with just size= lacks both ptr= and how=,
        // and ptr= is the one reported, since it comes first in argument_names.
        for (size_t i = 0; i < sizeof argument_names / sizeof argument_names[0]; ++i)
            if ((table.required & ~r->arguments) & (1u << i))
                return fail(std::string(r->name()) + " without its " +
                            std::string(argument_names[i]) + "= argument");
    }
    return true;
}

namespace {

uint16_t argument_bit(std::string_view key) {
    static constexpr std::pair<std::string_view, uint16_t> keys[] = {
        {"size", has_size},       {"ptr", has_ptr},     {"how", has_how},
        {"count", has_count},     {"align", has_align}, {"label", has_label},
        {"via", has_via_realloc}, {"asked", has_asked}, {"base", has_base},
        {"len", has_length},
    };
    for (const auto &k : keys)
        if (key == k.first)
            return k.second;
    // No argument has the bit 0, so the caller can tell an unknown key from a known one.
    return 0;
}

} // namespace

bool line_parser::argument_field(std::string_view field, uint16_t allowed, record *r) {
    std::string_view key, value;
    if (!key_value(field, &key, &value))
        return fail("unexpected argument " + shown(field) + " of " + r->name());
    uint16_t bit = argument_bit(key);
    // A known key that this call does not take gets the same message as an unknown one.
    if (!bit || !(allowed & bit))
        return fail("unexpected argument " + shown(field) + " of " + r->name());
    if (r->arguments & bit)
        return fail("the argument " + std::string(key) + "= is given twice");
    // Set before the value is parsed, which is fine because a bad value fails the whole line. The
    // bits later say which fields of the record hold something, both here and in append_record().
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
    case has_base:
        ok = parse_hex(value, &r->base);
        break;
    case has_length:
        ok = parse_decimal(value, &r->length);
        break;
    case has_label:
        if (!parse_quoted(value, &r->label, &why))
            return fail(std::string("the label ") + why + ": " + shown(field));
        break;
    case has_asked:
        // Arguments may come in any order but for this one: asked= needs how= to its left, which
        // is the order append_record() writes them in.
        if (!(r->arguments & has_how))
            return fail("asked= before how=: " + shown(field));
        if (!parse_quoted(value, &r->asked, &why))
            return fail(std::string("the value of asked= ") + why + ": " + shown(field));
        break;
    case has_how:
        ok = is_word(value);
        if (ok) {
            // Both forms are kept: how for code that compares strategies, how_text for writing the
            // record out, since a word strategy_of() does not know would otherwise be lost.
            r->how = strategy_of(value);
            r->how_text.assign(value.data(), value.size());
        }
        break;
    case has_via_realloc:
        // The only value via= may have, so the record needs just a flag, and append_record()
        // writes the literal.
        ok = is(value, "realloc");
        r->via_realloc = ok;
        break;
    }
    if (!ok)
        return fail("malformed argument " + shown(field) + " of " + r->name());
    return true;
}

// The result, and whether the call gives one of its kind.
bool line_parser::result_field(std::string_view field, record *r) {
    // Each branch sets the kind and then whether this call can end that way; the single test at
    // the end turns a result that does not fit, such as "ok" after malloc, into an error.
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
    } else if (is(field, "failed")) {
        r->result = result_kind::failed;
        ok_result = r->call == call_kind::munmap;
    } else if (parse_hex(field, &r->value)) {
        // An address has to start with 0x and a decimal number cannot hold an x, so no field fits
        // both this branch and the next.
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
    return true;
}

// errno= right after a failure's result, then the effects, searched=, and
// the frames last.
bool line_parser::trailing_fields(fields *f, record *r) {
    std::string_view field;
    // True only for the field right after the result. An errno= further on reaches effect_field(),
    // which does not know it and fails the line.
    bool first = true;
    while (f->next(&field)) {
        if (first && (r->result == result_kind::null || r->result == result_kind::failed) &&
            starts_with(field, "errno=")) {
            if (!errno_field(field, r))
                return false;
            first = false;
            continue;
        }
        first = false;
        if (starts_with(field, "at=") || starts_with(field, "st=")) {
            // Nothing may follow the frames, so the return below ends the parse. A failed munmap
            // needs its errno= even so, and the test for it stands after the loop.
            if (!f->done())
                return fail("fields after the frames: " + std::string(field.substr(0, 3)) +
                            " must come last");
            return frames_field(field, r);
        }
        if (starts_with(field, "searched=")) {
            // Byte 9 is where the value starts. A second searched= is refused by the has_searched
            // flag, which is set only once the first has passed both tests.
            if (r->has_searched || !parse_decimal(field.substr(9), &r->searched))
                return fail("malformed effect " + shown(field));
            // In record 5 the largest value accepted is 4. Record 1 can have only searched=0.
            if (r->searched >= r->seq)
                return fail("searched=" + std::to_string(r->searched) +
                            " is not a record before this one");
            r->has_searched = true;
            continue;
        }
        // An empty field, from two spaces in a row or one at the line's end, ends up here too and
        // is refused as an unknown effect.
        if (!effect_field(field, r))
            return false;
    }
    if (r->result == result_kind::failed && r->errno_name.empty())
        return fail("a failed munmap without its errno=");
    return true;
}

bool line_parser::errno_field(std::string_view field, record *r) {
    std::string_view name = field.substr(6);
    // Only the form is checked, capitals and digits as in ENOMEM; any such name is taken, and an
    // empty one is not.
    bool upper = !name.empty();
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            upper = false;
    if (!upper)
        return fail("malformed errno " + shown(field));
    r->errno_name.assign(name.data(), name.size());
    return true;
}

// The kind of a line after the header, by its first bytes.
enum class line_start { record, module, stack, other };

line_start start_of(std::string_view line) {
    // One look at the first byte settles it for record lines, which are by far the commonest. The
    // literals below include the space, so "modules" or "stack" alone falls through to other.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9')
        return line_start::record;
    if (starts_with(line, "module "))
        return line_start::module;
    if (starts_with(line, "stack "))
        return line_start::stack;
    return line_start::other;
}

// ---------------------------------------------------------------------------
// The input: a file, a pipe or text in memory, plain or zstd frames, read as
// text in pieces.

constexpr unsigned char zstd_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};

class text_source {
public:
    ~text_source() {
        // Leaves out 0, standard input, which is not this object's to close, and -1, the value
        // before anything is opened.
        if (fd_ > 0)
            close(fd_);
        if (z_)
            ZSTD_freeDStream(z_);
    }

    // False with *error, *io_error set, when the file cannot be opened.
    bool open(const std::string &path, const std::string &name, std::string *error) {
        int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open " + name + ": " + strerror(errno);
            return false;
        }
        open_descriptor(fd, {}, name);
        return true;
    }

    // The input from `fd` (closed at the end unless it is standard input),
    // whose first bytes, `first`, were read already.
    void open_descriptor(int fd, std::string_view first, const std::string &name) {
        name_ = name;
        fd_ = fd;
        // Copied into a string of its own, so the caller's buffer need not outlive this call.
        // fill_raw() hands these bytes out before it reads from the descriptor.
        first_ = first;
        struct stat st;
        // Only a regular file has a size to go by. For a pipe total_ stays 0, which begin() takes
        // as possibly large.
        if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            total_ = static_cast<uint64_t>(st.st_size);
            regular_ = true;
        }
        if (fd_ > 0)
            posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    // Whether the input can be opened again by its name and read the same.
    bool regular() const { return regular_; }
    // Every byte read from the file from now on is appended to *copy too
    // (null: no more).
    void keep(std::string *copy) { keep_ = copy; }

    void open_memory(std::string_view text, const std::string &name) {
        name_ = name;
        memory_ = text;
        in_memory_ = true;
        total_ = text.size();
    }

    // Appends text to *out, some `limit` bytes of it (a compact history's
    // decoded text may run over); 0 at the end. On an error returns 0 with
    // *error set (and *io_error for a read error).
    size_t read(std::string *out, size_t limit, std::string *error, bool *io_error) {
        // Text already in *out stays in front; the bytes read now begin at this offset, and the
        // compact branches below cut them off again once they have copied them.
        size_t before = out->size();
        for (;;) {
            if (compact_ && compressed_) {
                // The frames' text as it decodes; more of the file is read
                // while fewer frames than threads are in flight.
                bool more = !frames_ended_ && frames_.in_flight() < parallel_frames() &&
                            frames_.in_flight_bytes() < frames_bytes;
                // Waits only when no more may be read. While there is room for another frame, a
                // piece that is not ready sends control on to read_bytes() below, so the other
                // threads get work.
                switch (frames_.take(out, error, !more)) {
                case compact_frames::taken::piece:
                    return out->size() - before;
                case compact_frames::taken::failed:
                    *error = name_ + ": the compact history is damaged: " + *error;
                    return 0;
                // A frame used up makes room, so the loop starts over and works out again whether
                // more may be read.
                case compact_frames::taken::frame_done:
                    continue;
                case compact_frames::taken::none:
                    // Nothing is in flight: that is the end of the text if the last frame was
                    // given, and before that just a reason to read on.
                    if (frames_ended_)
                        return 0;
                    break;
                case compact_frames::taken::not_ready:
                    break;
                }
            }
            // A compact piece decodes into many times its size.
            frame_ends_.clear();
            // The limit speaks of decoded text, so less is asked of the compact form: a limit of
            // 256 KiB reads 8 KiB, and a small limit still reads 4 KiB.
            size_t n = read_bytes(out, compact_ ? std::max<size_t>(limit / 32, 1 << 12) : limit,
                                  error, io_error);
            if (!compact_ && !checked_) {
                // The first bytes tell the compact form from text.
                std::string_view got = std::string_view(*out).substr(before);
                // Too few bytes to decide, so another read adds to them. At the end of the input n
                // is 0 and the decision is made with what there is.
                if (n > 0 && could_be_compact(got))
                    continue;
                checked_ = true;
                // Decided once, on all the bytes gathered since this call began; checked_ then
                // keeps later pieces from being looked at as if they were the file's start.
                compact_ = is_compact(std::string_view(*out).substr(before));
            }
            if (!compact_)
                return n;
            // The compact bytes were read into *out only for a while: they move to piece_, and
            // *out shrinks back so that just decoded text gets appended to it.
            piece_.assign(*out, before, std::string::npos);
            out->resize(before);
            if (compressed_) {
                // The ends were noted as offsets into *out, while add() wants them counted from
                // the start of the piece.
                for (size_t &end : frame_ends_)
                    end -= before;
                frames_.set_threads(parallel_frames());
                frames_.add(piece_, frame_ends_);
                // The end of the input is passed on once; frames still being decoded go on giving
                // text through take() after this.
                if (n == 0) {
                    frames_.end();
                    frames_ended_ = true;
                }
                continue;
            }
            if (!decoder_.feed(piece_, out, error)) {
                *error = name_ + ": the compact history is damaged: " + *error;
                return 0;
            }
            // A piece may end inside an item and give no text yet. A return of 0 would mean the
            // end to the caller, so the loop reads on unless the input itself is used up.
            if (out->size() > before || n == 0)
                return out->size() - before;
        }
    }

    // The pieces a compact history's frames are handed out in.
    void set_piece_bytes(size_t bytes) { frames_.set_piece_bytes(bytes); }

    // At the end: the compact form stopped inside an item.
    bool item_cut() const { return compact_ && (decoder_.pending() || frames_.pending()); }
    // About how many bytes of text a byte of the file gives, once the first
    // bytes are read: zstd makes a history's text some 7 times smaller, the
    // compact form some 35.
    uint64_t expansion() const { return compact_ ? 32 : compressed_ ? 8 : 1; }

private:
    size_t read_bytes(std::string *out, size_t limit, std::string *error, bool *io_error) {
        if (!started_) {
            started_ = true;
            // The first raw piece has to be in before the magic number can be looked at; an empty
            // input ends here, with no error set.
            if (!fill_raw(error, io_error))
                return 0;
            compressed_ = raw_end_ - raw_at_ >= 4 && memcmp(raw_.data() + raw_at_, zstd_magic, 4) == 0;
            if (compressed_) {
                z_ = ZSTD_createDStream();
                if (!z_ || ZSTD_isError(ZSTD_initDStream(z_))) {
                    *error = name_ + ": cannot start decompressing";
                    return 0;
                }
            }
        }
        if (!compressed_) {
            // Plain text: a raw piece of up to 1 MiB is handed out in parts of at most `limit`
            // bytes, and the next is read only when it is used up.
            if (raw_at_ == raw_end_ && !fill_raw(error, io_error))
                return 0;
            size_t n = std::min(limit, raw_end_ - raw_at_);
            out->append(raw_.data() + raw_at_, n);
            raw_at_ += n;
            // Counts the input handed on, not what was merely read ahead into raw_, so a progress
            // figure does not run in front of the work.
            used_ = consumed_ - (raw_end_ - raw_at_);
            return n;
        }
        // As much as `limit` holds: a call gives at most a block of a frame.
        size_t before = out->size();
        // Makes room for the most this call can give, as zstd writes straight into the string. The
        // resize after the loop trims it to what was written.
        out->resize(before + limit);
        ZSTD_outBuffer o = {&(*out)[before], limit, 0};
        while (o.pos < o.size) {
            if (raw_at_ == raw_end_ && !fill_raw(error, io_error))
                break;
            ZSTD_inBuffer in = {raw_.data() + raw_at_, raw_end_ - raw_at_, 0};
            size_t hint = ZSTD_decompressStream(z_, &o, &in);
            // zstd says how much of the input it took; the rest stays in raw_ for the next round
            // or the next call.
            raw_at_ += in.pos;
            if (ZSTD_isError(hint)) {
                *error = name_ + ": the compressed data is damaged: " + ZSTD_getErrorName(hint);
                // Gives up what this call decompressed: the caller gets 0 bytes with *error set,
                // the same answer as for any other failure.
                o.pos = 0;
                break;
            }
            // ZSTD_decompressStream() returns 0 when a frame is fully decoded and written out. Any
            // other value means that a frame is still open, which is what frame_cut() reports if
            // the input ends there.
            frame_open_ = hint != 0;
            if (hint == 0)
                frame_ends_.push_back(before + o.pos);
        }
        out->resize(before + o.pos);
        used_ = consumed_ - (raw_end_ - raw_at_);
        return o.pos;
    }

public:
    // At the end: the last zstd frame stopped short.
    bool frame_cut() const { return compressed_ && frame_open_; }
    // Bytes of the input used so far; read from any thread.
    uint64_t consumed() const { return used_; }
    uint64_t total() const { return total_; }

private:
    // Reads the next piece of the file into raw_; false at its end or on an
    // error.
    bool fill_raw(std::string *error, bool *io_error) {
        // Called only when raw_ is used up, so both offsets start again at 0; on a false return
        // raw_ then counts as empty.
        raw_at_ = raw_end_ = 0;
        if (in_memory_) {
            // Text in memory goes through the same pieces of up to 1 MiB as a file, so compressed
            // text in memory needs no path of its own.
            size_t n = std::min(memory_.size() - memory_at_, raw_size);
            if (n == 0)
                return false;
            raw_.assign(memory_.data() + memory_at_, memory_.data() + memory_at_ + n);
            memory_at_ += n;
            raw_end_ = n;
            consumed_ += n;
            return true;
        }
        // Remembered, so that the descriptor is not read again after its end: read_bytes() asks
        // once more on each call that finds raw_ empty.
        if (eof_)
            return false;
        // The bytes read before the source was opened form a piece of their own, and go to the
        // copy as well, so the copy starts at the input's first byte.
        if (!first_.empty()) {
            raw_.assign(first_.begin(), first_.end());
            raw_end_ = first_.size();
            consumed_ += raw_end_;
            if (keep_)
                keep_->append(first_);
            first_.clear();
            return true;
        }
        raw_.resize(raw_size);
        while (true) {
            ssize_t n = ::read(fd_, raw_.data(), raw_size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = "cannot read " + name_ + ": " + strerror(errno);
                *io_error = true;
                return false;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            // A read may give less than was asked for, as from a pipe; that is a normal piece and
            // not the end. raw_ keeps its full size, and raw_end_ says how much of it counts.
            raw_end_ = static_cast<size_t>(n);
            consumed_ += raw_end_;
            if (keep_)
                keep_->append(raw_.data(), raw_end_);
            return true;
        }
    }

    static constexpr size_t raw_size = 1 << 20;
    std::string name_;
    int fd_ = -1;
    std::string_view memory_;
    size_t memory_at_ = 0;
    bool in_memory_ = false, eof_ = false, started_ = false, compressed_ = false;
    bool regular_ = false;
    std::string first_;            // read before the source was opened, not yet used
    std::string *keep_ = nullptr;  // where a copy of the bytes read goes
    bool frame_open_ = false;
    std::vector<char> raw_;
    size_t raw_at_ = 0, raw_end_ = 0;
    uint64_t consumed_ = 0, total_ = 0;
    // Atomic because a reading thread may update it while another asks consumed(); the counters
    // beside it belong to the thread that reads.
    std::atomic<uint64_t> used_{0};
    ZSTD_DStream *z_ = nullptr;
    // The frames read ahead for the decoding threads: a frame each, within
    // this many bytes (a frame decodes into some 30 times its size, but a
    // thread holds only a few pieces of that text at once).
    static constexpr size_t frames_bytes = 4 << 20;
    // Between 1 and 8: two usable cores give 2, sixteen give 8. read() uses the same number as its
    // limit on frames in flight.
    static size_t parallel_frames() {
        return std::max<size_t>(1, std::min<size_t>(8, usable_cores()));
    }

    bool checked_ = false, compact_ = false;
    compact_decoder decoder_;     // a compact history not compressed
    compact_frames frames_;       // a compressed one
    bool frames_ended_ = false;   // its last frame is given to frames_
    std::vector<size_t> frame_ends_; // where zstd frames ended in the bytes read
    std::string piece_; // the compact bytes being decoded
};

} // namespace

// ---------------------------------------------------------------------------
// The text's batches: whole lines, each record line read by the scanner or,
// when it does not take it, by the field parser.

void parse_text_batch(const header &head, batch *b) {
    // A batch is reused, so what the last one left is reset. records is not cleared: count says
    // how many of its elements are in use, and the rest keep their memory for later lines.
    b->count = 0;
    b->lines.clear();
    b->modules.clear();
    b->failed = false;
    b->why.clear();
    line_parser p(head, &b->why);
    const char *at = b->text.data(), *end = at + b->text.size();
    size_t line_no = 0;
    // fill() may have found an overlong line already. It left that line's bytes out of the text,
    // so the flag is all that is known of it here.
    bool too_long = b->too_long;
    while (at < end) {
        // Needs every line to end in a newline, which fill() sees to by cutting batches right
        // after one; the result of memchr() is used without a test for null.
        const char *newline = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
        std::string_view line(at, static_cast<size_t>(newline - at));
        if (line.size() > line_limit) {
            too_long = true;
            break;
        }
        at = newline + 1;
        ++line_no;
        line_start kind = start_of(line);
        bool ok;
        if (kind == line_start::record) {
            // Grows by half and 64 more: from 0 to 64, then 160, then 304. The reference is taken
            // after this, since growing may move the elements.
            if (b->count == b->records.size())
                b->records.resize(b->records.size() + b->records.size() / 2 + 64);
            record &r = b->records[b->count];
            // The scanner comes first; it gives no message. When it does not take a line, the
            // field parser starts the record afresh and either reads it or says what is wrong.
            ok = scan_record(line, head, &r) || p.record_line(line, &r);
            if (ok) {
                // Counted within the batch, because a worker cannot know how many lines the
                // batches before it hold; next() adds base_line when the record is handed out.
                r.line = line_no;
                ++b->count;
            }
        } else if (kind == line_start::other) {
            b->why = "not a record: " + shown(line);
            ok = false;
        } else {
            b->lines.emplace_back();
            between &x = b->lines.back();
            // How many of this batch's records come before the line. take_lines_between() compares
            // it with the records handed out, which puts the line back in its place among them.
            x.before = b->count;
            x.line = line_no;
            if (kind == line_start::module) {
                x.kind = line_kind::module;
                x.module_at = static_cast<uint32_t>(b->modules.size());
                b->modules.emplace_back();
                ok = p.module_line(line, &b->modules.back());
                if (!ok)
                    b->modules.pop_back();
            } else {
                x.kind = line_kind::stack;
                ok = p.stack_line(line, &x.id, &x.parent, &x.address);
            }
            // Takes back the entry added above, so the lines kept are all fully parsed; for a
            // module line its module was removed just before.
            if (!ok)
                b->lines.pop_back();
        }
        // Parsing stops at the first bad line, but the records before it stay counted: they are
        // handed out first, and advance_batch() reports the error after them.
        if (!ok) {
            b->failed = true;
            // Chooses the message's form: a bad record is named by its number as well as its line,
            // a stack or module line by its line alone.
            b->failed_in_record = kind == line_start::record || kind == line_start::other;
            b->failed_line = line_no;
            b->line_count = line_no;
            return;
        }
    }
    b->line_count = line_no;
    // Reported as a line that is not a history's, not as a record.
    if (too_long) {
        b->failed = true;
        b->failed_in_record = false;
        // The overlong line is the one after those counted, so line_no + 1 names it.
        b->failed_line = line_no + 1;
        b->why = line_too_long("history");
    }
}

void stack_table::frames(uint32_t id, std::vector<uint64_t> *out) const {
    // From the node itself up to its root: if node 2 has parent 1, frames(2) gives the address of
    // node 2 and then that of node 1. Id 0 gives an empty list. There is no bounds check, so
    // callers ask has() first.
    out->clear();
    for (uint32_t n = id; n != 0; n = nodes_[n - 1].parent)
        out->push_back(nodes_[n - 1].address);
}

bool stack_table::add(uint64_t id, uint64_t parent, uint64_t address, std::string *why) {
    // The same node may be given again as long as it says the same; this adds nothing. Ids start
    // at 1 while the vector starts at 0, hence id - 1.
    if (id >= 1 && id <= nodes_.size()) {
        const node &known = nodes_[id - 1];
        if (known.parent == parent && known.address == address)
            return true;
        *why = "stack node " + std::to_string(id) + " given twice, differently";
        return false;
    }
    // A new id must be the next one, which lets the position in the vector stand for the id, with
    // no map between them.
    if (id != nodes_.size() + 1) {
        *why = "stack node " + std::to_string(id) + " where " +
               std::to_string(nodes_.size() + 1) +
               " should follow (stack ids count from 1 with no gaps)";
        return false;
    }
    // A parent earlier than its node means each step of frames() goes to a smaller id, so the walk
    // ends; there can be no cycle. Parent 0 marks a root.
    if (parent >= id) {
        *why = "stack node " + std::to_string(id) + " has parent " + std::to_string(parent) +
               ", which is not an earlier node";
        return false;
    }
    // Stored when the node is added, so asking for a stack's depth needs no walk: a root has depth
    // 1, and a child has one more than its parent.
    uint32_t depth = parent ? nodes_[parent - 1].depth + 1 : 1;
    nodes_.push_back({address, static_cast<uint32_t>(parent), depth});
    deepest_ = std::max(deepest_, depth);
    return true;
}

bool parse_line(std::string_view line, line_state *state, line_kind *kind, record *r, module *m,
                std::string *why) {
    // Reads a single line, with *state holding the header and the stack nodes met so far, so the
    // lines have to be given in file order. The order of record numbers and the header's limit on
    // a stack's depth are not checked here.
    line_parser p(state->head, why);
    switch (start_of(line)) {
    case line_start::record:
        *kind = line_kind::record;
        if (!scan_record(line, state->head, r) && !p.record_line(line, r))
            return false;
        if (r->stack) {
            if (!state->stacks.has(r->stack)) {
                *why = "st=" + std::to_string(r->stack) + " names no stack node before it";
                return false;
            }
            // The record leaves with its frames listed, whether the line held them itself or named
            // a node.
            state->stacks.frames(r->stack, &r->frames);
        }
        return true;
    case line_start::module:
        *kind = line_kind::module;
        return p.module_line(line, m);
    case line_start::stack: {
        *kind = line_kind::stack;
        uint64_t id, parent, address;
        // The form first, the place in the table second; the && keeps numbers that were not parsed
        // from being added.
        return p.stack_line(line, &id, &parent, &address) &&
               state->stacks.add(id, parent, address, why);
    }
    case line_start::other:
        break;
    }
    *kind = line_kind::record;
    *why = "not a record: " + shown(line);
    return false;
}

// ---------------------------------------------------------------------------
// The reader.

size_t usable_cores() {
    cpu_set_t set;
    // Counts the cores this process may run on, which can be fewer than the machine has; the
    // fallback is at least 1, since hardware_concurrency() may return 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct history_reader::impl {
    std::string name;
    text_source source;
    std::string text; // read and not yet used: the header's lines, then a batch's start
    size_t text_at = 0;
    bool source_done = false;
    // The header is written before the threads start and only read after that, so the workers use
    // it without the lock. The stack table is touched only by the thread that calls next().
    line_state state;
    bool has_snapshot = false;
    snapshot start;
    std::vector<module> modules;
    uint64_t records = 0;
    size_t line_no = 0; // lines handed out or used so far
    bool cut = false, ended = false, expand = true;
    bool too_long = false; // the text ran past line_limit with no newline
    std::string error;
    // Kept apart from `error`, which the thread calling next() may set while another one is
    // reading; advance_batch() copies it over once the threads are joined.
    std::string source_error; // set by whichever thread reads the input
    bool io_error = false;

    // The batches in flight, in a ring: batch n lives in slots[n % size].
    static constexpr size_t batch_bytes = 256 << 10;
    size_t piece_bytes = batch_bytes; // a batch's text, at least one whole line
    static constexpr size_t threaded_from = 4 << 20, max_workers = 6;
    // Resized only while no threads run, since they hold references to its batches while parsing
    // outside the lock.
    std::vector<batch> slots;
    // The state says who may touch a slot: an empty one is the reading thread's, a filled one
    // waits for a worker, a parsed one belongs to the thread calling next(), which makes it empty
    // again. Changes are made under the lock, so the batch itself needs none.
    enum class slot_state : uint8_t { empty, filled, parsed };
    std::vector<slot_state> states;
    // Batch numbers that only grow, with next_use <= next_parse <= next_fill; each modulo the
    // ring's size gives its slot. With 9 slots batch 20 lives in slot 2.
    uint64_t next_fill = 0, next_parse = 0, next_use = 0;
    bool filling_done = false; // no batch after next_fill
    std::mutex lock;
    // Each kind of waiter has its own signal, so that a change wakes only a
    // thread it lets go on: the reading thread waits for an empty slot, the
    // workers for a filled one, this thread for the next batch parsed.
    std::condition_variable slot_empty, slot_filled, slot_parsed;
    std::vector<std::thread> threads;
    bool stopping = false;
    std::thread filler;
    // The batch being handed out.
    batch *current = nullptr;
    // Positions in the current batch, and the count of the history's lines before it: the line a
    // batch calls 3 is line base_line + 3 of the history.
    size_t current_record = 0, current_line = 0, base_line = 0;
    uint64_t current_first = 0; // records handed out before it
    bool current_told = false;  // piece_done has had it
    std::function<void(const text_piece &)> piece_done;
    std::function<bool(const record &, std::string *)> rule;

    void tell_piece_done() {
        // The flag lets the failing paths and next_batch() both call this, while the piece is told
        // only once.
        if (!current || current_told || !piece_done)
            return;
        current_told = true;
        // The last number is how many of the piece's records were handed out, which is fewer than
        // it holds when one of them failed a check.
        piece_done({current->text, base_line, current_first, records - current_first});
    }

    ~impl() { stop(); }

    bool fail_at(size_t line, bool in_record, const std::string &what) {
        // The first error stands; later ones do not replace it. A record's number is one more than
        // those handed out, so this has to run before `records` counts it. Returns false for use
        // in a return statement.
        if (error.empty())
            error = name + ": " +
                    (in_record ? "record " + std::to_string(records + 1) + " (line " +
                                     std::to_string(line) + "): "
                               : "line " + std::to_string(line) + ": ") +
                    what;
        return false;
    }

    // More text from the source; false at its end or on an error.
    bool more_text() {
        if (source_done)
            return false;
        // Drops the text already used and moves the rest to the front. This and the read may move
        // the string's bytes, so views and pointers into it from before this call are no longer
        // valid.
        if (text_at > 0) {
            text.erase(0, text_at);
            text_at = 0;
        }
        size_t n = source.read(&text, batch_bytes, &source_error, &io_error);
        if (n == 0) {
            source_done = true;
            return false;
        }
        return true;
    }

    // The next whole line of the header or the snapshot.
    bool header_line(std::string_view *line) {
        while (true) {
            // Looked up anew in each round, since more_text() may have moved the text. The line
            // handed out is a view into it, good only until the next call.
            const char *begin = text.data() + text_at;
            const void *newline = memchr(begin, '\n', text.size() - text_at);
            if (newline) {
                size_t length = static_cast<size_t>(static_cast<const char *>(newline) - begin);
                if (length > line_limit)
                    return fail_at(line_no + 1, false, line_too_long("history"));
                *line = std::string_view(begin, length);
                text_at += length + 1;
                ++line_no;
                return true;
            }
            // Gives up on a text with no newline once it is past the limit, so that it is not read
            // into memory to its end.
            if (text.size() - text_at > line_limit)
                return fail_at(line_no + 1, false, line_too_long("history"));
            if (!more_text()) {
                if (!source_error.empty()) {
                    error = source_error;
                    return false;
                }
                // Counts the line that is missing or cut, so the message points at the place where
                // the text stops. At a clean end `error` stays empty, and the caller says what it
                // was waiting for.
                ++line_no;
                if (text_at < text.size())
                    return fail_at(line_no, false,
                                   "the last line is cut off (no newline at its end): " +
                                       shown(std::string_view(text).substr(text_at)));
                return false;
            }
        }
    }

    bool expect_line(const char *key, std::string_view *value) {
        std::string_view line;
        if (!header_line(&line)) {
            if (error.empty())
                fail_at(line_no, false, std::string("the history ends before its '") + key +
                                            "' line");
            return false;
        }
        size_t length = strlen(key);
        // At least one byte must follow the key and its space: for pid, "pid 7" passes, while "pid
        // " has only 4 bytes and is refused.
        if (line.size() <= length + 1 || line.compare(0, length, key) != 0 || line[length] != ' ')
            return fail_at(line_no, false, std::string("expected the '") + key +
                                               "' line, found " + shown(line));
        *value = line.substr(length + 1);
        return true;
    }

    bool expect_number(const char *key, uint64_t *value) {
        std::string_view text_value;
        if (!expect_line(key, &text_value))
            return false;
        if (!parse_decimal(text_value, value))
            return fail_at(line_no, false, std::string("'") + key +
                                               "' is not a decimal number: " + shown(text_value));
        return true;
    }

    bool read_header();
    bool read_snapshot(std::string_view first);
    bool begin();
    bool fill(batch *b);
    bool next_batch();
    record *next();
    // The steps of next(), which hands out every record: inlined into it
    // (called, they made check of a large history some 4% slower).
    bool advance_batch();
    __attribute__((always_inline)) bool take_lines_between();
    __attribute__((always_inline)) void check_record(record *r, std::string *why);
    void worker();
    void fill_loop();
    void stop();
};

bool history_reader::impl::read_header() {
    header &h = state.head;
    std::string_view line;
    if (!header_line(&line)) {
        if (error.empty())
            fail_at(1, false, "not a history: the file is empty");
        return false;
    }
    if (line.compare(0, 18, "allocator-history ") != 0 || line.size() == 18)
        return fail_at(1, false,
                       "not a history: it does not start with 'allocator-history <version>'");
    uint64_t version;
    if (!parse_decimal(line.substr(18), &version))
        return fail_at(1, false,
                       "not a history: the version is not a number: " + shown(line.substr(18)));
    // Compared as 64-bit numbers before the cast to int, so a huge version cannot wrap into one
    // that is known.
    if (version < 1 || version > static_cast<uint64_t>(format_version))
        return fail_at(1, false, "unknown history version " + std::string(line.substr(18)) +
                                     " (this map-view reads versions 1 to " +
                                     std::to_string(format_version) + ")");
    h.version = static_cast<int>(version);
    if (!expect_number("pid", &h.pid) || !expect_number("ppid", &h.ppid))
        return false;
    std::string_view program;
    const char *why = nullptr;
    if (!expect_line("program", &program))
        return false;
    if (!parse_quoted(program, &h.program, &why))
        return fail_at(line_no, false, std::string("the program ") + why + ": " + shown(program));
    if (!expect_number("page-size", &h.page_size))
        return false;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096.
    if (h.page_size < 4096 || (h.page_size & (h.page_size - 1)) != 0)
        return fail_at(line_no, false, "the page size " + std::to_string(h.page_size) +
                                           " is not a power of two of at least 4096");
    std::string_view start_time;
    if (!expect_line("start", &start_time))
        return false;
    if (!is_word(start_time))
        return fail_at(line_no, false, "the start time is not a bare word: " + shown(start_time));
    h.start = std::string(start_time);
    // The header's last line. Its number is the greatest depth a stack may have, which
    // frames_field() holds inline lists to and check_record() holds table nodes to.
    return expect_number("frames", &h.frames);
}

bool history_reader::impl::read_snapshot(std::string_view first) {
    snapshot &s = start;
    has_snapshot = true;
    std::string_view key, value;
    auto fail = [&](const std::string &what) { return fail_at(line_no, false, what); };
    // Byte 9 follows "snapshot "; the size is tested first because substr() throws past the end.
    // `first` is a view into the text and is not used once header_line() is called again.
    if (first.size() < 9 || !key_value(first.substr(9), &key, &value) || key != "next-id" ||
        !parse_decimal(value, &s.next_id))
        return fail("expected 'snapshot next-id=N', found " + shown(first));
    std::string_view line;
    while (header_line(&line)) {
        if (line == "end-snapshot")
            return true;
        fields f(line);
        std::string_view word;
        f.next(&word);
        if (word == "region") {
            snapshot_region region;
            std::string_view base, len;
            if (!f.next(&base) || !f.next(&len) || !f.done() ||
                !key_value(base, &key, &value) || key != "base" ||
                !parse_hex(value, &region.base) || !key_value(len, &key, &value) ||
                key != "len" || !parse_decimal(value, &region.length))
                return fail("expected 'region base=0x... len=N', found " + shown(line));
            s.regions.push_back(std::move(region));
        } else if (word == "block") {
            // A block line belongs to the region line above it, so one has to have come before;
            // the blocks are added to the last region.
            if (s.regions.empty())
                return fail("a snapshot block before any region: " + shown(line));
            snapshot_block b;
            std::string_view field;
            static const char *const keys[] = {"at", "size", "usage", "id", "name"};
            // The five fields must come in this order and all be there: each round takes one field
            // and wants exactly the key it is at.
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
            // The name ends at its first zero byte, as a C string does, and whatever the field
            // held after it is dropped. The length test comes after the cut, so only the bytes
            // kept count towards 32.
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
    // The loop also ends when header_line() failed for a reason of its own, such as an overlong
    // line; that message is kept.
    if (error.empty())
        return fail_at(line_no, false,
                       "the history ends inside its snapshot (no 'end-snapshot' line)");
    return false;
}

bool history_reader::impl::begin() {
    if (!read_header())
        return false;
    // The snapshot, when there is one, comes right after the header.
    while (text.size() - text_at < 9 && more_text()) {
    }
    // Checked here because the loop above stops on a failed read just as it does at the end of the
    // input.
    if (!source_error.empty()) {
        error = source_error;
        return false;
    }
    if (std::string_view(text).substr(text_at).compare(0, 9, "snapshot ") == 0) {
        std::string_view line;
        if (!header_line(&line) || !read_snapshot(line))
            return false;
    }
    // The lines read so far, header and snapshot; the first batch's line numbers start after them.
    base_line = line_no;
    // A large file is parsed on worker threads while this one hands out
    // records: one thread reads (and decompresses), the others parse.
    uint64_t total = source.total() * source.expansion();
    size_t workers = 0;
    // The sizes compared are those of the text: a plain file of 1 MiB stays on one thread, while a
    // zstd one counts as 8 MiB and gets workers. A total of 0, as for a pipe, gets them too.
    if (total == 0 || total > threaded_from) {
        // On two to four cores two workers, more than the cores left over:
        // when what takes the records is slower, the ring of batches fills
        // and they wait, taking no time from it; when it is faster, both
        // cores parse.
        size_t cores = usable_cores();
        // One core gives one worker, 5 give 3, and 8 or more give the most, 6.
        workers = std::min(max_workers, cores > 4 ? cores - 2 : std::min<size_t>(cores, 2));
    }
    // Three slots more than workers leave room for a batch being read, one being handed out and
    // one waiting. Without workers the single slot is filled and parsed in turn.
    slots.resize(workers ? workers + 3 : 1);
    states.assign(slots.size(), slot_state::empty);
    if (workers) {
        // The reading thread starts last: until it runs nothing is read, so
        // when threads are short the batches are read here instead.
        try {
            for (size_t i = 0; i < workers; ++i)
                threads.emplace_back([this] { worker(); });
            filler = std::thread([this] { fill_loop(); });
        } catch (const std::system_error &) {
            // Joins the threads that did start and leaves `threads` empty, which is what makes
            // next_batch() read and parse by itself; only then can the slots be resized.
            stop();
            slots.resize(1);
            states.assign(1, slot_state::empty);
        }
    }
    return true;
}

// Fills a batch with the next whole lines; false when there are none left.
// The last partial line of the file is set aside: the history was cut there.
bool history_reader::impl::fill(batch *b) {
    b->text.clear();
    b->too_long = false;
    // The batch that carried the overlong line was the last one.
    if (too_long)
        return false;
    while (true) {
        size_t rest = text.size() - text_at;
        const char *begin = text.data() + text_at;
        // The whole lines of a batch's worth of what is read, once there is
        // that much or the file has ended: a source may give much more at
        // once (a compact history's frames decode into megabytes), and a
        // line longer than a batch makes it longer.
        size_t window = std::min(rest, piece_bytes);
        // Looks back from the end of the window for the last newline, and only if there is none
        // forward for the first one after it. With piece_bytes at 1 this gives one line to a
        // batch.
        const void *last = window ? memrchr(begin, '\n', window) : nullptr;
        if (!last && rest > window)
            last = memchr(begin + window, '\n', rest - window);
        // Asked only when there is no newline in all that is left, so a long stretch of normal
        // lines does not count as one line.
        if (!last && rest > line_limit) {
            // Not a line: the batch says so after the lines before it, and
            // nothing more is read.
            too_long = b->too_long = true;
            text_at = text.size();
            return true;
        }
        // With too little text and more to come, neither part holds and the loop reads on. Once
        // the source has ended, whatever whole lines remain make a batch, however short.
        if ((rest >= piece_bytes && last) || source_done) {
            if (!last) {
                // What is left is a partial line, or nothing.
                cut = rest > 0 || source.frame_cut() || source.item_cut();
                // Marks the partial line as used, so that it is not offered again.
                text_at = text.size();
                return false;
            }
            size_t take = static_cast<size_t>(static_cast<const char *>(last) - begin) + 1;
            // Needs the whole string to be unused and to end in a newline, for the swap takes all
            // of it. The bound of twice the piece size sends bigger texts through the copy below,
            // which cuts them up.
            if (text_at == 0 && take == text.size() && take <= 2 * piece_bytes) {
                // A piece of whole lines as the source gave it (a compact
                // history's frames decode into such): taken as it is.
                b->text.swap(text);
                text.clear();
                return true;
            }
            b->text.assign(begin, take);
            // The rest, with any partial line, stays in `text` in front of what is read next.
            text_at += take;
            return true;
        }
        // At a plain end of the input the loop goes round once more with source_done set and takes
        // what is left; after a source error it stops here.
        if (!more_text() && !source_error.empty())
            return false;
    }
}

void history_reader::impl::fill_loop() {
    while (true) {
        std::unique_lock<std::mutex> hold(lock);
        size_t slot = next_fill % slots.size();
        // The ring being full is what holds the reading back: the slot comes free only when
        // next_batch() is done with the batch it held.
        slot_empty.wait(hold, [&] { return stopping || states[slot] == slot_state::empty; });
        if (stopping)
            return;
        // Reading and decompressing run without the lock. That is allowed because an empty slot is
        // this thread's alone and no other thread moves next_fill.
        hold.unlock();
        bool got = fill(&slots[slot]);
        hold.lock();
        // All the workers are woken, since each has to see that nothing more will come and leave;
        // so is the thread in next_batch(), which may be waiting for a batch that will not exist.
        if (!got) {
            filling_done = true;
            slot_filled.notify_all();
            slot_parsed.notify_one();
            return;
        }
        // The state and next_fill change under one hold of the lock, so a worker sees both or
        // neither. One worker is woken, as there is one batch to parse.
        states[slot] = slot_state::filled;
        ++next_fill;
        slot_filled.notify_one();
    }
}

void history_reader::impl::worker() {
    while (true) {
        std::unique_lock<std::mutex> hold(lock);
        // Wakes for a batch to parse or for the end. The last part is true only when the input is
        // used up and each batch in it has been claimed.
        slot_filled.wait(hold, [&] {
            return stopping || (next_parse < next_fill &&
                                states[next_parse % slots.size()] == slot_state::filled) ||
                   (filling_done && next_parse == next_fill);
        });
        if (stopping || next_parse == next_fill)
            return;
        // Claiming the number under the lock gives each batch to one worker; the parsing below
        // then runs without it.
        uint64_t mine = next_parse++;
        hold.unlock();
        batch &b = slots[mine % slots.size()];
        parse_text_batch(state.head, &b);
        hold.lock();
        states[mine % slots.size()] = slot_state::parsed;
        // Batches may be finished out of order. If batch 5 is done while next_use is 4, nobody is
        // woken; when next_batch() gets to 5 it finds the slot parsed and does not wait.
        if (mine == next_use)
            slot_parsed.notify_one();
    }
}

void history_reader::impl::stop() {
    {
        // Set under the lock, so that a thread cannot test the flag, miss the change and then
        // sleep through the signal.
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    slot_empty.notify_all();
    slot_filled.notify_all();
    // Waits for a read or a parse already begun to end. slot_parsed is not signalled, since only
    // the thread that calls next() waits on it, and that thread is the one here.
    if (filler.joinable())
        filler.join();
    for (std::thread &t : threads)
        t.join();
    // Empty from now on, so a second call has nothing to join; the destructor calls this again
    // after a normal end.
    threads.clear();
    stopping = false;
}

// Moves on to the next batch, parsed; false at the end.
bool history_reader::impl::next_batch() {
    // Before base_line moves on and before the slot is given back: the piece is told with its own
    // first line, and its text may be overwritten as soon as the slot is empty.
    tell_piece_done();
    if (current) {
        base_line += current->line_count;
        if (!threads.empty()) {
            std::lock_guard<std::mutex> hold(lock);
            // From here the reading thread may refill the slot, so pointers to records of the
            // batch before are no longer good.
            states[next_use % slots.size()] = slot_state::empty;
            ++next_use;
            slot_empty.notify_one();
        }
        current = nullptr;
    }
    if (threads.empty()) {
        if (!fill(&slots[0]))
            return false;
        parse_text_batch(state.head, &slots[0]);
        current = &slots[0];
    } else {
        std::unique_lock<std::mutex> hold(lock);
        size_t slot = next_use % slots.size();
        // Ends on the batch being parsed, or on there being none: next_use has reached next_fill
        // and no more will be filled. Batches filled before the end are still waited for.
        slot_parsed.wait(hold, [&] {
            return states[slot] == slot_state::parsed || (filling_done && next_use == next_fill);
        });
        if (states[slot] != slot_state::parsed)
            return false;
        current = &slots[slot];
    }
    current_record = current_line = 0;
    // Kept to work out how many records of this batch were handed out when the batch is told as
    // done.
    current_first = records;
    current_told = false;
    return true;
}

// The current batch is used up: on to the next. False at the end of the
// history, or at a batch that failed (the error is set).
bool history_reader::impl::advance_batch() {
    // Reached only when the batch's good records have been handed out, so a reader gets all that
    // comes before the bad line. The piece is told first, while base_line still belongs to it.
    if (current && current->failed) {
        ended = true;
        tell_piece_done();
        fail_at(base_line + current->failed_line, current->failed_in_record, current->why);
        return false;
    }
    if (!next_batch()) {
        ended = true;
        // The join also makes what the reading thread wrote visible here, among it source_error
        // and `cut`, so it has to come before they are read.
        stop();
        if (!source_error.empty() && error.empty())
            error = source_error;
        return false;
    }
    return true;
}

// The stack and module lines in front of the next record; false at a stack
// line the table refuses.
inline bool history_reader::impl::take_lines_between() {
    // More than one line may stand before the same record. Lines after the batch's last record
    // have `before` equal to its count and are taken when current_record gets there.
    while (current_line < current->lines.size() &&
           current->lines[current_line].before == current_record) {
        between &x = current->lines[current_line++];
        if (x.kind == line_kind::module) {
            module &m = current->modules[x.module_at];
            // `records` is the number handed out by now, so the module is placed after that many
            // records of the whole history, not of the batch.
            m.before_record = records;
            m.line = base_line + x.line;
            modules.push_back(std::move(m));
            continue;
        }
        std::string why;
        // Nodes enter the table here, in file order and on one thread, so a record finds only the
        // nodes given before it.
        if (!state.stacks.add(x.id, x.parent, x.address, &why)) {
            ended = true;
            tell_piece_done();
            fail_at(base_line + x.line, false, why);
            return false;
        }
    }
    return true;
}

// Whether the record follows the last one and names a stack the table
// holds, within the header's depth (*why says what is wrong); its frames
// are expanded when asked for.
inline void history_reader::impl::check_record(record *r, std::string *why) {
    // `records` counts those already handed out, so the first record must have number 1. A gap or
    // a repeat shows up at once.
    if (r->seq != records + 1)
        *why = "record number " + std::to_string(r->seq) + " where " +
               std::to_string(records + 1) +
               " should follow (records count from 1 with no gaps)";
    else if (r->stack && !state.stacks.has(r->stack))
        *why = "st=" + std::to_string(r->stack) + " names no stack node before it";
    // Without a stack node nothing is left to check: the depth of an inline list was tested when
    // it was parsed.
    if (!why->empty() || !r->stack)
        return;
    if (expand)
        state.stacks.frames(r->stack, &r->frames);
    // Only a table with a node that deep has a stack to look at.
    if (state.stacks.deepest() > state.head.frames) {
        // The table may hold deeper nodes than the header allows; it is an error only when a
        // record names one.
        size_t depth = state.stacks.depth(r->stack);
        if (depth > state.head.frames)
            *why = "st=" + std::to_string(r->stack) + " holds " + std::to_string(depth) +
                   " frames, more than the header's " + std::to_string(state.head.frames);
    }
}

record *history_reader::impl::next() {
    if (ended)
        return nullptr;
    while (true) {
        // Both parts must be used up, since stack and module lines may follow a batch's last
        // record. A batch may also hold no records at all.
        if (!current || (current_record == current->count && current_line == current->lines.size())) {
            if (!advance_batch())
                return nullptr;
            continue;
        }
        if (!take_lines_between())
            return nullptr;
        // The lines just taken were the batch's last ones; the next round goes on to another
        // batch.
        if (current_record == current->count)
            continue;
        record *r = &current->records[current_record++];
        // The records were parsed on other cores: what takes them waits on
        // each one's first touch unless it is asked for ahead. (Here, not in
        // a function of its own: one that only prefetches counts as having
        // no effect, and the compiler drops the call.)
        if (current_record + 24 < current->count) {
            const char *later = reinterpret_cast<const char *>(&current->records[current_record + 24]);
            for (size_t line = 0; line < sizeof(record); line += 64)
                __builtin_prefetch(later + line);
        }
        // Reads a pointer out of the record 12 ahead, whose own bytes were asked for 12 records
        // ago and so should have come by now; the effects it points to are then fetched in their
        // turn.
        if (current_record + 12 < current->count) {
            const record &later = current->records[current_record + 12];
            const char *first = reinterpret_cast<const char *>(later.effects.data());
            for (size_t line = 0; line < later.effects.size() * sizeof(effect); line += 64)
                __builtin_prefetch(first + line);
        }
        // From a line of the batch to a line of the history. It happens once for each record, as
        // it is handed out.
        r->line += base_line;
        std::string why;
        check_record(r, &why);
        // The rule sees only records that passed the checks above. It refuses one by returning
        // false or by leaving a message.
        if ((why.empty() && rule && !rule(*r, &why)) || !why.empty()) {
            ended = true;
            tell_piece_done();
            fail_at(r->line, true, why);
            return nullptr;
        }
        // Counted last, so that a refused record is not among those handed out and fail_at() gives
        // it the right number.
        ++records;
        return r;
    }
}

history_reader::history_reader() : impl_(new impl) {}
history_reader::~history_reader() = default;

bool history_reader::open(const std::string &path, std::string *copy) {
    // The name stands in the messages; "-" means standard input.
    impl_->name = path == "-" ? "<stdin>" : path;
    if (!impl_->source.open(path, impl_->name, &impl_->error)) {
        impl_->io_error = true;
        return false;
    }
    // Set before begin(), which does the first read, so the copy holds the input from its first
    // byte.
    impl_->source.keep(copy);
    return impl_->begin();
}

bool history_reader::rereadable() const { return impl_->source.regular(); }

bool history_reader::open_descriptor(int fd, std::string_view first, const std::string &name,
                                     std::string *copy) {
    impl_->name = name;
    impl_->source.open_descriptor(fd, first, name);
    impl_->source.keep(copy);
    return impl_->begin();
}

bool history_reader::open_text(std::string_view text, const std::string &name) {
    impl_->name = name;
    impl_->source.open_memory(text, name);
    return impl_->begin();
}

// Swaps instead of copying: the caller gets the record with its strings and vectors, and the batch
// gets the caller's old one, whose memory a later line can use again.
bool history_reader::next(record *r) {
    record *next = impl_->next();
    if (!next)
        return false;
    std::swap(*r, *next);
    return true;
}

void history_reader::hold_records(std::function<bool(const record &, std::string *)> rule) {
    impl_->rule = std::move(rule);
}
// The record belongs to the current batch and is reused, so keep a copy of what is needed after
// the next call: that call may move on to another batch.
const record *history_reader::next() { return impl_->next(); }
// peek(0) is the record the next next() would give. It looks only inside the current batch, so
// null does not mean the end of the history. The record has not been checked yet: its line is
// still counted within the batch, and a stack node's frames are not filled in.
const record *history_reader::peek(size_t n) const {
    const impl &x = *impl_;
    if (!x.current || x.current_record + n >= x.current->count)
        return nullptr;
    return &x.current->records[x.current_record + n];
}
void history_reader::expand_frames(bool expand) { impl_->expand = expand; }
// To be called before the history is opened: begin() starts the reading thread, which uses
// piece_bytes without the lock. A size of 0 becomes 1, which gives batches of a single line.
void history_reader::set_piece_bytes(size_t bytes) {
    impl_->piece_bytes = bytes ? bytes : 1;
    impl_->source.set_piece_bytes(impl_->piece_bytes);
}
void history_reader::on_piece_done(std::function<void(const text_piece &)> done) {
    impl_->piece_done = std::move(done);
}
const std::string &history_reader::name() const { return impl_->name; }
const header &history_reader::head() const { return impl_->state.head; }
bool history_reader::has_snapshot() const { return impl_->has_snapshot; }
const snapshot &history_reader::start() const { return impl_->start; }
const std::vector<module> &history_reader::modules() const { return impl_->modules; }
const stack_table &history_reader::stacks() const { return impl_->state.stacks; }
uint64_t history_reader::records() const { return impl_->records; }
// May be set by the reading thread, so it is settled once next() has returned null at the end of
// the history, where the threads are joined.
bool history_reader::cut() const { return impl_->cut; }
const std::string &history_reader::error() const { return impl_->error; }
bool history_reader::io_error() const { return impl_->io_error; }
uint64_t history_reader::bytes_read() const { return impl_->source.consumed(); }
uint64_t history_reader::bytes_total() const { return impl_->source.total(); }

namespace {

// A whole history from an open reader.
bool read_all(history_reader &reader, history *out, std::string *error) {
    *out = history();
    out->name = reader.name();
    // Opening may have failed; the callers below do not look at what open() returned and rely on
    // this test.
    if (!reader.error().empty()) {
        *error = reader.error();
        return false;
    }
    out->head = reader.head();
    out->has_snapshot = reader.has_snapshot();
    out->start = reader.start();
    // Copies each record, since the reader uses its own again. On an error *out keeps the records
    // read before it, but not the modules, the stacks or `cut`.
    while (const record *r = reader.next())
        out->records.push_back(*r);
    if (!reader.error().empty()) {
        *error = reader.error();
        return false;
    }
    out->modules = reader.modules();
    out->stacks = reader.stacks();
    out->cut = reader.cut();
    return true;
}

} // namespace

const char *call_name(call_kind call) { return call_names[static_cast<size_t>(call)].data(); }

// Uses the field parser alone, without trying scan_record(), and has no stack table: a record that
// names a node keeps just the node's id.
bool parse_record_fields(std::string_view line, const header &head, record *r, std::string *why) {
    return line_parser(head, why).record_line(line, r);
}

const call_arguments &arguments_of(call_kind call) {
    return argument_table[static_cast<size_t>(call)];
}

uint64_t requested(const record &r) {
    uint64_t product;
    // For these two the size is that of one element: count 3 and size 8 ask for 24 bytes. A
    // product too large for 64 bits becomes UINT64_MAX, so it reads as a huge request and not as a
    // small wrapped one.
    if (r.call == call_kind::calloc || r.call == call_kind::reallocarray)
        return __builtin_mul_overflow(r.count, r.size, &product) ? UINT64_MAX : product;
    return r.size;
}

// reuse is left out although its result may be a pointer too; result_field() therefore names it
// beside this test.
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

bool is_aligned_call(call_kind call) {
    // valloc and pvalloc are counted in, although their records have no align= argument.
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
        break;
    }
    return "none";
}

const char *effect_name(effect_kind kind) { return effect_names[static_cast<size_t>(kind)].data(); }

// The first effect of the kind, in the order they were made; a record may hold more than one, and
// null means it has none.
const effect *record::find(effect_kind kind) const {
    for (const effect &e : effects)
        if (e.kind == kind)
            return &e;
    return nullptr;
}

bool parse_history(std::string_view text, const std::string &name, history *out,
                   std::string *error) {
    history_reader reader;
    reader.open_text(text, name);
    return read_all(reader, out, error);
}

bool read_history(const std::string &path, history *out, std::string *error, bool *io_error) {
    history_reader reader;
    reader.open(path);
    bool ok = read_all(reader, out, error);
    // Null when the caller does not care whether the input or its contents were at fault.
    if (io_error)
        *io_error = reader.io_error();
    return ok;
}

bool read_history_text(const std::string &path,
                       const std::function<bool(std::string_view)> &sink, std::string *error,
                       bool *io_error, bool *cut) {
    // Hands over the decoded text without parsing it. The pieces come as the source gives them, so
    // one may end in the middle of a line.
    text_source source;
    *io_error = false;
    *cut = false;
    if (!source.open(path, path == "-" ? "standard input" : path, error)) {
        *io_error = true;
        return false;
    }
    std::string text;
    for (;;) {
        text.clear();
        size_t n = source.read(&text, 1 << 20, error, io_error);
        if (n == 0)
            break;
        // The sink can stop the reading by returning false; *error is then left as it was, which
        // tells this case from a failure.
        if (!sink(text))
            return false;
    }
    *cut = source.frame_cut() || source.item_cut();
    // Needs *error to be empty when the function is called, as read() signals a failure by 0 bytes
    // and a message.
    return error->empty();
}

std::string where(const history &h, size_t index) {
    return h.name + ": record " + std::to_string(index + 1) + " (line " +
           std::to_string(index < h.records.size() ? h.records[index].line : 0) + ")";
}

void append_quoted(std::string &out, std::string_view bytes) {
    out += '"';
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Writes just what parse_quoted() takes back: a quote becomes \x22, a backslash \x5c and a
        // tab \x09. Escaping the quote is also what lets the field splitter find a string's end by
        // counting quotes.
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += "\\x";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string quote(std::string_view bytes) {
    std::string out;
    append_quoted(out, bytes);
    return out;
}

void append_effect(std::string &out, const effect &e) {
    out += effect_name(e.kind);
    // Must group the kinds as effect_field() does, so that what is written can be read again:
    // decimal, address with length, quoted text, or nothing for refused.
    switch (e.kind) {
    case effect_kind::refused:
        break;
    case effect_kind::real:
    case effect_kind::id:
    case effect_kind::usage:
    case effect_kind::mmap_failed:
        out += '=';
        append_decimal(out, e.value);
        break;
    case effect_kind::map:
    case effect_kind::unmap:
        out += '=';
        append_hex_address(out, e.value);
        out += ':';
        append_decimal(out, e.length);
        break;
    case effect_kind::name:
    case effect_kind::misuse:
        out += '=';
        append_quoted(out, e.text);
        break;
    // take, split, lead, resize, move and free, whose value is an address. A new kind lands here
    // too unless it gets a case of its own.
    default:
        out += '=';
        append_hex_address(out, e.value);
        break;
    }
}

std::string effect_text(const effect &e) {
    std::string out;
    append_effect(out, e);
    return out;
}

namespace {

void append_field(std::string &out, const char *key, uint64_t value) {
    out += ' ';
    out += key;
    out += '=';
    append_decimal(out, value);
}

void append_address_field(std::string &out, const char *key, uint64_t value) {
    out += ' ';
    out += key;
    out += '=';
    append_hex_address(out, value);
}

void append_quoted_field(std::string &out, const char *key, std::string_view bytes) {
    out += ' ';
    out += key;
    out += '=';
    append_quoted(out, bytes);
}

} // namespace

void append_record(std::string &out, const record &r, int version) {
    append_decimal(out, r.seq);
    out += ' ';
    // Version 2 keeps whole microseconds: 1234567 ns is written as 1234 and read back as 1234000.
    append_decimal(out, version >= 2 ? r.ns / 1000 : r.ns);
    out += ' ';
    append_decimal(out, r.tid);
    out += ' ';
    out += r.name();
    // The arguments in the order the format lists them.
    if (r.has(has_ptr))
        append_address_field(out, "ptr", r.ptr);
    if (r.has(has_align))
        append_field(out, "align", r.align);
    if (r.has(has_count))
        append_field(out, "count", r.count);
    if (r.has(has_size))
        append_field(out, "size", r.size);
    if (r.has(has_label))
        append_quoted_field(out, "label", r.label);
    // how= goes before asked=, the order argument_field() insists on. The word is written as it
    // was read, not by way of strategy_name(), which knows only three.
    if (r.has(has_how)) {
        out += " how=";
        out += r.how_text;
    }
    if (r.has(has_asked))
        append_quoted_field(out, "asked", r.asked);
    if (r.has(has_base))
        append_address_field(out, "base", r.base);
    if (r.has(has_length))
        append_field(out, "len", r.length);
    if (r.has(has_via_realloc))
        out += " via=realloc";
    out += " ->";
    switch (r.result) {
    case result_kind::pointer:
        out += ' ';
        append_hex_address(out, r.value);
        break;
    case result_kind::null:
        out += " null";
        break;
    case result_kind::ok:
        out += " ok";
        break;
    case result_kind::number:
        out += ' ';
        append_decimal(out, r.value);
        break;
    case result_kind::abort:
        out += " abort";
        break;
    case result_kind::failed:
        out += " failed";
        break;
    }
    // Right after the result, the only place where trailing_fields() looks for it.
    if (!r.errno_name.empty()) {
        out += " errno=";
        out += r.errno_name;
    }
    // The effects in the order they were made, searched= right before the
    // mapping it preceded; then the stack: st= when the record has a node of
    // the stack table, else its frames inline.
    for (const effect &e : r.effects) {
        if (r.has_searched && (e.kind == effect_kind::map || e.kind == effect_kind::mmap_failed))
            append_field(out, "searched", r.searched);
        out += ' ';
        append_effect(out, e);
    }
    // The frames of a record with a node may have been filled in from the table by the reader;
    // writing the node alone keeps the line as it was and leaves them out.
    if (r.stack) {
        append_field(out, "st", r.stack);
    } else if (!r.frames.empty()) {
        out += " at=";
        for (size_t i = 0; i < r.frames.size(); ++i) {
            if (i)
                out += ',';
            append_hex_address(out, r.frames[i]);
        }
    }
}

std::string format_record(const record &r, int version) {
    std::string out;
    append_record(out, r, version);
    return out;
}

} // namespace map_view::history
