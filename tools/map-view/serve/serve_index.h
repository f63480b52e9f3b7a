// What map-view serve keeps of a history it has read once: the replayed list
// every so many records (a checkpoint, with the file offset of the record
// after it), the file offset of every 1024th record, and the bytes in use
// and mapped per bucket of records for the chart. Never the records
// themselves: a step is rebuilt from the nearest checkpoint before it by
// re-reading the records between from the file.
//
// Both stay bounded as the history grows: when there are too many
// checkpoints (or they hold too much), every other one is dropped and the
// stretch between them doubles; when there are too many buckets, each pair
// is merged and the bucket doubles.
//
// One thread reads (read_more); any number ask (chart, map_at, records_at)
// at the same time.
#ifndef MAP_VIEW_SERVE_INDEX_H
#define MAP_VIEW_SERVE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "replay.h"
#include "serve_holds.h"
#include "serve_source.h"

namespace map_view::serve {

struct index_limits {
    uint64_t first_stretch = 8192;          // records between checkpoints, at first
    size_t max_checkpoints = 16384;
    // For all of them, packed: with what else serve keeps, and a read's
    // records, under a gigabyte at its peak.
    uint64_t checkpoint_bytes = 512ull << 20;
    // Enough for a chart 1,600 points wide zoomed to an eightieth of the run;
    // a bucket is 64 bytes.
    size_t max_buckets = 1 << 17;
    // Of text per read: a read's records take a few times its bytes, on
    // the parsing threads, whose heaps keep what they took (8 MB reads
    // kept 140 MB resident at 10^6 records, 2 MB reads 60 MB).
    size_t read_bytes = 2 << 20;
    // Of text per read when a step replays from its checkpoint: the
    // stretch in as few reads as may be, each one decoded from the start of
    // its compact frame.
    size_t step_read_bytes = 8 << 20;
    // Records between the file positions kept for re-reading records; a
    // position is 24 bytes.
    uint64_t position_stride = 1024;
    // Checkpoints in a run compressed each against the one before it, the
    // first alone: a step expands at most that many.
    size_t chain = 16;
};

// The least, the most and the last of a value over a stretch of records.
struct span {
    uint64_t least = 0, most = 0, last = 0;
    void add(uint64_t value);
    void merge(const span &later);
};

// The chart over records [first, last]: bytes in use and mapped after
// each, and the time of the last (ns from the history's start).
struct chart_point {
    uint64_t first = 0, last = 0;
    span in_use, mapped;
    uint64_t ns = 0;
};

// How far the reading is.
struct progress {
    uint64_t records = 0;    // read and replayed
    uint64_t bytes = 0;      // of the file read
    uint64_t file_bytes = 0; // the file's size when last looked at
    bool done = false;       // the whole history is read: the file's end,
                             // or when following, the program has ended
    bool ended = false;      // the program's exit record is read
    uint64_t restarts = 0;   // times the file was cut and read afresh
    bool failed = false;     // a record does not read or replay: *error
    std::string error;
    uint64_t stretch = 0;    // records between checkpoints
    size_t checkpoints = 0;
    uint64_t checkpoint_bytes = 0; // what they hold, packed
    uint64_t bucket = 0;     // records per chart bucket
};

// A step: the list after record `at`, and what that record did (nothing,
// for record 0).
struct map_step {
    uint64_t at = 0;
    const history::replay_state *state = nullptr;
    history::step did;
};

class history_index {
public:
    explicit history_index(index_limits limits = {}, holds_limits holds = {});

    // Opens the file; false with the message.
    bool open(const std::string &path, std::string *error);
    const std::string &name() const { return file_.name(); }

    // Reads what the file holds past the last read (the preamble first),
    // up to the limits' bytes. Returns whether anything was read; false as
    // well once reading failed (see progress()). `at_end` says the file
    // is not growing: what it holds is the whole history.
    bool read_more(bool at_end);
    // Marks the reading done (the file read whole, or the program ended).
    void finish();
    // Whether the file was cut and written anew since the last read: it is
    // shorter than it was, or starts with other bytes. Then all that was
    // kept of it is dropped and the next read_more starts from its header.
    bool restart_if_rewritten();

    progress status() const;
    // The history's header, once read (false before).
    bool header(history::header *out) const;

    // The chart over records [from, to] (1-based; clamped to those read) in
    // `width` points of about equal numbers of records; fewer when there
    // are fewer buckets than that. A point covers whole buckets: the first
    // may start before `from`, the last end after `to`.
    std::vector<chart_point> chart(uint64_t from, uint64_t to, size_t width) const;

    // The list after record `at` (0: the list the history starts from),
    // given to `use`: a list of many blocks is costly to copy. False with
    // the message when `at` is past the records read, or the file no
    // longer reads as it did. Steps are rebuilt one at a time.
    bool map_at(uint64_t at, const std::function<void(const map_step &)> &use,
                std::string *error) const;

    // For a stretch of `count` records after record `first`: the list after
    // `first` into *state (a new one) and the records into *records. The
    // records from the checkpoint before the stretch to its end are read in
    // one go, on a thread of their own while the checkpoint is expanded,
    // and those before the stretch replayed. False with the message.
    bool stretch_at(uint64_t first, uint64_t count, history::replay_state *state,
                    std::vector<history::record> *records, std::string *error) const;

    // The module lines read so far, which name the records' frames.
    std::vector<history::module> modules() const { return file_.modules(); }

    // Who holds each block, kept beside the checkpoints (serve_holds.h).
    const holds_store &holds() const { return holds_; }

    // Up to `count` records from record `from` (1-based) on.
    bool records_at(uint64_t from, size_t count, std::vector<history::record> *out,
                    std::string *error) const;

private:
    // A checkpoint is compressed alone, or against the one before it; one
    // in each limits' chain of them alone.
    struct checkpoint {
        std::shared_ptr<const std::string> packed; // the list after `where.before` records
        position where;                            // of the next record
        bool alone = true;
    };
    using checkpoint_chain = std::vector<std::shared_ptr<const std::string>>;
    void add_to_chart(uint64_t in_use, uint64_t mapped, uint64_t ns);
    // The reader's: the list as it stands, packed as the next checkpoint.
    checkpoint make_checkpoint();
    size_t chain_length() const;
    void keep_checkpoint(checkpoint c);
    // While the checkpoints are too many or hold too much, every other one
    // dropped, and those kept compressed again against their new
    // neighbours; on the reader's thread, out of the lock.
    bool thin_checkpoints();
    // The list of the chain's last checkpoint into *state.
    static bool restore(const checkpoint_chain &chain, history::replay_state *state,
                        std::string *error);
    void fail(const std::string &error);
    // read_more's steps: the preamble, once; then each read's records
    // replayed, and shared with those who ask as they go.
    struct unshared;
    bool read_start(bool at_end);
    bool replay_read(const std::vector<history::record> &batch,
                     const std::vector<position> &starts, const position &end);
    void share(unshared *done, bool with_checkpoint);
    // The bytes to read for that many records.
    size_t read_size(uint64_t records) const;
    // The checkpoint at or before record `at` and those it is compressed
    // against, in *chain, and where its records go on; false with the
    // message when none is kept yet. Called with the lock held.
    bool checkpoint_before(uint64_t at, checkpoint_chain *chain, position *where,
                           std::string *error) const;
    // Records from `where` on, up to record `last`, appended to *out.
    bool read_from(position where, uint64_t last, std::vector<history::record> *out,
                   std::string *error) const;
    // Replays *state, standing at `*where`, forward to record `at`, `did`
    // receiving what that one did.
    bool replay_to(uint64_t at, history::replay_state *state, position *where,
                   history::step *did, std::string *error) const;

    index_limits limits_;
    history_file file_;
    // The file's first bytes, and its size when last looked at, to tell a
    // file written anew from one that grows.
    std::string first_bytes_;
    uint64_t file_bytes_ = 0;

    // The reader's own: the list as replayed so far, and where it stands.
    bool have_preamble_ = false;
    history::replay_state live_;
    position next_;
    std::string last_list_; // the newest checkpoint's list, packed
    holds_store holds_;     // filled by the reader, asked by anyone

    // Shared with those who ask, under the lock.
    mutable std::mutex lock_;
    history::header header_;
    std::vector<checkpoint> checkpoints_; // in record order, every stretch_ records
    std::vector<position> positions_;     // position i: of record i * position_stride + 1
    uint64_t stretch_;
    std::vector<chart_point> buckets_;    // bucket i holds records i * bucket_ + 1 on
    uint64_t bucket_ = 1;
    uint64_t checkpoint_bytes_ = 0;
    progress progress_;

    // The last step asked for: a step on from it replays from there.
    // Under last_lock_, as is what follows.
    mutable std::mutex last_lock_;
    mutable bool have_last_ = false;
    mutable history::replay_state last_;
    mutable position last_where_;
    mutable history::step last_did_;
    // The checkpoint the last step was rebuilt from; the one kept
    // unpacked, and its list.
    mutable std::shared_ptr<const std::string> last_from_, restored_;
    mutable history::replay_state restored_state_;
};

} // namespace map_view::serve

#endif
