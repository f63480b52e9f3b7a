#include "compact_frames.h"

#include <algorithm>
#include <system_error>

#include "compact_decode.h"

namespace map_view::history {

namespace {

// Pieces the thread of the frame being read makes ahead of the reader
// before it waits: one being taken, one ready for the next call.
constexpr size_t pieces_ahead = 2;

// The text the threads of later frames may hold, all told, before they
// wait: 4 MiB for each thread but the first. A frame's text is some 30
// times its bytes (256 KiB make some 8 MiB); the threads that decode later
// frames while one is read run as far ahead as this lets them.
constexpr size_t text_per_thread = 4 << 20;

} // namespace

size_t compact_frames::text_held() const {
    return text_per_thread * std::max<size_t>(threads_wanted_ - 1, 1);
}

compact_frames::~compact_frames() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    frame_waiting_.notify_all();
    text_taken_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void compact_frames::start_thread() {
    try {
        threads_.emplace_back([this] { decode_loop(); });
    } catch (const std::system_error &) {
        // Without threads, take() decodes each frame itself.
        no_threads_ = threads_.empty();
    }
}

void compact_frames::queue(std::string bytes) {
    auto f = std::make_unique<frame>();
    f->bytes = std::move(bytes);
    f->first = first_;
    first_ = false;
    size_t in_flight;
    {
        std::lock_guard<std::mutex> hold(lock_);
        bytes_in_flight_ += f->bytes.size();
        frames_.push_back(std::move(f));
        in_flight = frames_.size();
    }
    // A thread for each frame in flight, up to the threads wanted: a short
    // history starts one.
    if (!no_threads_ && threads_.size() < std::min(threads_wanted_, in_flight))
        start_thread();
    frame_waiting_.notify_one();
}

void compact_frames::add(std::string_view bytes, const std::vector<size_t> &frame_ends) {
    size_t at = 0;
    for (size_t end : frame_ends) {
        current_.append(bytes.substr(at, end - at));
        queue(std::move(current_));
        current_.clear();
        at = end;
    }
    current_.append(bytes.substr(at));
}

void compact_frames::end() {
    ended_ = true;
    if (!current_.empty())
        queue(std::move(current_));
    current_.clear();
}

size_t compact_frames::in_flight() const {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_.size();
}

size_t compact_frames::in_flight_bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_in_flight_;
}

void compact_frames::decode_loop() {
    while (true) {
        frame *mine = nullptr;
        {
            std::unique_lock<std::mutex> hold(lock_);
            frame_waiting_.wait(hold, [&] {
                if (stopping_)
                    return true;
                for (const auto &f : frames_)
                    if (!f->started) {
                        mine = f.get();
                        return true;
                    }
                return false;
            });
            if (stopping_)
                return;
            mine->started = true;
        }
        decode(mine, true);
    }
}

// Decodes the frame a slice at a time, so that each piece is made whole
// lines of at least piece_bytes_ without being copied out of the frame's
// whole text; `ahead` (on a thread of its own), it waits while pieces_ahead
// of them are not yet taken.
void compact_frames::decode(frame *f, bool ahead) {
    compact_decoder d;
    if (!f->first)
        d.resume();
    std::string_view bytes = f->bytes;
    size_t slice = std::max<size_t>(piece_bytes_ / 16, 4096);
    std::string text, error;
    // Each piece is made in room of its size from the start: grown from
    // nothing, every piece would be copied a dozen times over as it doubles,
    // and leave the freed smaller rooms behind.
    size_t room = piece_bytes_ + piece_bytes_ / 4;
    text.reserve(room);
    for (size_t at = 0; at < bytes.size(); at += slice) {
        if (!d.feed(bytes.substr(at, slice), &text, &error)) {
            if (error.empty())
                error = "a frame is not the compact form";
            break;
        }
        if (text.size() < piece_bytes_)
            continue;
        std::unique_lock<std::mutex> hold(lock_);
        if (ahead)
            text_taken_.wait(hold, [&] {
                return stopping_ || (frames_.front().get() == f ? f->text.size() < pieces_ahead
                                                                : text_bytes_ < text_held());
            });
        if (stopping_)
            return;
        text_bytes_ += text.size();
        f->text.push_back(std::move(text));
        text.clear();
        text_ready_.notify_all();
        hold.unlock();
        text.reserve(room);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (error.empty() && !text.empty()) {
        text_bytes_ += text.size();
        f->text.push_back(std::move(text));
    }
    f->error = std::move(error);
    f->cut = d.pending();
    f->done = true;
    text_ready_.notify_all();
}

bool compact_frames::retire(std::string *error) {
    frame &f = *frames_.front();
    if (!f.error.empty()) {
        *error = f.error;
        return false;
    }
    bytes_in_flight_ -= f.bytes.size();
    cut_ = f.cut;
    frames_.pop_front();
    // The next frame's thread may go on past pieces_ahead no longer.
    text_taken_.notify_all();
    return true;
}

compact_frames::taken compact_frames::take(std::string *out, std::string *error, bool wait) {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
        if (frames_.empty()) {
            if (ended_)
                pending_ = cut_;
            return taken::none;
        }
        // Only the file's last frame may stop inside an item.
        if (cut_) {
            *error = "a frame ends inside an item";
            return taken::failed;
        }
        frame &f = *frames_.front();
        if (!f.text.empty()) {
            // The threads of later frames are woken when what they hold
            // has fallen to half of what they may, not at every piece.
            size_t held = text_bytes_;
            text_bytes_ -= f.text.front().size();
            bool wake = f.text.size() == pieces_ahead ||
                        (held >= text_held() / 2 && text_bytes_ < text_held() / 2);
            if (out->empty())
                out->swap(f.text.front());
            else
                out->append(f.text.front());
            f.text.pop_front();
            if (wake)
                text_taken_.notify_all();
            return taken::piece;
        }
        if (f.done)
            return retire(error) ? taken::frame_done : taken::failed;
        if (!f.started && threads_.empty()) {
            f.started = true;
            hold.unlock();
            decode(&f, false);
            hold.lock();
            continue;
        }
        if (!wait)
            return taken::not_ready;
        text_ready_.wait(hold);
    }
}

} // namespace map_view::history
