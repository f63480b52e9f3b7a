// A compact history (zstd frames of items) as the text it decodes into, read
// at byte offsets of that text, as serve reads a plain history. Every frame
// after the first starts with the registers and defines its own shapes, so
// a stretch is decoded from the start of the frame that holds it. The
// frames' starts are learnt as the file is read, which may
// still be growing: a frame not ended yet is decoded as far as it goes.
#ifndef MAP_VIEW_SERVE_COMPACT_H
#define MAP_VIEW_SERVE_COMPACT_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace map_view::serve {

class compact_file {
public:
    explicit compact_file(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    // About `length` bytes of the text from `offset`, cut after the last
    // newline (more, up to the first newline, when there is none in them);
    // empty when the file holds no whole line there yet. False with *error
    // when the file cannot be read or is not the compact form.
    bool read_lines(uint64_t offset, size_t length, std::string *text, std::string *error);

    // The text's size, as far as it is known: the text decoded so far, and
    // for the rest of the file the same bytes a compressed byte.
    uint64_t text_size(uint64_t file_size);

    // Forgets the frames learnt: the file was cut and written anew.
    void forget();

private:
    struct frame {
        uint64_t file_offset; // where its zstd frame starts
        uint64_t text_offset; // where its text starts
    };

    int fd_;
    std::string name_;
    std::mutex lock_;
    std::vector<frame> frames_{frame{0, 0}};
    // How far decoding has gone: the file and its text.
    uint64_t file_seen_ = 0, text_seen_ = 0;
    uint64_t generation_ = 0; // times forgotten
};

} // namespace map_view::serve

#endif
