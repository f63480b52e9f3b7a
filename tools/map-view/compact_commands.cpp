// map-view dump HISTORY: a history's text, whatever form it is in.
// map-view pack TEXT OUT: a text history in the compact form, as the
// recorder writes it for a name ending in .zst.
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "history.h"
#include "output.h"
#include "recording/compact.h"

namespace map_view {

int run_dump(int argc, char **argv) {
    const char *path;
    int status = history_arguments("dump", argc, argv, &path);
    // A status of 0 or more ends the command here; a negative one lets the dump go on with path.
    if (status >= 0)
        return status;
    output out(stdout);
    std::string error;
    bool io_error, cut;
    bool ok = history::read_history_text(
        path,
        [&](std::string_view text) {
            out << text;
            out.step();
            return true;
        },
        &error, &io_error, &cut);
    // The output is finished before the read is judged, so text from ahead of a read error still
    // goes out, and a failed write is the one reported.
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    if (!ok) {
        std::cerr << "map-view: " << error << "\n";
        // 2 is for a failure to read, 1 for content that is refused. A cut history only warns and
        // still gives 0.
        return io_error ? 2 : 1;
    }
    if (cut)
        std::cerr << "map-view: warning: " << path << ": the history is cut: its last item is "
                  << "not whole\n";
    return 0;
}

namespace {

// The compact form's frames: 64 KiB of items each, as the recorder's buffer.
constexpr size_t frame_bytes = 64 * 1024;

// Turns lines into compressed frames in memory: line() adds encoded items to items_, end_frame()
// compresses them onto packed_, and writer_ lives as long as the packer. The caller must end the
// last frame itself before it takes packed().
class packer {
public:
    packer() : context_(ZSTD_createCCtx()) { compact_open(&writer_); }
    ~packer() { ZSTD_freeCCtx(context_); }
    packer(const packer &) = delete;
    packer &operator=(const packer &) = delete;

    // One line of the text, without its newline.
    void line(std::string_view text) {
        size_t at = items_.size();
        // Room for the longest encoding is made first, then the string shrinks to the n bytes
        // written. The size is tested with the line already in, so a line is not split between
        // frames and a frame can hold somewhat more than 64 KiB of items.
        items_.resize(at + compact_bound(text.size()));
        size_t n = compact_encode(&writer_, text.data(), text.size(),
                                  reinterpret_cast<uint8_t *>(&items_[at]));
        items_.resize(at + n);
        if (items_.size() >= frame_bytes)
            end_frame();
    }
    // Assigns rather than appends, so it must come before the first line().
    void first_line() { items_ = COMPACT_FIRST_LINE; }
    // The items so far as a frame, appended to the output.
    void end_frame() {
        if (items_.empty())
            return;
        size_t at = packed_.size();
        packed_.resize(at + ZSTD_compressBound(items_.size()));
        // Each call makes a whole zstd frame, and frames set end to end are themselves valid zstd
        // input.
        size_t n = ZSTD_compressCCtx(context_, &packed_[at], packed_.size() - at, items_.data(),
                                     items_.size(), 3);
        packed_.resize(ZSTD_isError(n) ? at : at + n);
        items_.clear();
        compact_mark_frame(&writer_);
    }
    std::string &packed() { return packed_; }

private:
    ZSTD_CCtx *context_;
    compact_writer writer_{};
    std::string items_, packed_;
};

bool write_new_file(const std::string &path, const std::string &bytes, std::string *error) {
    // O_EXCL makes open fail when the path exists, so an existing file is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the bytes; done counts what went out and the next call starts
    // there.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int run_pack(int argc, char **argv) {
    std::vector<std::string> paths;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << manual;
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error("pack: unexpected argument '" + arg + "'");
        paths.push_back(arg);
    }
    if (paths.size() != 2)
        return usage_error("pack: needs a history and the file to write");
    packer p;
    std::string rest, error;
    bool io_error, cut, first = true, version_ok = true;
    bool ok = history::read_history_text(
        paths[0],
        [&](std::string_view text) {
            // Text comes in pieces that may end inside a line, so rest carries the tail over:
            // after "1 2\n3" the line "1 2" is handled and "3" waits for the next piece.
            rest.append(text);
            size_t at = 0;
            for (size_t end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
                std::string_view line(rest.data() + at, end - at);
                if (first) {
                    first = false;
                    version_ok = line == "allocator-history 2";
                    if (!version_ok)
                        return false;
                    p.first_line();
                    continue;
                }
                p.line(line);
            }
            rest.erase(0, at);
            return true;
        },
        &error, &io_error, &cut);
    // version_ok is looked at first, since a stop by the callback itself is not a read error. ok
    // with first still set means no whole line was found.
    if (!version_ok || (ok && first)) {
        std::cerr << "map-view: " << paths[0] << ": pack takes a version 2 history\n";
        return 1;
    }
    if (!ok) {
        std::cerr << "map-view: " << error << "\n";
        return io_error ? 2 : 1;
    }
    if (cut || !rest.empty())
        std::cerr << "map-view: warning: " << paths[0] << ": the history is cut; packed up to "
                  << "its last whole line\n";
    p.end_frame();
    if (!write_new_file(paths[1], p.packed(), &error)) {
        std::cerr << "map-view: " << error << "\n";
        return 2;
    }
    return 0;
}

} // namespace map_view
