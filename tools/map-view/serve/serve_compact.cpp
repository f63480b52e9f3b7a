#include "serve_compact.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>
#include <zstd.h>

#include "compact_decode.h"

namespace map_view::serve {

namespace {

constexpr size_t piece_bytes = 1 << 18;

struct dstream {
    ZSTD_DStream *z = ZSTD_createDStream();
    ~dstream() { ZSTD_freeDStream(z); }
};

} // namespace

void compact_file::forget() {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.assign(1, frame{0, 0});
    file_seen_ = text_seen_ = 0;
    ++generation_;
}

bool compact_file::read_lines(uint64_t offset, size_t length, std::string *text,
                              std::string *error) {
    text->clear();
    // The frame that holds the offset, or the last one known. Decoded out
    // of the lock: reads side by side decode side by side.
    size_t index;
    frame start;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> hold(lock_);
        generation = generation_;
        auto after = std::upper_bound(frames_.begin(), frames_.end(), offset,
                                      [](uint64_t at, const frame &f) { return at < f.text_offset; });
        index = static_cast<size_t>(after - frames_.begin()) - 1;
        start = frames_[index];
    }

    history::compact_decoder decoder;
    if (index > 0)
        decoder.resume();
    dstream stream;
    ZSTD_initDStream(stream.z);
    std::string raw(piece_bytes, '\0'), decoded, out(ZSTD_DStreamOutSize(), '\0');
    uint64_t file_at = start.file_offset, text_base = start.text_offset;
    std::string why;
    bool ended = false;
    while (!ended) {
        ssize_t n;
        do
            n = pread(fd_, &raw[0], raw.size(), static_cast<off_t>(file_at));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = "cannot read " + name_ + ": " + strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        ZSTD_inBuffer in = {raw.data(), static_cast<size_t>(n), 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer o = {&out[0], out.size(), 0};
            size_t hint = ZSTD_decompressStream(stream.z, &o, &in);
            if (ZSTD_isError(hint)) {
                *error = name_ + ": the compressed data is damaged: " + ZSTD_getErrorName(hint);
                return false;
            }
            if (!decoder.feed(std::string_view(out.data(), o.pos), &decoded, &why)) {
                *error = name_ + ": the compact history is damaged: " + why;
                return false;
            }
            // Text wholly before the offset is not kept: a stretch deep in a
            // frame would otherwise grow (and copy) all of the frame before it.
            if (text_base + decoded.size() <= offset) {
                text_base += decoded.size();
                decoded.clear();
            }
            if (hint == 0) {
                // A frame ended: the next one starts here, with its frame item.
                uint64_t next_file = file_at + in.pos;
                uint64_t next_text = text_base + decoded.size();
                std::lock_guard<std::mutex> hold(lock_);
                // Frames are learnt in order, by whichever read passes
                // them first; none of a file since written anew.
                if (generation == generation_ && frames_.back().file_offset < next_file)
                    frames_.push_back(frame{next_file, next_text});
                if (generation == generation_ && next_file > file_seen_) {
                    file_seen_ = next_file;
                    text_seen_ = next_text;
                }
            }
            // Enough once the text reaches past the stretch asked for.
            if (text_base + decoded.size() > offset + length &&
                decoded.find('\n', offset > text_base ? offset - text_base : 0) !=
                    std::string::npos) {
                ended = true;
                break;
            }
        }
        file_at += static_cast<uint64_t>(n);
    }
    if (offset < text_base || offset - text_base >= decoded.size())
        return true;
    // As a plain file's read: up to the last newline within the length, or
    // to the first one after it.
    size_t from = static_cast<size_t>(offset - text_base);
    size_t limit = std::min(decoded.size(), from + length);
    size_t cut = limit > from ? decoded.rfind('\n', limit - 1) : std::string::npos;
    if (cut == std::string::npos || cut < from)
        cut = decoded.find('\n', from);
    if (cut != std::string::npos)
        text->assign(decoded, from, cut + 1 - from);
    return true;
}

uint64_t compact_file::text_size(uint64_t file_size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (file_seen_ == 0)
        return file_size * 8;
    uint64_t rest = file_size > file_seen_ ? file_size - file_seen_ : 0;
    return text_seen_ + rest * (text_seen_ / file_seen_);
}

} // namespace map_view::serve
