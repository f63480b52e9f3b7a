// A compressed compact history decoded a frame per thread: a frame after the
// first starts with the registers and defines its own shapes, so frames
// decode apart, and their texts join in order. A few threads, started once,
// each take the next frame waiting; a thread stops while the text its frame
// has ready and not yet taken is a few pieces, so what is held is some
// pieces a thread, whatever the size of the frames' text.
#ifndef MAP_VIEW_COMPACT_FRAMES_H
#define MAP_VIEW_COMPACT_FRAMES_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace map_view::history {

class compact_frames {
public:
    compact_frames() = default;
    compact_frames(const compact_frames &) = delete;
    compact_frames &operator=(const compact_frames &) = delete;
    ~compact_frames();

    // The threads that decode (at least one); set before the first add.
    void set_threads(size_t threads) { threads_wanted_ = threads ? threads : 1; }
    // The text comes in pieces of whole lines of some `bytes` each.
    void set_piece_bytes(size_t bytes) { piece_bytes_ = bytes; }

    // The next decompressed bytes of the file, and where in them zstd frames
    // ended (offsets into `bytes`, in order): each whole frame goes to a
    // thread.
    void add(std::string_view bytes, const std::vector<size_t> &frame_ends);
    // The file has ended: the frame it stopped in goes to a thread too.
    void end();
    // Frames given whose text is not all taken, and their bytes.
    size_t in_flight() const;
    size_t in_flight_bytes() const;

    enum class taken {
        piece,      // the next piece of text is in *out
        not_ready,  // not waited for: the next piece is still being decoded
        frame_done, // the first frame given is used up: more may be given now
        none,       // no frame is in flight
        failed,     // a frame is not the compact form: *error says why
    };
    // The next piece of text, waited for while its frame decodes (when
    // `wait`; else frame_done when none is ready yet), swapped into *out.
    taken take(std::string *out, std::string *error, bool wait);
    // At the end: the last frame stopped inside an item.
    bool pending() const { return pending_; }

private:
    struct frame {
        std::string bytes;
        bool first = false;   // the file's first frame
        bool started = false; // a thread has it
        bool done = false;
        bool cut = false;     // it stopped inside an item
        std::string error;
        std::deque<std::string> text; // pieces ready, in order
    };
    void start_thread();
    size_t text_held() const;
    void queue(std::string bytes);
    void decode_loop();
    void decode(frame *f, bool ahead);
    // The frame at the head is used up: whether it may end where it did.
    bool retire(std::string *error);

    mutable std::mutex lock_;
    std::condition_variable frame_waiting_, text_taken_, text_ready_;
    std::deque<std::unique_ptr<frame>> frames_; // in file order
    size_t bytes_in_flight_ = 0;
    size_t text_bytes_ = 0; // of the pieces ready, in every frame
    std::vector<std::thread> threads_;
    size_t threads_wanted_ = 1;
    bool no_threads_ = false; // none could be started: take() decodes
    bool stopping_ = false;
    size_t piece_bytes_ = 256 << 10;
    std::string current_; // the frame being read, not yet whole
    bool first_ = true;   // the next frame is the file's first
    bool cut_ = false;    // the frame used up last stopped inside an item
    bool ended_ = false;
    bool pending_ = false;
};

} // namespace map_view::history

#endif
