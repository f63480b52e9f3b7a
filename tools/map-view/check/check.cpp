#include "check.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>

#include "text.h"

namespace map_view::history {

namespace {

std::string hex(uint64_t value) { return hex_address(value); }


bool strategy_of_name(const std::string &word) {
    return word == "first_fit" || word == "best_fit" || word == "worst_fit";
}
std::string dec(uint64_t value) { return std::to_string(value); }

std::string strategy_rule(const record &r, uint64_t real) {
    switch (r.how) {
    case strategy::first_fit:
        return "first fit takes the first block in list order whose free tail is strictly "
               "greater than the real size " + dec(real);
    case strategy::best_fit:
        return "best fit takes, of the blocks whose free tail is strictly greater than the "
               "real size " + dec(real) +
               ", the one with the smallest free tail, the first in list order on a tie";
    case strategy::worst_fit:
        return "worst fit takes, of the blocks whose free tail is strictly greater than the "
               "real size " + dec(real) +
               ", the one with the largest free tail, the first in list order on a tie";
    case strategy::none:
        break;
    }
    return "how=" + r.how_text +
           " reuses nothing (only first_fit, best_fit and worst_fit do): every request maps a "
           "region of its own";
}

const char take_split_rule[] =
    "a free block the strategy chooses is taken whole, a block in use has a new block split "
    "off its free tail";
const char misuse_rule[] =
    "free, realloc and malloc_usable_size of a pointer that is not the user area of a block "
    "in use abort with misuse=";
const char id_rule[] = "ids count up by one: every take, split, map and lead takes the next id";
const char result_rule[] =
    "the pointer returned is the user area of the block handed out, its header + 80";
const char unmap_rule[] =
    "a region is unmapped exactly when its last block in use is released";
const char move_rule[] =
    "a moving realloc is followed by the release of the block it moved out of (free ptr=... "
    "via=realloc), before its thread's next record";
const char name_rule[] =
    "a placement gives the block handed out its name: the label (cut to 31 bytes) when one is "
    "given; else a block taken whole keeps its name, and a split, an aligned block or a fresh "
    "region has an empty one";
const char asked_rule[] =
    "how=none carries asked=, the ALLOCATOR_ALGORITHM that named no strategy; first_fit, "
    "best_fit and worst_fit carry none";

using pending_moves = std::unordered_map<uint64_t, checker::pending_move>;

// A message part, built only when a rule is broken: a string, or a function
// that makes one.
template <class T> std::string text_of(const T &t) {
    if constexpr (std::is_invocable_v<const T &>)
        return t();
    else
        return std::string(t);
}

using blocks_list = std::initializer_list<uint64_t>;

// Checks one record against the list the records before it left. Nothing
// is formatted unless a rule is broken.
class record_check {
public:
    // `since`: the number of the last record of the same thread before this
    // one, or 0; `number`: this record's.
    record_check(const replay_state &s, const record &r, int version, uint64_t number,
                 uint64_t since, check_outcome *o)
        : s_(s), r_(r), version_(version), number_(number), since_(since), o_(o) {}

    bool run(pending_moves *pending);

private:
    const effect *peek() const { return k_ < r_.effects.size() ? &r_.effects[k_] : nullptr; }

    template <class Rule, class Expected, class Recorded>
    bool fail(const Rule &rule, const Expected &expected, const Recorded &recorded,
              blocks_list blocks = {}) {
        o_->ok = false;
        o_->rule = text_of(rule);
        o_->expected = text_of(expected);
        o_->recorded = text_of(recorded);
        o_->blocks.assign(blocks.begin(), blocks.end());
        const effect *e = peek();
        if (e && (e->kind == effect_kind::take || e->kind == effect_kind::split ||
                  e->kind == effect_kind::resize || e->kind == effect_kind::free ||
                  e->kind == effect_kind::move))
            o_->blocks.push_back(e->value);
        return false;
    }

    // " (list position 3, in use, size 400, usage 184, free tail 216)", from
    // the list before the record.
    std::string block_note(uint64_t at) const {
        block_view b;
        if (!s_.view(at, &b))
            return " (no block has this header)";
        std::string note = " (list position " + dec(s_.position(at)) + ", ";
        if (b.in_use())
            note += "in use, size " + dec(b.size) + ", usage " + dec(b.usage) + ", free tail " +
                    dec(b.free_tail()) + ")";
        else
            note += "free, " + dec(b.size) + " bytes)";
        return note;
    }

    // The effect the record has where the rule wants another.
    std::string recorded_here() const {
        const effect *e = peek();
        if (!e)
            return "no more effects";
        std::string text = effect_text(*e);
        switch (e->kind) {
        case effect_kind::take:
        case effect_kind::split:
        case effect_kind::resize:
        case effect_kind::move:
        case effect_kind::free:
            text += block_note(e->value);
            break;
        default:
            break;
        }
        return text;
    }

    // The next effect must be `kind` with `value` (for a region, with
    // `length`, at any base when `any_base`).
    template <class Rule, class Expected>
    bool expect(effect_kind kind, uint64_t value, const Rule &rule, const Expected &expected,
                blocks_list blocks = {}, uint64_t length = 0, bool any_base = false) {
        const effect *e = peek();
        bool same = e && e->kind == kind;
        if (same && (kind == effect_kind::map || kind == effect_kind::unmap))
            same = (any_base || e->value == value) && e->length == length;
        else if (same && kind != effect_kind::refused)
            same = e->value == value;
        if (!same)
            return fail(rule, expected, [&] { return recorded_here(); }, blocks);
        ++k_;
        return true;
    }

    template <class Rule>
    bool expect_end(const Rule &rule, blocks_list blocks = {}) {
        if (peek())
            return fail(rule, "no more effects", [&] { return recorded_here(); }, blocks);
        return true;
    }

    bool expect_pointer(uint64_t pointer, blocks_list blocks = {}) {
        if (r_.result != result_kind::pointer || r_.value != pointer || !r_.errno_name.empty())
            return fail(result_rule, [&] { return "-> " + hex(pointer); },
                        [&] { return "-> " + result_text(); }, blocks);
        return true;
    }

    template <class Rule> bool expect_null(const char *error, const Rule &rule) {
        if (r_.result != result_kind::null || r_.errno_name != (error ? error : ""))
            return fail(rule,
                        [&] {
                            return std::string("-> null") +
                                   (error ? std::string(" errno=") + error : "");
                        },
                        [&] { return "-> " + result_text(); });
        return true;
    }

    std::string result_text() const {
        std::string out;
        switch (r_.result) {
        case result_kind::pointer:
            out = hex(r_.value);
            break;
        case result_kind::null:
            out = "null";
            break;
        case result_kind::ok:
            out = "ok";
            break;
        case result_kind::number:
            out = dec(r_.value);
            break;
        case result_kind::abort:
            out = "abort";
            break;
        case result_kind::failed:
            out = "failed";
            break;
        }
        if (!r_.errno_name.empty())
            out += " errno=" + r_.errno_name;
        return out;
    }

    // A placement as it goes: the block placed, then the one handed out.
    struct placed_block {
        uint64_t header = 0; // the block taken, split off or mapped
        uint64_t given = 0;  // the block handed out: that one, or the aligned block cut out
        uint64_t ids = 0;    // the ids the placement takes
        // The name the block handed out has after the call, unless a label
        // changes it.
        std::string_view name;
        bool fresh_region = false;
        bool refused = false; // the mapping was refused: the record ends with null
    };

    bool placement(const placement_request &req, uint64_t *handed);
    bool real_size(const placement_request &req);
    choice chosen_block(uint64_t real) const;
    bool chosen_or_mapped(const placement_request &req, placed_block *p);
    bool take_chosen(const placement_request &req, const choice &c, placed_block *p);
    bool map_fresh(const placement_request &req, placed_block *p);
    bool aligned_cut(const placement_request &req, placed_block *p);
    bool given_name(std::string_view expected, bool fresh_region);
    bool asked_strategy();
    bool located(uint64_t ptr, const char *operation, block_view *b, bool *aborted);
    bool release(const block_view &b, pending_moves *pending);
    bool allocation(const placement_request &req);

    // The calls that are not a plain allocation, one each.
    bool reallocation(pending_moves *pending);
    static std::string in_place_rule(const placement_request &req, const block_view &b);
    bool resized_in_place(const placement_request &req, const block_view &b);
    bool moved(const placement_request &req, const block_view &b, pending_moves *pending);
    bool freeing(pending_moves *pending);
    bool usable_size();
    bool reuse();
    bool failed_munmap();

    const replay_state &s_;
    const record &r_;
    int version_;
    uint64_t number_, since_;
    check_outcome *o_;
    size_t k_ = 0; // the next effect to match
};

// real=, the block the strategy must choose (or the region it must map), the
// aligned block's cut, id= and usage=. `*handed` is the header of the block
// handed out, 0 when the mapping failed.
bool record_check::placement(const placement_request &req, uint64_t *handed) {
    *handed = 0;
    placed_block p;
    if (!real_size(req) || !chosen_or_mapped(req, &p))
        return false;
    if (p.refused)
        return true;
    if (!aligned_cut(req, &p))
        return false;
    if (r_.call == call_kind::malloc_name) {
        p.name = label_name(r_.label);
        p.fresh_region = false;
    }
    if (version_ >= 2 && !given_name(p.name, p.fresh_region))
        return false;
    uint64_t id = s_.next_id() + p.ids - 1; // the last id the placement takes
    if (!expect(effect_kind::id, id, id_rule, [&] { return "id=" + dec(id); }))
        return false;
    if (!expect(effect_kind::usage, req.usage,
                "the block handed out has the usage of the request's real size (its size "
                "rounded up to 8, plus the 80-byte header)",
                [&] { return "usage=" + dec(req.usage); }))
        return false;
    *handed = p.given;
    return true;
}

bool record_check::real_size(const placement_request &req) {
    return expect(
        effect_kind::real, req.real,
        [&] {
            return req.alignment
                       ? "real= is the padded size's: (size + alignment " + dec(req.alignment) +
                             " + 80) rounded up to 8, plus the 80-byte header"
                       : std::string(
                             "real= is the request rounded up to 8, plus the 80-byte header");
        },
        [&] { return "real=" + dec(req.real); });
}

// The block the strategy chooses for `real`, or none when the record may
// map a region instead.
//
// The search that found nothing and the mapping are apart: the lock is
// dropped while the kernel maps, and the record is written once the region
// is appended. Other threads' records in between may have made a block fit
// (one mapped a region, say). So a map stands when every block that fits
// now was changed after the search (after this thread's previous record, in
// a history that does not say when it searched), and is wrong when a block
// fit all along.
choice record_check::chosen_block(uint64_t real) const {
    choice c = s_.choose_block(r_.how, real);
    const effect *e = peek();
    if (c.found && e && (e->kind == effect_kind::map || e->kind == effect_kind::mmap_failed) &&
        since_ + 1 < number_) {
        uint64_t all_along;
        if (!s_.fits_unchanged_since(real, since_, &all_along)) {
            c.found = false;
        } else {
            c.header = all_along;
        }
    }
    return c;
}

bool record_check::chosen_or_mapped(const placement_request &req, placed_block *p) {
    choice c = chosen_block(req.real);
    bool placed = c.found ? take_chosen(req, c, p) : map_fresh(req, p);
    p->given = p->header;
    p->ids = 1;
    return placed;
}

// The chosen block taken whole when free, split when in use.
bool record_check::take_chosen(const placement_request &req, const choice &c, placed_block *p) {
    block_view b;
    s_.view(c.header, &b);
    effect_kind kind = b.in_use() ? effect_kind::split : effect_kind::take;
    auto expected = [&] { return effect_text({kind, c.header, 0, {}}) + block_note(c.header); };
    const effect *e = peek();
    bool same_block_other_way = e && e->value == c.header && e->kind != kind &&
                                (e->kind == effect_kind::take || e->kind == effect_kind::split);
    if (same_block_other_way)
        return fail(take_split_rule, expected, [&] { return recorded_here(); }, {c.header});
    if (!expect(kind, c.header, [&] { return strategy_rule(r_, req.real); }, expected,
                {c.header}))
        return false;
    p->header = b.in_use() ? b.header + b.usage : b.header;
    if (!b.in_use())
        p->name = b.name;
    return true;
}

// A region of the real size in whole pages; a refused mapping ends the
// record with null (p->refused).
bool record_check::map_fresh(const placement_request &req, placed_block *p) {
    uint64_t page = s_.page_size();
    uint64_t region_length = (req.real + page - 1) / page * page;
    auto expected = [&] {
        return "map=<a new region>:" + dec(region_length) + " (" +
               (r_.how == strategy::none
                    ? std::string("no search")
                    : "no block's free tail is greater than " + dec(req.real)) +
               ")";
    };
    const effect *e = peek();
    if (e && e->kind == effect_kind::mmap_failed && e->value == region_length) {
        ++k_;
        p->refused = true;
        if (!expect_end("a refused mapping ends the request"))
            return false;
        return expect_null("ENOMEM", "a refused mapping returns null with ENOMEM");
    }
    if (e && ((e->kind == effect_kind::map && e->length != region_length) ||
              e->kind == effect_kind::mmap_failed))
        return fail(
            [&] {
                return "a fresh region is the real size " + dec(req.real) +
                       " rounded up to whole pages of " + dec(page) + " bytes: " +
                       dec(region_length);
            },
            expected, [&] { return recorded_here(); });
    if (!expect(effect_kind::map, 0, [&] { return strategy_rule(r_, req.real); }, expected, {},
                region_length, true))
        return false;
    p->header = r_.effects[k_ - 1].value;
    p->fresh_region = true;
    // Version 1 names a fresh region right after it, and only map-dump's
    // traced copy does.
    while (version_ < 2 && peek() && peek()->kind == effect_kind::name)
        ++k_;
    return true;
}

// An aligned request's block is cut out of the one placed unless that one's
// user area is aligned already; only such a request has a lead=.
bool record_check::aligned_cut(const placement_request &req, placed_block *p) {
    bool lead = peek() && peek()->kind == effect_kind::lead;
    if (!req.alignment) {
        if (lead)
            return fail("only an aligned request of more than 8 bytes' alignment cuts out an "
                        "aligned block",
                        "no lead=", [&] { return recorded_here(); });
        return true;
    }
    uint64_t a = req.alignment;
    if ((p->header + header_bytes) % a == 0) {
        if (lead)
            return fail(
                [&] {
                    return "no aligned block is cut out when the placed block's user area is "
                           "aligned already (" +
                           hex(p->header + header_bytes) + ")";
                },
                "no lead=", [&] { return recorded_here(); });
        return true;
    }
    uint64_t user = (p->header + 2 * header_bytes + a - 1) & ~(a - 1);
    p->given = user - header_bytes;
    p->name = {};
    p->fresh_region = false;
    if (!expect(
            effect_kind::lead, p->given,
            [&] {
                return "an aligned block is cut out where its user area falls on the " + dec(a) +
                       "-byte boundary, at least one header behind the block placed";
            },
            [&] { return "lead=" + hex(p->given); }))
        return false;
    ++p->ids;
    return true;
}

// Version 2's name=, the last effect before id=. A fresh region may be named
// "hoi": map-dump's traced copy of the allocator names them so.
bool record_check::given_name(std::string_view expected, bool fresh_region) {
    const effect *e = peek();
    bool same = e && e->kind == effect_kind::name &&
                (e->text == expected || (fresh_region && e->text == "hoi"));
    if (!same)
        return fail(name_rule,
                    [&] {
                        return effect_text({effect_kind::name, 0, 0, std::string(expected)});
                    },
                    [&] { return recorded_here(); });
    ++k_;
    return true;
}

bool record_check::asked_strategy() {
    bool known = r_.how != strategy::none || r_.how_text == "none";
    bool asked = r_.has(has_asked);
    if (known && r_.how == strategy::none && asked && strategy_of_name(r_.asked))
        return fail(asked_rule, "an asked= that names no strategy",
                    [&] { return "asked=" + quote(r_.asked); });
    if (known && (r_.how == strategy::none) == asked)
        return true;
    return fail(
        asked_rule,
        [&] {
            return !known ? std::string("how= naming first_fit, best_fit, worst_fit or none")
                   : asked ? std::string("no asked= after how=") + r_.how_text
                           : std::string("asked=\"...\" after how=none");
        },
        [&] {
            return "how=" + r_.how_text + (asked ? " asked=" + quote(r_.asked) : std::string());
        });
}

bool record_check::allocation(const placement_request &req) {
    if (req.invalid) {
        if (!expect_end("an alignment that is not a power of two (for posix_memalign, or "
                        "below 8) is refused with EINVAL, before any search"))
            return false;
        return expect_null("EINVAL", "a bad alignment returns null with EINVAL");
    }
    if (req.refused) {
        const char *rule = "a size that wraps when rounded to 8, given its header or rounded "
                           "to whole pages is refused before any search";
        if (!expect(effect_kind::refused, 0, rule, "refused") || !expect_end(rule))
            return false;
        return expect_null("ENOMEM", rule);
    }
    uint64_t handed;
    if (!placement(req, &handed))
        return false;
    if (!handed)
        return true;
    if (!expect_end("a placement ends with id= and usage="))
        return false;
    return expect_pointer(handed + header_bytes, {handed});
}

// Whether `ptr` is the user area of a block in use; when not, the record
// must abort with the misuse the allocator reports.
bool record_check::located(uint64_t ptr, const char *operation, block_view *b, bool *aborted) {
    *aborted = false;
    bool known = ptr >= header_bytes && s_.view(ptr - header_bytes, b);
    if (known && b->in_use())
        return true;
    *aborted = true;
    const char *what = known ? "block is already free" : "not a block of this allocator";
    auto rule = [&] { return std::string(misuse_rule) + " (" + operation + ")"; };
    auto expected = [&] { return effect_text({effect_kind::misuse, 0, 0, what}); };
    uint64_t at = known ? ptr - header_bytes : 0;
    const effect *e = peek();
    if (!e || e->kind != effect_kind::misuse || e->text != what)
        return fail(rule, expected, [&] { return recorded_here(); }, {at});
    ++k_;
    if (!expect_end(rule, {at}))
        return false;
    if (r_.result != result_kind::abort)
        return fail(rule, "-> abort", [&] { return "-> " + result_text(); }, {at});
    return true;
}

bool record_check::release(const block_view &b, pending_moves *pending) {
    if (r_.via_realloc) {
        auto it = pending->find(r_.tid);
        bool awaited = it != pending->end() && it->second.active;
        if (!awaited || it->second.header != b.header)
            return fail(
                "free via=realloc releases the block its thread's realloc moved out of",
                [&] {
                    return !awaited ? "no free via=realloc (no move= is pending on thread " +
                                          dec(r_.tid) + ")"
                                    : "free=" + hex(it->second.header);
                },
                [&] { return "free=" + hex(b.header); }, {b.header});
        pending->erase(it);
    }
    if (!expect(effect_kind::free, b.header,
                "a release marks free the block whose user area the pointer is",
                [&] { return "free=" + hex(b.header) + block_note(b.header); }, {b.header}))
        return false;
    const region_state &region = b.region;
    if (region.in_use == 1) {
        if (!expect(
                effect_kind::unmap, region.base, unmap_rule,
                [&] {
                    return "unmap=" + hex(region.base) + ":" + dec(region.length) +
                           " (the region's last block in use was released)";
                },
                {b.header}, region.length))
            return false;
        return expect_end("a release ends with the region unmapped", {b.header});
    }
    return expect_end(
        [&] {
            return std::string(unmap_rule) + ": the region " + hex(region.base) +
                   " still holds " + dec(region.in_use - 1) + " block(s) in use";
        },
        {b.header});
}

bool record_check::run(pending_moves *pending) {
    if (version_ >= 2 && r_.has(has_how) && !asked_strategy())
        return false;
    switch (r_.call) {
    case call_kind::realloc:
    case call_kind::reallocarray:
        return reallocation(pending);
    case call_kind::free:
        return freeing(pending);
    case call_kind::malloc_usable_size:
        return usable_size();
    case call_kind::reuse:
        return reuse();
    case call_kind::print_memory:
    case call_kind::exit:
        return expect_end([&] { return std::string(r_.name()) + " changes nothing"; });
    case call_kind::munmap:
        return failed_munmap();
    default:
        return allocation(request_of(r_, s_.page_size()));
    }
}

bool record_check::reallocation(pending_moves *pending) {
    placement_request req = request_of(r_, s_.page_size());
    // reallocarray refuses an overflowing product before it looks at the
    // pointer; realloc(NULL, n) is malloc(n).
    uint64_t bytes;
    if (r_.call == call_kind::reallocarray && __builtin_mul_overflow(r_.count, r_.size, &bytes))
        return allocation(req);
    bytes = r_.call == call_kind::realloc ? r_.size : r_.count * r_.size;
    if (r_.ptr == 0)
        return allocation(req);
    block_view b;
    bool aborted = false;
    if (!located(r_.ptr, "realloc", &b, &aborted))
        return false;
    if (aborted)
        return true;
    if (bytes == 0) {
        if (!release(b, pending))
            return false;
        return expect_null(nullptr, "realloc(p, 0) releases p and returns null");
    }
    if (req.refused)
        return allocation(req);
    if (req.real <= b.size)
        return resized_in_place(req, b);
    return moved(req, b, pending);
}

std::string record_check::in_place_rule(const placement_request &req, const block_view &b) {
    return "realloc keeps the block in place when the new real size (" + dec(req.real) +
           ") fits in the block's size (" + dec(b.size) + "), and moves it otherwise";
}

bool record_check::resized_in_place(const placement_request &req, const block_view &b) {
    if (!expect(effect_kind::resize, b.header, [&] { return in_place_rule(req, b); },
                [&] { return "resize=" + hex(b.header) + block_note(b.header); }, {b.header}) ||
        !expect(effect_kind::usage, req.real,
                "a block resized in place has the usage of the new real size",
                [&] { return "usage=" + dec(req.real); }, {b.header}) ||
        !expect_end("a resize in place ends with usage=", {b.header}))
        return false;
    return expect_pointer(r_.ptr, {b.header});
}

// A moving realloc places the new block; its thread then awaits the release
// of the old one.
bool record_check::moved(const placement_request &req, const block_view &b,
                         pending_moves *pending) {
    if (!expect(effect_kind::move, b.header, [&] { return in_place_rule(req, b); },
                [&] { return "move=" + hex(b.header) + block_note(b.header); }, {b.header}))
        return false;
    uint64_t handed;
    if (!placement(req, &handed))
        return false;
    if (!handed)
        return true;
    if (!expect_end("a placement ends with id= and usage=") ||
        !expect_pointer(handed + header_bytes, {handed}))
        return false;
    checker::pending_move &awaited = (*pending)[r_.tid];
    awaited.active = true;
    awaited.header = b.header;
    awaited.index = number_ - 1;
    awaited.realloc = r_;
    return true;
}

bool record_check::freeing(pending_moves *pending) {
    if (r_.ptr == 0)
        return expect_end("free(NULL) does nothing");
    block_view b;
    bool aborted = false;
    if (!located(r_.ptr, "free", &b, &aborted))
        return false;
    return aborted || release(b, pending);
}

bool record_check::usable_size() {
    block_view b;
    bool aborted = false;
    if (r_.ptr != 0) {
        if (!located(r_.ptr, "malloc_usable_size", &b, &aborted))
            return false;
        if (aborted)
            return true;
    }
    if (!expect_end("malloc_usable_size changes nothing"))
        return false;
    uint64_t usable = r_.ptr ? b.usage - header_bytes : 0;
    if (r_.result != result_kind::number || r_.value != usable)
        return fail("malloc_usable_size is the block's usage less the 80-byte header",
                    [&] { return "-> " + dec(usable); }, [&] { return "-> " + result_text(); },
                    {r_.ptr ? b.header : 0});
    return true;
}

// reuse asks which block the strategy would take, and changes nothing.
bool record_check::reuse() {
    placement_request req = request_of(r_, s_.page_size());
    choice c;
    if (!req.refused) {
        c = s_.choose_block(r_.how, req.real);
        if (peek() && peek()->kind == effect_kind::real &&
            !expect(effect_kind::real, req.real,
                    "reuse searches for its size plus the 80-byte header, unrounded",
                    [&] { return "real=" + dec(req.real); }))
            return false;
    }
    if (!expect_end("reuse changes nothing"))
        return false;
    uint64_t got = r_.result == result_kind::pointer ? r_.value : 0;
    if ((r_.result != result_kind::pointer && r_.result != result_kind::null) || got != c.header)
        return fail(
            [&] {
                return req.refused
                           ? std::string("reuse of a size whose real size would wrap "
                                         "finds nothing")
                           : "reuse returns the header the strategy picks: " +
                                 strategy_rule(r_, req.real);
            },
            [&] { return "-> " + hex(c.header) + (c.found ? block_note(c.header) : ""); },
            [&] { return "-> " + result_text() + (got ? block_note(got) : ""); },
            {c.header, got});
    return true;
}

// A failed munmap is recorded after the release that unlinked its region.
bool record_check::failed_munmap() {
    region_state region;
    if (s_.region_of(r_.base, &region) && region.base == r_.base)
        return fail("a failed munmap follows the release that unlinked its region",
                    "no region left at " + hex(r_.base),
                    [&] {
                        return "the region " + hex(region.base) + ":" + dec(region.length) +
                               " is still in the list";
                    },
                    {r_.base});
    return expect_end("a failed munmap changes nothing in the list");
}

// The list near the blocks involved: a few lines around each, in list
// order, marked, with "..." between runs that are apart.
std::string context(const replay_state &s, const std::vector<uint64_t> &headers) {
    std::map<uint64_t, block_state> lines; // by list position
    std::set<uint64_t> marked;
    for (uint64_t at : headers) {
        uint64_t p = s.position(at);
        if (!p)
            continue;
        marked.insert(p);
        std::vector<block_state> near = s.blocks_near(at, 2, 2);
        size_t self = 0;
        while (self < near.size() && near[self].header != at)
            ++self;
        for (size_t i = 0; i < near.size(); ++i)
            lines[p - self + i] = near[i];
    }
    std::string out;
    uint64_t last = 0;
    uint64_t region = UINT64_MAX;
    for (const auto &[p, b] : lines) {
        if (last && p != last + 1)
            out += "    ...\n";
        if (b.region_base != region) {
            region_state r;
            s.region_of(b.header, &r);
            out += "    [REGION] " + hex(r.base) + "-" + hex(r.base + r.length) + " " +
                   dec(r.length) + "\n";
            region = b.region_base;
        }
        out += "    " + replay_state::block_line(b);
        if (marked.count(p))
            out += "   <-- list position " + dec(p);
        out += "\n";
        last = p;
    }
    return out;
}

} // namespace

checker::checker(const history &h)
    : h_(&h), head_(h.head), start_(&h.start), state_(h.head.page_size) {}

checker::checker(const header &head, const snapshot &start)
    : head_(head), start_(&start), state_(head.page_size) {}

bool checker::start(std::string *error) {
    next_ = 0;
    pending_moves_.clear();
    last_of_thread_.clear();
    thread_last_ = nullptr;
    state_ = replay_state(head_.page_size);
    return state_.reset(*start_, error);
}

bool checker::start(const check_checkpoint &from, std::string *error) {
    next_ = from.list.applied;
    pending_moves_ = from.moves;
    last_of_thread_ = from.last_of_thread;
    thread_last_ = nullptr;
    state_ = replay_state(head_.page_size);
    return state_.reset(from.list, error);
}

bool checker::next(check_outcome *outcome, step *out) {
    return next(h_->records[next_], outcome, out);
}

bool checker::next(const record &r, check_outcome *outcome, step *out) {
    outcome->ok = true;
    outcome->index = next_;
    state_.prefetch(r);
    // Only moves still awaited are held: most records find none.
    // The exit record does not break the wait: a signal handler that ends
    // the process between the move and the release writes it on the same
    // thread, and another thread may end the process meanwhile.
    auto awaited = pending_moves_.empty() ? pending_moves_.end() : pending_moves_.find(r.tid);
    if (awaited != pending_moves_.end() && awaited->second.active &&
        !(r.call == call_kind::free && r.via_realloc) && r.call != call_kind::exit) {
        const pending_move &p = awaited->second;
        outcome->ok = false;
        outcome->rule = move_rule;
        outcome->expected = "free ptr=" + hex(p.header + header_bytes) +
                            " via=realloc, the release of record " + dec(p.index + 1) + "'s move";
        outcome->recorded = std::string(r.name()) + ", with the move's block still in use";
        outcome->blocks = {p.header};
        return false;
    }
    // Records come in runs of one thread: its entry is kept at hand.
    if (!thread_last_ || r.tid != thread_) {
        thread_ = r.tid;
        thread_last_ = &last_of_thread_[r.tid];
    }
    uint64_t &last = *thread_last_;
    // A recorded search bounds the other threads' records that may have
    // changed the list before the mapping more tightly than the thread's own
    // previous record does.
    uint64_t since = r.has_searched && r.searched > last ? r.searched : last;
    record_check rc(state_, r, head_.version, next_ + 1, since, outcome);
    if (!rc.run(&pending_moves_)) {
        outcome->ok = false;
        return false;
    }
    last = next_ + 1;
    std::string why;
    if (!state_.apply(r, out, &why)) {
        outcome->ok = false;
        outcome->contradiction = true;
        outcome->rule = "every record is consistent with the list the ones before it left";
        outcome->expected = "a record the list allows";
        outcome->recorded = why;
        outcome->blocks.clear();
        for (const effect &e : r.effects)
            if (e.kind != effect_kind::real && e.kind != effect_kind::id &&
                e.kind != effect_kind::usage && e.kind != effect_kind::map &&
                e.kind != effect_kind::unmap && e.kind != effect_kind::name &&
                e.kind != effect_kind::misuse && e.kind != effect_kind::refused &&
                e.kind != effect_kind::mmap_failed)
                outcome->blocks.push_back(e.value);
        return false;
    }
    ++next_;
    outcome->checked = next_;
    return true;
}

void checker::finish(check_outcome *outcome) const {
    const pending_move *first = nullptr;
    for (const auto &[thread, p] : pending_moves_)
        if (p.active && (!first || p.index < first->index))
            first = &p;
    outcome->cut_move = first ? first->index + 1 : 0;
}

namespace {

// The report of a broken rule; `before` is the list the records before it
// left, when it is known.
void write_report(const std::string &where_text, const replay_state *before,
                  check_outcome *outcome) {
    std::string &t = outcome->report;
    t = "check: " + where_text + " breaks a rule\n";
    t += "  record:   " + outcome->record_text + "\n";
    t += "  rule:     " + outcome->rule + "\n";
    t += "  expected: " + outcome->expected + "\n";
    t += "  recorded: " + outcome->recorded + "\n";
    std::string near = before ? context(*before, outcome->blocks) : std::string();
    if (!near.empty())
        t += "  the list before the record, near the blocks involved:\n" + near;
}

} // namespace

std::string all_rules_hold(uint64_t records) {
    return "check: " + dec(records) + " records, all rules hold\n";
}

check_outcome check_history(const history &h) {
    check_outcome outcome;
    checker c(h);
    std::string error;
    if (!c.start(&error)) {
        outcome.ok = false;
        outcome.rule = "a snapshot is a list: regions tiled by their blocks";
        outcome.recorded = error;
        outcome.report = "check: " + h.name + ": snapshot: " + error + "\n";
        return outcome;
    }
    bool held = true;
    while (held && c.position() < h.records.size())
        held = c.next(&outcome);
    if (held) {
        // In a history cut inside a line, the release a move awaits may be
        // the line that was cut.
        if (!h.cut)
            c.finish(&outcome);
        outcome.ok = true;
        outcome.checked = h.records.size();
        outcome.report = all_rules_hold(h.records.size());
        return outcome;
    }
    outcome.checked = c.position();
    if (outcome.record_text.empty())
        outcome.record_text = format_record(h.records[outcome.index], h.head.version);
    // The list as the records before this one left it.
    replay_state before(h.head.page_size);
    std::string ignored;
    replay_history(h, outcome.index, &before, &ignored);
    write_report(where(h, outcome.index), &before, &outcome);
    return outcome;
}

check_outcome check_stream(history_reader &reader, const std::string &path,
                           const std::function<void()> &each) {
    check_outcome outcome;
    checker c(reader.head(), reader.start());
    std::string error;
    if (!c.start(&error)) {
        outcome.ok = false;
        outcome.rule = "a snapshot is a list: regions tiled by their blocks";
        outcome.recorded = error;
        outcome.report = "check: " + reader.name() + ": snapshot: " + error + "\n";
        return outcome;
    }
    bool held = true;
    size_t line = 0;
    bool applying_failed = false;
    while (held) {
        const record *r = reader.next();
        if (!r)
            break;
        held = c.next(*r, &outcome);
        if (each)
            each();
        if (!held) {
            line = r->line;
            outcome.record_text = format_record(*r, reader.head().version);
            // A rule broken before the record was applied leaves the list
            // as it was; a contradiction leaves it part-way.
            applying_failed = outcome.contradiction;
        }
    }
    if (held && !reader.error().empty()) {
        outcome.ok = false;
        outcome.report.clear();
        return outcome;
    }
    if (held) {
        // In a history cut inside a line, the release a move awaits may be
        // the line that was cut.
        if (!reader.cut())
            c.finish(&outcome);
        outcome.ok = true;
        outcome.checked = c.position();
        outcome.report = all_rules_hold(c.position());
        return outcome;
    }
    outcome.checked = c.position();
    report_stream_failure(reader, path, line, applying_failed ? nullptr : &c.state(), &outcome);
    return outcome;
}

void report_stream_failure(const history_reader &reader, const std::string &path, size_t line,
                           const replay_state *before, check_outcome *outcome) {
    // Input that cannot be read again (standard input, a pipe, a fifo) has
    // its report without the list.
    std::unique_ptr<replay_state> rebuilt;
    if (!before && reader.rereadable()) {
        history_reader again;
        rebuilt.reset(new replay_state(reader.head().page_size));
        std::string why;
        if (!again.open(path) || !rebuilt->reset(again.start(), &why)) {
            rebuilt.reset();
        } else {
            while (again.records() < outcome->index) {
                const record *earlier = again.next();
                if (!earlier)
                    break;
                rebuilt->apply(*earlier, nullptr, &why);
            }
        }
        before = rebuilt.get();
    }
    std::string where_text = reader.name() + ": record " + dec(outcome->index + 1) + " (line " +
                             dec(line) + ")";
    write_report(where_text, before, outcome);
}

} // namespace map_view::history
