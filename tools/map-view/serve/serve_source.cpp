#include "serve_source.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace map_view::serve {

namespace {

// The header's lines: the version, pid, ppid, program, page-size, start and
// frames.
constexpr size_t header_lines = 7;

bool starts_with(const std::string &text, size_t at, const char *prefix) {
    return text.compare(at, strlen(prefix), prefix) == 0;
}

bool leading_number(const std::string &text, size_t *at, uint64_t *out) {
    size_t i = *at;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
    if (i == *at)
        return false;
    *at = i;
    *out = value;
    return true;
}

// zstd's magic number, which a compressed history starts with.
bool starts_compressed(const std::string &text) {
    return text.compare(0, 4, "\x28\xb5\x2f\xfd") == 0;
}

std::string compressed_message(const std::string &path) {
    return "serve reads plain and compact histories; decompress " + path +
           " with zstd -d first";
}

} // namespace

history_file::~history_file() {
    if (fd_ >= 0)
        close(fd_);
}

bool history_file::open(const std::string &path, std::string *error) {
    name_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    // Told by its magic number, as the reader does; a file still empty is
    // looked at again when its header is read.
    std::string magic(4, '\0');
    ssize_t n = pread(fd_, &magic[0], magic.size(), 0);
    // One that opens but does not read is refused here, not by the first
    // read with the server already listening.
    if (n < 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    magic.resize(static_cast<size_t>(n));
    if (starts_compressed(magic)) {
        // Compressed text is refused at once; the compact form, whose first
        // line says so, is read.
        compact_ = std::make_unique<compact_file>(fd_, path);
        std::string start;
        return read_lines(0, 64, &start, error);
    }
    return true;
}

uint64_t history_file::file_bytes() const {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t history_file::size() const {
    const uint64_t bytes = file_bytes();
    return compact_ ? compact_->text_size(bytes) : bytes;
}

std::string history_file::first_bytes(size_t count) const {
    std::string bytes(count, '\0');
    ssize_t n;
    do
        n = pread(fd_, &bytes[0], count, 0);
    while (n < 0 && errno == EINTR);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

void history_file::restart() {
    if (compact_)
        compact_->forget();
}

bool history_file::read_lines(uint64_t offset, size_t length, std::string *text,
                              std::string *error) const {
    if (compact_) {
        if (compact_->read_lines(offset, length, text, error))
            return true;
        if (error->find("not a compact history") != std::string::npos)
            *error = compressed_message(name_);
        return false;
    }
    text->clear();
    size_t want = length;
    while (true) {
        size_t had = text->size();
        text->resize(had + want);
        ssize_t n;
        do
            n = pread(fd_, &(*text)[had], want, static_cast<off_t>(offset + had));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = "cannot read " + name_ + ": " + strerror(errno);
            text->clear();
            return false;
        }
        text->resize(had + static_cast<size_t>(n));
        size_t newline = text->rfind('\n');
        if (newline != std::string::npos) {
            text->resize(newline + 1);
            return true;
        }
        if (n == 0) {
            text->clear();
            return true;
        }
        want *= 2;
    }
}

bool history_file::read_preamble(preamble *out, std::string *error) {
    error->clear();
    std::string text;
    // The header is a few hundred bytes; a snapshot may be longer, and is
    // read whole before the records start.
    for (size_t length = 1 << 16;; length *= 4) {
        if (!read_lines(0, length, &text, error))
            return false;
        if (starts_compressed(text)) {
            // Empty when opened, and compressed since.
            compact_ = std::make_unique<compact_file>(fd_, name_);
            continue;
        }
        size_t at = 0, line = 0;
        bool complete = false, snapshot_cut = false;
        while (at < text.size()) {
            size_t newline = text.find('\n', at);
            if (line == header_lines) {
                if (starts_with(text, at, "snapshot ")) {
                    size_t end = text.find("\nend-snapshot\n", at);
                    if (end == std::string::npos) {
                        snapshot_cut = true;
                        break;
                    }
                    for (size_t i = at; i <= end; ++i)
                        line += text[i] == '\n';
                    at = end + 14;
                    ++line;
                }
                complete = true;
                break;
            }
            at = newline + 1;
            ++line;
        }
        if (!complete) {
            // Fewer lines than a header has: wait for more, unless what is
            // there already is not a history.
            if (text.size() < length && !snapshot_cut) {
                if (!text.empty() && text.compare(0, 18, "allocator-history ") != 0) {
                    history::history h;
                    history::parse_history(text, name_, &h, error);
                }
                return false;
            }
            if (text.size() < length)
                return false;
            continue;
        }
        history::history h;
        if (!history::parse_history(std::string_view(text).substr(0, at), name_, &h, error))
            return false;
        out->head = h.head;
        out->has_snapshot = h.has_snapshot;
        out->start = std::move(h.start);
        out->first = position{at, 0, line + 1};
        std::unique_lock<std::shared_mutex> hold(state_lock_);
        state_.head = h.head;
        state_.stacks.clear();
        return true;
    }
}

// A line of a stretch read: where it is in the text (its newline excluded),
// what it is, and for a record the number it should carry and how many
// stack nodes the lines before it gave.
struct history_file::line_slice {
    size_t begin = 0, end = 0;
    history::line_kind kind = history::line_kind::record;
    position at;
    size_t stacks_known = 0;
};

bool history_file::add_stacks(const std::string &text, std::vector<line_slice> *lines,
                              size_t *bad, std::string *why) const {
    std::unique_lock<std::shared_mutex> hold(state_lock_, std::defer_lock);
    history::record unused_record;
    history::module unused_module;
    history::line_kind kind;
    size_t known;
    {
        std::shared_lock<std::shared_mutex> look(state_lock_);
        known = state_.stacks.size();
    }
    for (size_t i = 0; i < lines->size(); ++i) {
        line_slice &l = (*lines)[i];
        if (l.kind == history::line_kind::module) {
            if (!hold.owns_lock())
                hold.lock();
            history::module m;
            std::string_view line(text.data() + l.begin, l.end - l.begin);
            if (l.at.offset >= modules_end_ &&
                history::parse_line(line, &state_, &kind, &unused_record, &m, why)) {
                m.before_record = static_cast<size_t>(l.at.before);
                m.line = l.at.line;
                modules_.push_back(std::move(m));
                modules_end_ = l.at.offset + 1;
            }
        } else if (l.kind == history::line_kind::stack) {
            if (!hold.owns_lock())
                hold.lock();
            std::string_view line(text.data() + l.begin, l.end - l.begin);
            if (!history::parse_line(line, &state_, &kind, &unused_record, &unused_module, why)) {
                *bad = i;
                return false;
            }
            known = state_.stacks.size();
        }
        l.stacks_known = known;
    }
    return true;
}

std::vector<history::module> history_file::modules() const {
    std::shared_lock<std::shared_mutex> look(state_lock_);
    return modules_;
}

// The lines of a stretch read, and the first that is not a record of the
// format or does not follow (bad, npos when none) and why.
struct history_file::stretch {
    std::vector<line_slice> lines;
    size_t bad = std::string::npos;
    std::string why;
    // Where a read after the lines taken goes on.
    position after;

    void fail_at(size_t line, const std::string &message) {
        bad = line;
        why = message;
    }
};

// The stretch's lines, up to max_records records; record numbers are held
// against the count here, since parse_line reads each on its own.
void history_file::slice_lines(const std::string &text, const position &from,
                               size_t max_records, stretch *out) {
    std::vector<line_slice> &lines = out->lines;
    uint64_t records = from.before;
    size_t offset = 0, line = from.line;
    while (offset < text.size() && records - from.before < max_records) {
        line_slice l;
        l.begin = offset;
        l.end = text.find('\n', offset);
        l.at = position{from.offset + offset, records, line};
        if (starts_with(text, offset, "module ")) {
            l.kind = history::line_kind::module;
        } else if (starts_with(text, offset, "stack ")) {
            l.kind = history::line_kind::stack;
        } else {
            size_t digits = offset;
            uint64_t seq = 0;
            if (leading_number(text, &digits, &seq) && seq != records + 1) {
                out->fail_at(lines.size(), "record number " + std::to_string(seq) + " where " +
                                               std::to_string(records + 1) +
                                               " should follow (records count from 1 with no gaps)");
                lines.push_back(l);
                break;
            }
            ++records;
        }
        lines.push_back(l);
        offset = l.end + 1;
        ++line;
    }
    out->after = position{from.offset + offset, records, line};
}

// The records among the usable lines, in pieces of at least 128 KB (of
// `bytes` read) on up to eight threads, all reading the one stack table; a
// record that does not read stops the stretch there.
void history_file::parse_records(const std::string &text, size_t bytes, stretch *in,
                                 std::vector<history::record> *out,
                                 std::vector<position> *starts) const {
    const std::vector<line_slice> &lines = in->lines;
    const size_t usable = in->bad == std::string::npos ? lines.size() : in->bad;
    size_t pieces = std::min<size_t>(8, std::max<size_t>(1, bytes / (128 << 10)));
    pieces = std::min<size_t>(pieces, std::max(1u, std::thread::hardware_concurrency()));
    pieces = std::max<size_t>(1, std::min(pieces, usable));
    std::vector<size_t> cut(pieces + 1);
    for (size_t p = 0; p <= pieces; ++p)
        cut[p] = usable * p / pieces;
    std::vector<std::vector<history::record>> parsed(pieces);
    std::vector<size_t> failed_at(pieces, std::string::npos);
    std::vector<std::string> messages(pieces);
    auto parse_piece = [&](size_t p) {
        std::shared_lock<std::shared_mutex> hold(state_lock_);
        history::line_kind kind;
        history::module unused_module;
        for (size_t i = cut[p]; i < cut[p + 1]; ++i) {
            const line_slice &l = lines[i];
            if (l.kind != history::line_kind::record)
                continue;
            history::record r;
            std::string_view text_line(text.data() + l.begin, l.end - l.begin);
            bool ok = history::parse_line(text_line, &state_, &kind, &r, &unused_module,
                                          &messages[p]);
            if (ok && r.stack > l.stacks_known) {
                ok = false;
                messages[p] = "st=" + std::to_string(r.stack) + " names no stack node before it";
            }
            if (!ok) {
                failed_at[p] = i;
                return;
            }
            r.line = l.at.line;
            parsed[p].push_back(std::move(r));
        }
    };
    std::vector<std::thread> threads;
    for (size_t p = 1; p < pieces; ++p)
        threads.emplace_back(parse_piece, p);
    parse_piece(0);
    for (std::thread &t : threads)
        t.join();

    for (size_t p = 0; p < pieces; ++p)
        if (failed_at[p] != std::string::npos) {
            in->fail_at(failed_at[p], messages[p]);
            break;
        }
    const size_t good = in->bad == std::string::npos ? lines.size() : in->bad;
    for (size_t p = 0; p < pieces; ++p) {
        size_t k = 0;
        for (size_t i = cut[p]; i < std::min(cut[p + 1], good); ++i)
            if (lines[i].kind == history::line_kind::record) {
                out->push_back(std::move(parsed[p][k++]));
                starts->push_back(lines[i].at);
            }
    }
}

bool history_file::read_records(const position &from, size_t max_records, size_t max_bytes,
                                std::vector<history::record> *out, std::vector<position> *starts,
                                position *end, std::string *error) const {
    *end = from;
    std::string text;
    if (!read_lines(from.offset, max_bytes, &text, error))
        return false;
    if (text.empty() || max_records == 0)
        return true;

    stretch read;
    slice_lines(text, from, max_records, &read);
    size_t stack_bad = std::string::npos;
    std::string stack_why;
    if (!add_stacks(text, &read.lines, &stack_bad, &stack_why) &&
        (read.bad == std::string::npos || stack_bad < read.bad))
        read.fail_at(stack_bad, stack_why);
    parse_records(text, static_cast<size_t>(read.after.offset - from.offset), &read, out,
                  starts);
    if (read.bad == std::string::npos) {
        *end = read.after;
        return true;
    }
    // Named as the reader names it: a record by its number, a stack line by
    // its line alone.
    const line_slice &l = read.lines[read.bad];
    *end = l.at;
    *error = name_ + ": " +
             (l.kind == history::line_kind::record
                  ? "record " + std::to_string(l.at.before + 1) + " (line " +
                        std::to_string(l.at.line) + ")"
                  : "line " + std::to_string(l.at.line)) +
             ": " + read.why;
    return false;
}

} // namespace map_view::serve
