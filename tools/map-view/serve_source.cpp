#include "serve_source.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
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

// `at` must not lie past the end of the text, where compare throws; the callers test at <
// text.size() first.
bool starts_with(const std::string &text, size_t at, const char *prefix) {
    return text.compare(at, strlen(prefix), prefix) == 0;
}

// When no digit stands at *at, both *at and *out are left as they were.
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
    return true;
}

uint64_t history_file::size() const {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool history_file::read_lines(uint64_t offset, size_t length, std::string *text,
                              std::string *error) const {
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
        size_t at = 0, line = 0, header_end = 0;
        bool complete = false, snapshot_cut = false;
        while (at < text.size()) {
            size_t newline = text.find('\n', at);
            if (line == header_lines) {
                header_end = at;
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
        header_text_ = text.substr(0, header_end);
        return true;
    }
}

// A record's line in a stretch read: where it is in the text, where its
// fields after the record number start, and searched= if it has one.
struct history_file::line_slice {
    size_t begin = 0, fields = 0, end = 0; // end: after the newline
    size_t searched_at = 0, searched_end = 0; // the digits of searched=, when present
    uint64_t searched = 0;
};

// Records [first, last) of the stretch as a history of their own: the
// header, then the records numbered from 1.
std::string history_file::as_history(const std::string &text, const std::vector<line_slice> &lines,
                                      size_t first, size_t last, uint64_t before) const {
    size_t length = header_text_.size();
    for (size_t i = first; i < last; ++i)
        length += lines[i].end - lines[i].begin + 8;
    std::string out;
    out.reserve(length);
    out += header_text_;
    for (size_t i = first; i < last; ++i) {
        const line_slice &l = lines[i];
        if (l.fields > l.begin)
            out += std::to_string(i - first + 1);
        if (l.searched_at) {
            out.append(text, l.fields, l.searched_at - l.fields);
            out += std::to_string(l.searched > before + first ? l.searched - before - first : 0);
            out.append(text, l.searched_end, l.end - l.searched_end);
        } else {
            out.append(text, l.fields, l.end - l.fields);
        }
    }
    return out;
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

    // The parser wants a whole history: the header, then records numbered
    // from 1. The stretch is given to it so, in pieces parsed side by side,
    // renumbered, and the numbers it reads are put back afterwards: the
    // record's own, its line, and searched=, which may name a record before
    // the piece.
    const uint64_t base = from.before;
    std::vector<line_slice> lines;
    std::vector<position> at; // the real position of each record
    size_t offset = 0, line = from.line;
    bool broken = false;
    while (offset < text.size() && lines.size() < max_records) {
        size_t newline = text.find('\n', offset);
        line_slice l;
        l.begin = offset;
        if (starts_with(text, offset, "module ")) {
            offset = newline + 1;
            ++line;
            continue;
        }
        const uint64_t expected = base + lines.size() + 1;
        l.fields = l.begin;
        uint64_t seq = 0;
        if (leading_number(text, &l.fields, &seq) && seq != expected) {
            broken = true;
            *error = name_ + ": record " + std::to_string(expected) + " (line " +
                     std::to_string(line) + "): record number " + std::to_string(seq) +
                     " where " + std::to_string(expected) +
                     " should follow (records count from 1 with no gaps)";
            break;
        }
        size_t mark =
            std::string_view(text).substr(l.fields, newline - l.fields).find(" searched=");
        if (mark != std::string_view::npos) {
            size_t digits = l.fields + mark + 10, after = digits;
            if (leading_number(text, &after, &l.searched)) {
                l.searched_at = digits;
                l.searched_end = after;
            }
        }
        l.end = newline + 1;
        offset = l.end;
        lines.push_back(l);
        at.push_back(position{from.offset + l.begin, expected - 1, line});
        ++line;
    }

    // Pieces of at least 128 KB, on up to eight threads.
    const size_t bytes = offset;
    size_t pieces = std::min<size_t>(8, std::max<size_t>(1, bytes / (128 << 10)));
    pieces = std::min<size_t>(pieces, std::max(1u, std::thread::hardware_concurrency()));
    pieces = std::max<size_t>(1, std::min(pieces, lines.size()));
    std::vector<size_t> cut(pieces + 1);
    for (size_t p = 0; p <= pieces; ++p)
        cut[p] = lines.size() * p / pieces;
    std::vector<history::history> parsed(pieces);
    std::vector<std::string> messages(pieces);
    std::vector<char> failed(pieces, 0);
    auto parse_piece = [&](size_t p) {
        failed[p] = !history::parse_history(as_history(text, lines, cut[p], cut[p + 1], base), name_,
                                            &parsed[p], &messages[p]);
    };
    std::vector<std::thread> threads;
    for (size_t p = 1; p < pieces; ++p)
        threads.emplace_back(parse_piece, p);
    parse_piece(0);
    for (std::thread &t : threads)
        t.join();

    size_t good = lines.size();
    for (size_t p = 0; p < pieces; ++p) {
        if (!failed[p])
            continue;
        // "h: record K (line L): what", in the piece's numbers: said again
        // in the file's; the records before it are read still.
        const std::string &message = messages[p];
        size_t i = name_.size() + 2;
        uint64_t number = 1;
        if (message.compare(i, 7, "record ") == 0) {
            i += 7;
            leading_number(message, &i, &number);
        }
        size_t in_piece = number > 0 && cut[p] + number <= cut[p + 1] ? number - 1 : 0;
        good = cut[p] + in_piece;
        size_t colon = message.find("): ", i);
        colon = colon == std::string::npos ? message.find(": ", i) : colon + 1;
        broken = true;
        *error = name_ + ": record " + std::to_string(base + good + 1) + " (line " +
                 std::to_string(at[good].line) + ")" +
                 message.substr(colon == std::string::npos ? message.size() : colon);
        std::string ignored;
        parsed[p] = history::history();
        if (!history::parse_history(as_history(text, lines, cut[p], good, base), name_, &parsed[p],
                                    &ignored))
            parsed[p].records.clear();
        break;
    }
    size_t read = 0;
    for (size_t p = 0; p < pieces && read < good; ++p)
        for (history::record &r : parsed[p].records) {
            if (read == good)
                break;
            r.seq = base + read + 1;
            r.line = at[read].line;
            if (r.has_searched)
                r.searched = lines[read].searched;
            out->push_back(std::move(r));
            starts->push_back(at[read]);
            ++read;
        }
    *end = read < at.size() ? at[read] : position{from.offset + offset, base + read, line};
    return !broken;
}

} // namespace map_view::serve
