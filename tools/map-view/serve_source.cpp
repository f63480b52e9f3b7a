#include "serve_source.h"

#include <cerrno>
#include <cstring>
#include <string_view>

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
    // from 1. The stretch is given to it so, renumbered, and the numbers it
    // reads are put back afterwards: the record's own, its line, and
    // searched=, which may name a record before the stretch.
    const uint64_t base = from.before;
    std::string adapted = header_text_;
    std::vector<position> at;          // the real position of each record
    std::vector<size_t> adapted_at;    // where each record's line starts in `adapted`
    std::vector<uint64_t> searched;    // searched= as written, 0 when absent
    size_t offset = 0, line = from.line;
    bool broken = false;
    while (offset < text.size() && at.size() < max_records) {
        size_t newline = text.find('\n', offset);
        size_t begin = offset;
        if (starts_with(text, begin, "module ")) {
            offset = newline + 1;
            ++line;
            continue;
        }
        const uint64_t expected = base + at.size() + 1;
        size_t field = begin;
        uint64_t seq = 0;
        if (leading_number(text, &field, &seq) && seq != expected) {
            broken = true;
            *error = name_ + ": record " + std::to_string(expected) + " (line " +
                     std::to_string(line) + "): record number " + std::to_string(seq) +
                     " where " + std::to_string(expected) +
                     " should follow (records count from 1 with no gaps)";
            break;
        }
        at.push_back(position{from.offset + begin, expected - 1, line});
        adapted_at.push_back(adapted.size());
        if (field > begin)
            adapted += std::to_string(seq - base);
        uint64_t written = 0;
        size_t mark = std::string_view(text).substr(field, newline - field).find(" searched=");
        if (mark != std::string_view::npos) {
            size_t digits = field + mark + 10;
            adapted.append(text, field, digits - field);
            if (leading_number(text, &digits, &written)) {
                adapted += std::to_string(written > base ? written - base : 0);
                field = digits;
            }
        }
        offset = newline + 1;
        adapted.append(text, field, offset - field);
        searched.push_back(written);
        ++line;
    }
    size_t good = at.size();

    history::history h;
    std::string message;
    if (!history::parse_history(adapted, name_, &h, &message)) {
        // "h: record K (line L): what", in the stretch's numbers: said
        // again in the file's.
        size_t i = name_.size() + 2;
        uint64_t number = 1;
        if (message.compare(i, 7, "record ") == 0) {
            i += 7;
            leading_number(message, &i, &number);
        }
        broken = true;
        good = number > 0 && number <= at.size() ? number - 1 : 0;
        size_t colon = message.find("): ", i);
        colon = colon == std::string::npos ? message.find(": ", i) : colon + 1;
        *error = name_ + ": record " + std::to_string(base + good + 1) + " (line " +
                 std::to_string(at[good].line) + ")" +
                 message.substr(colon == std::string::npos ? message.size() : colon);
        // The records before it are read still.
        std::string ignored;
        h = history::history();
        if (!history::parse_history(std::string_view(adapted).substr(0, adapted_at[good]), name_,
                                    &h, &ignored))
            h.records.clear();
    }
    for (size_t k = 0; k < h.records.size() && k < good; ++k) {
        history::record &r = h.records[k];
        r.seq += base;
        r.line = at[k].line;
        if (r.has_searched)
            r.searched = searched[k];
        out->push_back(std::move(r));
        starts->push_back(at[k]);
    }
    const size_t read = std::min(good, h.records.size());
    *end = read < at.size() ? at[read] : position{from.offset + offset, base + read, line};
    return !broken;
}

} // namespace map_view::serve
