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
#include "run_choice.h"

namespace map_view {

int run_dump(int argc, char **argv) {
    std::string path;
    int status = history_arguments("dump", argc, argv, &path);
    if (status >= 0)
        return status;
    output out(stdout);
    std::string error;
    bool io_error, cut, empty = true;
    bool ok = history::read_history_text(
        path,
        [&](std::string_view text) {
            empty = empty && text.empty();
            out << text;
            out.step();
            return true;
        },
        &error, &io_error, &cut);
    if (!out.finish()) {
        std::cerr << "map-view: cannot write the output: " << strerror(errno) << "\n";
        return 2;
    }
    if (!ok) {
        std::cerr << "map-view: " << error << "\n";
        return io_error ? 2 : 1;
    }
    // An empty file holds no history, as check and replay say too.
    if (empty) {
        std::cerr << "map-view: " << path << ": line 1: not a history: the file is empty\n";
        return 1;
    }
    if (cut)
        std::cerr << "map-view: warning: " << path << ": the history is cut: its last item is "
                  << "not whole\n";
    return 0;
}

namespace {

// The compact form's frames: 256 KiB of items each, as the recorder's buffer.
constexpr size_t frame_bytes = 256 * 1024;

// The compact form written to a file a frame at a time, as the recorder
// writes it, so that memory stays a frame's worth.
class packer {
public:
    explicit packer(int fd) : fd_(fd), context_(ZSTD_createCCtx()) { compact_open(&writer_); }
    ~packer() { ZSTD_freeCCtx(context_); }
    packer(const packer &) = delete;
    packer &operator=(const packer &) = delete;

    void first_line() { items_ = COMPACT_FIRST_LINE; }
    // One line of the text, without its newline.
    void line(std::string_view text) {
        size_t at = items_.size();
        items_.resize(at + compact_bound(text.size()));
        size_t n = compact_encode(&writer_, text.data(), text.size(),
                                  reinterpret_cast<uint8_t *>(&items_[at]));
        items_.resize(at + n);
        // The next line's columns must fit, as the recorder makes sure.
        if (items_.size() >= frame_bytes ||
            compact_column_room(&writer_) < compact_bound(compact_line_limit))
            end_frame();
    }
    // The items so far as a frame, written out; false once a write failed.
    bool end_frame() {
        if (items_.empty() || failed_)
            return !failed_;
        // The frame's columns go ahead of its items.
        std::string columns(compact_columns_bytes(&writer_), '\0');
        columns.resize(compact_take_columns(&writer_, reinterpret_cast<uint8_t *>(&columns[0])));
        items_.insert(0, columns);
        frame_.resize(ZSTD_compressBound(items_.size()));
        size_t n = ZSTD_compressCCtx(context_, &frame_[0], frame_.size(), items_.data(),
                                     items_.size(), 6);
        items_.clear();
        compact_mark_frame(&writer_);
        if (ZSTD_isError(n)) {
            failed_ = true;
            errno = ENOMEM;
            return false;
        }
        for (size_t done = 0; done < n;) {
            ssize_t w = write(fd_, frame_.data() + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failed_ = true;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    ZSTD_CCtx *context_;
    compact_writer writer_{};
    std::string items_, frame_;
    bool failed_ = false;
};

} // namespace

int run_pack(int argc, char **argv) {
    std::vector<std::string> paths;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return print_help("pack");
        }
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error("pack", "unexpected argument '" + arg + "'");
        paths.push_back(arg);
    }
    if (paths.size() != 2)
        return usage_error("pack", "needs a history and the file to write");
    int fd = open(paths[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::cerr << "map-view: cannot write " << paths[1] << ": " << strerror(errno) << "\n";
        return 2;
    }
    // What is written is removed again when the input turns out not to do.
    auto give_up = [&](int status) {
        close(fd);
        unlink(paths[1].c_str());
        return status;
    };
    packer p(fd);
    std::string rest, error;
    bool io_error, cut, first = true, version_ok = true;
    bool ok = history::read_history_text(
        paths[0],
        [&](std::string_view text) {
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
            return !p.failed();
        },
        &error, &io_error, &cut);
    if (!version_ok || (ok && first)) {
        std::cerr << "map-view: " << paths[0] << ": pack takes a version 2 history\n";
        return give_up(1);
    }
    if (p.failed() || !p.end_frame()) {
        std::cerr << "map-view: cannot write " << paths[1] << ": " << strerror(errno) << "\n";
        return give_up(2);
    }
    if (!ok) {
        std::cerr << "map-view: " << error << "\n";
        return give_up(io_error ? 2 : 1);
    }
    if (cut || !rest.empty())
        std::cerr << "map-view: warning: " << paths[0] << ": the history is cut; packed up to "
                  << "its last whole line\n";
    if (close(fd) != 0) {
        std::cerr << "map-view: cannot write " << paths[1] << ": " << strerror(errno) << "\n";
        unlink(paths[1].c_str());
        return 2;
    }
    return 0;
}

} // namespace map_view
