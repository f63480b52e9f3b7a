// make-history: writes a large synthetic history in the ALLOCATOR_HISTORY
// format (docs/history-format.md) for timing map-view replay and check. It
// simulates the allocator's list on its own, with none of map-view's code:
// regions in mapping order, each region's blocks in address order, first fit
// (and, with --how mixed, some best fit, worst fit and no-strategy records),
// splits, regions of whole pages, aligned blocks cut as allocate_aligned
// cuts them, realloc in place or moving, and regions unmapped when their last
// block in use is released. A live set that churns around --live blocks.
//
//     make-history [--records N] [--live N] [--seed N] [--how first_fit|mixed]
//                  [--version 1|2] [-o FILE]
//
// Version 2 (the default) writes times in microseconds, each record's stack
// (sixteen frames from some 4,000 call sites) through stack lines, the name
// each placement gives and, for how=none, the strategy asked for. A FILE
// whose name ends in .zst is written through the zstd tool.
//
// Every history it writes holds to the allocator's rules, so `map-view check`
// of it reports that all rules hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t header = 80;
constexpr uint64_t page = 4096;

struct block {
    uint64_t at, size, usage;
    int label = -1; // the name: "request <label>", or empty when negative
};

struct region {
    uint64_t base, length;
    std::vector<block> blocks; // address order
    uint64_t max_tail = 0;     // the largest free tail of its blocks
    size_t in_use = 0;

    void refresh() {
        max_tail = 0;
        for (const block &b : blocks)
            max_tail = std::max(max_tail, b.size - b.usage);
    }
    block *find(uint64_t at) {
        size_t lo = 0, hi = blocks.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (blocks[mid].at < at)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < blocks.size() && blocks[lo].at == at ? &blocks[lo] : nullptr;
    }
};

using region_list = std::list<region>;

enum class how { first_fit, best_fit, worst_fit, none };
const char *how_name(how h) {
    switch (h) {
    case how::first_fit:
        return "first_fit";
    case how::best_fit:
        return "best_fit";
    case how::worst_fit:
        return "worst_fit";
    case how::none:
        break;
    }
    return "none";
}

class simulator {
public:
    simulator(uint64_t seed, FILE *out, int version)
        : rng_(seed ? seed : 1), out_(out), version_(version) {
        buffer_.reserve(1 << 20);
        for (auto &level : node_ids_)
            level.assign(1u << site_bits, 0);
    }

    void run(uint64_t records, size_t live_target, bool mixed);

private:
    // The header, then a record of each kind.
    void write_header();
    void write_free();
    void write_allocation(how h);
    void write_realloc(how h, uint64_t records);
    void write_usable_size();
    void write_reuse(how h);

    // --- output -----------------------------------------------------------
    // A record is written as its call and arguments into line_, its effects
    // into fx_ (the result, known only once the block is placed, comes
    // between them).
    static void hex(std::string &out, uint64_t v) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        out += "0x";
        while (n)
            out += digits[--n];
    }
    static void dec(std::string &out, uint64_t v) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            out += digits[--n];
    }
    void arg_hex(const char *key, uint64_t v) {
        line_ += key;
        hex(line_, v);
    }
    void arg_dec(const char *key, uint64_t v) {
        line_ += key;
        dec(line_, v);
    }
    void arg_how(how h) {
        line_ += " how=";
        line_ += how_name(h);
        if (version_ >= 2 && h == how::none)
            line_ += " asked=\"fastest_fit\"";
    }
    void fx_name(int label) {
        if (version_ < 2)
            return;
        fx_ += " name=\"";
        if (label >= 0) {
            fx_ += "request ";
            dec(fx_, static_cast<uint64_t>(label));
        }
        fx_ += '"';
    }
    void fx_hex(const char *key, uint64_t v) {
        fx_ += key;
        hex(fx_, v);
    }
    void fx_dec(const char *key, uint64_t v) {
        fx_ += key;
        dec(fx_, v);
    }
    void result_pointer(uint64_t v) {
        line_ += " -> ";
        hex(line_, v);
    }
    void begin(const char *call, bool same_thread = false) {
        dec(line_, ++seq_);
        line_ += ' ';
        ns_ += same_thread ? 50 : 100 + random() % 2000;
        dec(line_, version_ >= 2 ? ns_ / 1000 : ns_);
        line_ += ' ';
        if (!same_thread)
            tid_ = 4242 + random() % 4;
        dec(line_, tid_);
        line_ += ' ';
        line_ += call;
    }
    void end() {
        if (version_ >= 2) {
            // The stack's new nodes go out before the record.
            uint64_t node = stack_of(random() % (1u << site_bits));
            buffer_ += line_;
            buffer_ += fx_;
            line_.clear();
            fx_.clear();
            buffer_ += " st=";
            dec(buffer_, node);
            buffer_ += '\n';
            if (buffer_.size() >= (1 << 20) - 4096)
                flush();
            return;
        }
        buffer_ += line_;
        buffer_ += fx_;
        line_.clear();
        fx_.clear();
        // Three caller frames from a few dozen call sites.
        uint64_t site = random() % 48;
        buffer_ += " at=";
        hex(buffer_, 0x55d4c8a01000 + site * 0x40 + 0x1f);
        buffer_ += ',';
        hex(buffer_, 0x55d4c8a02000 + (site % 12) * 0x80 + 0x3b);
        buffer_ += ',';
        hex(buffer_, 0x7f3a5be29d90);
        buffer_ += '\n';
        if (buffer_.size() >= (1 << 20) - 4096)
            flush();
    }
    // The stack of a call site: four frames every stack shares, under them
    // one frame a level for site_bits levels, sites sharing the frames of
    // their leading bits. Its nodes' lines are written the first time it is
    // used; returns the innermost node.
    uint64_t stack_of(uint64_t site) {
        uint64_t parent = 0;
        for (unsigned level = 0; level < levels; ++level) {
            unsigned shift = level < 4 ? site_bits : site_bits - (level - 3);
            uint64_t prefix = site >> shift;
            uint64_t &id = node_ids_[level][prefix];
            if (!id) {
                id = ++stack_nodes_;
                buffer_ += "stack ";
                dec(buffer_, id);
                buffer_ += ' ';
                dec(buffer_, parent);
                buffer_ += ' ';
                hex(buffer_, 0x55d4c8a01000 + level * 0x10000 + prefix * 0x24 + 0x1f);
                buffer_ += '\n';
            }
            parent = id;
        }
        return parent;
    }
    void flush() {
        fwrite(buffer_.data(), 1, buffer_.size(), out_);
        buffer_.clear();
    }

    // --- randomness ---------------------------------------------------------
    uint64_t random() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return rng_;
    }
    uint64_t request_size() {
        uint64_t r = random() % 1000;
        if (r < 600)
            return 1 + random() % 128;
        if (r < 850)
            return 129 + random() % 896;
        if (r < 970)
            return 1025 + random() % 7168;
        return 8193 + random() % (256 * 1024);
    }

    // --- the list -----------------------------------------------------------
    static uint64_t rounded(uint64_t size) { return (size + 7) & ~uint64_t(7); }
    static uint64_t real_of(uint64_t size) { return rounded(size) + header; }

    // The region and block with this header.
    bool locate(uint64_t at, region_list::iterator *r, block **b) {
        auto it = by_header_.find(at);
        if (it == by_header_.end())
            return false;
        *r = it->second;
        *b = (*r)->find(at);
        return *b != nullptr;
    }

    // The block the strategy picks for `real`, or false.
    bool choose(how h, uint64_t real, region_list::iterator *r, size_t *index) {
        if (h == how::none)
            return false;
        if (h == how::first_fit) {
            for (auto it = list_.begin(); it != list_.end(); ++it) {
                if (it->max_tail <= real)
                    continue;
                for (size_t i = 0; i < it->blocks.size(); ++i)
                    if (it->blocks[i].size - it->blocks[i].usage > real) {
                        *r = it;
                        *index = i;
                        return true;
                    }
            }
            return false;
        }
        bool found = false;
        uint64_t best = 0;
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (it->max_tail <= real)
                continue;
            for (size_t i = 0; i < it->blocks.size(); ++i) {
                uint64_t tail = it->blocks[i].size - it->blocks[i].usage;
                if (tail <= real)
                    continue;
                if (!found || (h == how::best_fit ? tail < best : tail > best)) {
                    found = true;
                    best = tail;
                    *r = it;
                    *index = i;
                }
            }
        }
        return found;
    }

    uint64_t map_address(uint64_t length) {
        auto hole = holes_.find(length);
        if (hole != holes_.end()) {
            uint64_t base = hole->second;
            holes_.erase(hole);
            return base;
        }
        next_base_ -= length;
        return next_base_;
    }

    // Places a block of `real` bytes, writing real= and the placement;
    // returns its header.
    uint64_t place(how h, uint64_t real, region_list::iterator *where) {
        fx_dec(" real=", real);
        region_list::iterator r;
        size_t i;
        if (choose(h, real, &r, &i)) {
            block &b = r->blocks[i];
            if (b.usage == 0) {
                fx_hex(" take=", b.at);
                placed_label_ = b.label;
                b.usage = real;
                r->in_use++;
                next_id_++;
                r->refresh();
                *where = r;
                return b.at;
            }
            fx_hex(" split=", b.at);
            placed_label_ = -1;
            block cut{b.at + b.usage, b.size - b.usage, real};
            b.size = b.usage;
            r->blocks.insert(r->blocks.begin() + static_cast<long>(i) + 1, cut);
            r->in_use++;
            next_id_++;
            r->refresh();
            by_header_[cut.at] = r;
            *where = r;
            return cut.at;
        }
        uint64_t length = (real + page - 1) / page * page;
        uint64_t base = map_address(length);
        fx_hex(" map=", base);
        fx_dec(":", length);
        placed_label_ = -1;
        region fresh{base, length, {{base, length, real}}};
        fresh.in_use = 1;
        fresh.refresh();
        list_.push_back(std::move(fresh));
        auto it = std::prev(list_.end());
        by_header_[base] = it;
        next_id_++;
        *where = it;
        return base;
    }

    // malloc and the like: placement, id, usage; returns the user pointer.
    uint64_t allocate(how h, uint64_t size, int label = -1) {
        region_list::iterator r;
        uint64_t at = place(h, real_of(size), &r);
        if (label >= 0)
            r->find(at)->label = label;
        fx_name(label >= 0 ? label : placed_label_);
        fx_dec(" id=", next_id_ - 1);
        fx_dec(" usage=", real_of(size));
        return at + header;
    }

    uint64_t allocate_aligned(how h, uint64_t alignment, uint64_t size) {
        if (alignment <= 8)
            return allocate(h, size);
        region_list::iterator r;
        uint64_t real = real_of(size + alignment + header);
        uint64_t at = place(h, real, &r);
        uint64_t given = at;
        if ((at + header) % alignment != 0) {
            uint64_t user = (at + 2 * header + alignment - 1) & ~(alignment - 1);
            given = user - header;
            block *b = r->find(at);
            block aligned{given, b->size - (given - at), 0};
            placed_label_ = -1;
            b->size = given - at;
            b->usage = 0;
            size_t index = static_cast<size_t>(b - r->blocks.data());
            r->blocks.insert(r->blocks.begin() + static_cast<long>(index) + 1, aligned);
            by_header_[given] = r;
            next_id_++;
            fx_hex(" lead=", given);
        }
        block *g = r->find(given);
        g->usage = real_of(size);
        r->refresh();
        fx_name(placed_label_);
        fx_dec(" id=", next_id_ - 1);
        fx_dec(" usage=", g->usage);
        return given + header;
    }

    // free=B and, when that was the region's last block in use, unmap=.
    void release(uint64_t at) {
        region_list::iterator r;
        block *b = nullptr;
        locate(at, &r, &b);
        fx_hex(" free=", at);
        b->usage = 0;
        r->in_use--;
        if (r->in_use == 0) {
            fx_hex(" unmap=", r->base);
            fx_dec(":", r->length);
            for (const block &x : r->blocks)
                by_header_.erase(x.at);
            holes_.insert({r->length, r->base});
            list_.erase(r);
        } else {
            r->refresh();
        }
    }

    how pick_how(bool mixed) {
        if (!mixed)
            return how::first_fit;
        uint64_t r = random() % 100;
        if (r < 97)
            return how::first_fit;
        return r == 97 ? how::best_fit : r == 98 ? how::worst_fit : how::none;
    }

    void forget(size_t index) {
        live_[index] = live_.back();
        live_.pop_back();
    }

    static constexpr unsigned site_bits = 12, levels = 4 + site_bits;
    uint64_t rng_;
    FILE *out_;
    int version_;
    int placed_label_ = -1; // the name of the block place() placed
    std::vector<uint64_t> node_ids_[levels]; // by level, by prefix: 0 until written
    uint64_t stack_nodes_ = 0;
    std::string buffer_, line_, fx_;
    uint64_t seq_ = 0, ns_ = 10000, tid_ = 4242, next_id_ = 0;
    uint64_t next_base_ = 0x7f3a5c000000;
    region_list list_;
    std::unordered_map<uint64_t, region_list::iterator> by_header_;
    std::multimap<uint64_t, uint64_t> holes_; // length -> base of an unmapped region
    std::vector<uint64_t> live_;              // user pointers of the blocks in use
};

void simulator::run(uint64_t records, size_t live_target, bool mixed) {
    write_header();
    live_.reserve(live_target * 2);
    by_header_.reserve(live_target * 4);
    // Every turn writes one record, or two for a moving realloc; the exit
    // record is the last, the records'th.
    while (seq_ + 1 < records) {
        how h = pick_how(mixed);
        uint64_t roll = random() % 1000;
        // Release more often the fuller the live set is.
        bool release_one = !live_.empty() && random() % (2 * live_target) < live_.size();
        if (seq_ % 250000 == 249999) {
            begin("print_memory");
            line_ += " -> ok";
            end();
        } else if (release_one && roll < 880) {
            write_free();
        } else if (roll < 880) {
            write_allocation(h);
        } else if (roll < 980 && !live_.empty()) {
            write_realloc(h, records);
        } else if (roll < 990 && !live_.empty()) {
            write_usable_size();
        } else {
            write_reuse(h);
        }
    }
    begin("exit");
    line_ += " -> ok";
    end();
    flush();
}

void simulator::write_header() {
    buffer_ += version_ >= 2 ? "allocator-history 2\n" : "allocator-history 1\n";
    buffer_ += "pid 4242\nppid 4200\nprogram \"/usr/bin/synthetic-churn\"\n"
               "page-size 4096\nstart 2026-12-22T09:10:11.123456Z\n";
    buffer_ += version_ >= 2 ? "frames 64\n" : "frames 4\n";
    buffer_ += "module base=0x55d4c8a00000 build-id=6f1c0e2a9b7d4c35 "
               "path=\"/usr/bin/synthetic-churn\"\n"
               "module base=0x7f3a5be00000 build-id=93ac61ec5a8eb1396f9fbd350e3169a558528a40 "
               "path=\"/usr/lib/x86_64-linux-gnu/libc.so.6\"\n";
}

void simulator::write_free() {
    size_t index = random() % live_.size();
    uint64_t ptr = live_[index];
    forget(index);
    begin("free");
    arg_hex(" ptr=", ptr);
    line_ += " -> ok";
    release(ptr - header);
    end();
}

// malloc, calloc, malloc_name or posix_memalign, in the proportions 80, 10,
// 5 and 5.
void simulator::write_allocation(how h) {
    uint64_t size = request_size();
    uint64_t kind = random() % 100;
    uint64_t ptr;
    if (kind < 80) {
        begin("malloc");
        arg_dec(" size=", size);
        arg_how(h);
        ptr = allocate(h, size);
    } else if (kind < 90) {
        uint64_t count = 1 + random() % 8;
        size = 1 + size / count;
        begin("calloc");
        arg_dec(" count=", count);
        arg_dec(" size=", size);
        arg_how(h);
        ptr = allocate(h, count * size);
    } else if (kind < 95) {
        int label = static_cast<int>(random() % 100);
        begin("malloc_name");
        arg_dec(" size=", size);
        arg_dec(" label=\"request ", static_cast<uint64_t>(label));
        line_ += '"';
        arg_how(h);
        ptr = allocate(h, size, label);
    } else {
        uint64_t alignment = uint64_t(16) << (random() % 8);
        size = 1 + size % 2048;
        begin("posix_memalign");
        arg_dec(" align=", alignment);
        arg_dec(" size=", size);
        arg_how(h);
        ptr = allocate_aligned(h, alignment, size);
    }
    result_pointer(ptr);
    live_.push_back(ptr);
    end();
}

// In place when the new real size fits the block, else a move and the
// release of the old block (when two records still fit in before the exit
// record).
void simulator::write_realloc(how h, uint64_t records) {
    size_t index = random() % live_.size();
    uint64_t ptr = live_[index];
    uint64_t size = random() % 4 ? request_size() : 1 + random() % 64;
    region_list::iterator r;
    block *b = nullptr;
    locate(ptr - header, &r, &b);
    if (real_of(size) > b->size && seq_ + 3 > records)
        size = b->size - header;
    begin("realloc");
    arg_hex(" ptr=", ptr);
    arg_dec(" size=", size);
    arg_how(h);
    if (real_of(size) <= b->size) {
        result_pointer(ptr);
        fx_hex(" resize=", b->at);
        b->usage = real_of(size);
        r->refresh();
        fx_dec(" usage=", b->usage);
        end();
        return;
    }
    uint64_t old = b->at;
    fx_hex(" move=", old);
    uint64_t moved = allocate(h, size);
    result_pointer(moved);
    end();
    live_[index] = moved;
    begin("free", true);
    arg_hex(" ptr=", ptr);
    line_ += " via=realloc -> ok";
    release(old);
    end();
}

void simulator::write_usable_size() {
    size_t index = random() % live_.size();
    uint64_t ptr = live_[index];
    region_list::iterator r;
    block *b = nullptr;
    locate(ptr - header, &r, &b);
    begin("malloc_usable_size");
    arg_hex(" ptr=", ptr);
    arg_dec(" -> ", b->usage - header);
    end();
}

void simulator::write_reuse(how h) {
    uint64_t size = rounded(request_size());
    region_list::iterator r;
    size_t i;
    begin("reuse");
    arg_dec(" size=", size);
    arg_how(h);
    result_pointer(choose(h, size + header, &r, &i) ? r->blocks[i].at : 0);
    end();
}

} // namespace

int main(int argc, char **argv) {
    uint64_t records = 1000000, seed = 1;
    int version = 2;
    size_t live = 4000;
    bool mixed = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--records" && value) {
            records = strtoull(value, nullptr, 10);
            ++i;
        } else if (arg == "--live" && value) {
            live = strtoull(value, nullptr, 10);
            ++i;
        } else if (arg == "--seed" && value) {
            seed = strtoull(value, nullptr, 10);
            ++i;
        } else if (arg == "--how" && value) {
            std::string h = value;
            if (h != "first_fit" && h != "mixed") {
                fprintf(stderr, "make-history: --how takes first_fit or mixed\n");
                return 2;
            }
            mixed = h == "mixed";
            ++i;
        } else if (arg == "--version" && value && (std::string(value) == "1" ||
                                                   std::string(value) == "2")) {
            version = value[0] - '0';
            ++i;
        } else if (arg == "-o" && value) {
            path = value;
            ++i;
        } else {
            fprintf(stderr, "usage: make-history [--records N] [--live N] [--seed N] "
                            "[--how first_fit|mixed] [--version 1|2] [-o FILE]\n");
            return 2;
        }
    }
    if (records < 3 || live == 0) {
        fprintf(stderr, "make-history: at least 3 records and 1 live block\n");
        return 2;
    }
    std::string name = path ? path : "";
    bool compressed = name.size() > 4 && name.compare(name.size() - 4, 4, ".zst") == 0;
    FILE *out = compressed ? popen(("zstd -q -f -3 -T4 -o '" + name + "'").c_str(), "w")
                : path     ? fopen(path, "wb")
                           : stdout;
    if (!out) {
        perror(path);
        return 2;
    }
    simulator(seed, out, version).run(records, live, mixed);
    if (fflush(out) != 0 || (compressed ? pclose(out) != 0 : path && fclose(out) != 0)) {
        perror(path ? path : "stdout");
        return 2;
    }
    return 0;
}
