#include "serve_before.h"

#include "text.h"

#include <algorithm>
#include <map>
#include <thread>

namespace map_view::serve {

namespace {

// Records re-read in contiguous parts, each on a thread of its own: a
// stretch between kept holdings is long where the history is (tens of
// thousands of records at 10^8), and decoding them is most of the cost;
// applying them, in order, is cheap. Each part decodes from the start of the
// compact frame that holds its first record (tens of thousands of records
// before it), so parts are long and each thread reads one.
constexpr uint64_t least_a_part = 4096;
constexpr size_t most_parts = 8;

} // namespace

bool holdings_at(const history_index &index, uint64_t at, holdings *out, std::string *error) {
    const holds_store &store = index.holds();
    if (!store.kept_before(at, out)) {
        *error = "who holds the blocks before record " + std::to_string(at) + " is not kept";
        return false;
    }
    const uint64_t from = out->after;
    const uint64_t records = at - from;
    const size_t reads = static_cast<size_t>(
        std::min<uint64_t>(most_parts, (records + least_a_part - 1) / least_a_part));
    std::vector<std::vector<history::record>> parts(reads);
    std::vector<std::string> errors(reads);
    std::vector<char> read(reads, 0);
    auto read_part = [&](size_t i) {
        const uint64_t start = from + 1 + records * i / reads;
        const uint64_t count = from + records * (i + 1) / reads - (start - 1);
        parts[i].reserve(static_cast<size_t>(count));
        read[i] = index.records_at(start, static_cast<size_t>(count), &parts[i], &errors[i]) &&
                  parts[i].size() == count;
    };
    std::vector<std::thread> readers;
    for (size_t i = 1; i < reads; ++i)
        readers.emplace_back(read_part, i);
    if (reads)
        read_part(0);
    for (std::thread &t : readers)
        t.join();
    for (size_t i = 0; i < reads; ++i) {
        if (!read[i]) {
            *error = errors[i].empty() ? "the records before " + std::to_string(at) +
                                             " do not read again"
                                       : errors[i];
            return false;
        }
        for (const history::record &r : parts[i])
            store.apply(out, r);
    }
    return true;
}

namespace {

// The blocks still held at the last record read that were placed by record
// `last` at the latest.
template <typename Each> void leaks_to(const stretch_before &before, uint64_t last, Each each) {
    for (const hold &h : before.still_held)
        if (h.placed <= last)
            each(h);
}

void append_numbers(std::string &out, const char *key, const std::vector<uint64_t> &numbers) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i)
            out += ',';
        append_decimal(out, numbers[i]);
    }
    out += ']';
}

// Per stack k, bytes and blocks, in k's order: the same page from run to run.
std::vector<uint64_t> totals_by_k(const std::map<uint32_t, stack_total> &totals) {
    std::vector<uint64_t> out;
    for (const auto &[k, t] : totals) {
        out.push_back(k);
        out.push_back(t.bytes);
        out.push_back(t.blocks);
    }
    return out;
}

} // namespace

void add_before_stacks(const history_index &index, stretch_before *before, page_data *data) {
    std::vector<uint32_t> &ids = before->ids;
    for (const auto &[header, h] : before->at_first.by_header)
        ids.push_back(h.stack);
    for (const auto &[header, list] : before->at_first.resized)
        for (const resize_in_place &r : list)
            ids.push_back(r.stack);
    for (uint32_t id = 0; id < before->at_first.asked.size(); ++id)
        if (before->at_first.asked[id].blocks)
            ids.push_back(id);
    leaks_to(*before, before->first, [&](const hold &h) { ids.push_back(h.stack); });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::vector<uint64_t> &frames : index.holds().stacks(ids))
        data->add_stack(frames);
}

std::string before_fields(const stretch_before &before, const history::snapshot &start,
                          const page_data &data) {
    auto k_of = [&](uint32_t id) {
        return static_cast<uint32_t>(std::lower_bound(before.ids.begin(), before.ids.end(), id) -
                                     before.ids.begin());
    };
    std::string out = ",\"before\":{\"at\":" + std::to_string(before.first);
    std::vector<uint64_t> nodes(data.stack_nodes().begin(), data.stack_nodes().end());
    append_numbers(out, "stacks", nodes);
    // The stretch's slots start with the list's blocks, in list order.
    std::vector<uint64_t> held, resized;
    uint64_t slot = 0;
    for (const history::snapshot_region &r : start.regions)
        for (const history::snapshot_block &b : r.blocks) {
            auto h = before.at_first.by_header.find(b.at);
            if (h != before.at_first.by_header.end())
                held.insert(held.end(), {slot, k_of(h->second.stack), h->second.bytes,
                                         h->second.placed});
            auto list = before.at_first.resized.find(b.at);
            if (list != before.at_first.resized.end())
                for (const resize_in_place &r : list->second)
                    resized.insert(resized.end(), {slot, r.record, k_of(r.stack)});
            ++slot;
        }
    append_numbers(out, "held", held);
    append_numbers(out, "resized", resized);
    std::map<uint32_t, stack_total> asked, leaked;
    for (uint32_t id = 0; id < before.at_first.asked.size(); ++id)
        if (before.at_first.asked[id].blocks)
            asked[k_of(id)] = before.at_first.asked[id];
    append_numbers(out, "asked", totals_by_k(asked));
    leaks_to(before, before.first, [&](const hold &h) {
        stack_total &t = leaked[k_of(h.stack)];
        t.bytes += h.bytes;
        t.blocks += 1;
    });
    std::vector<std::pair<uint64_t, uint64_t>> within;
    leaks_to(before, before.first + before.count, [&](const hold &h) {
        if (h.placed > before.first)
            within.emplace_back(h.placed - before.first, h.bytes);
    });
    std::sort(within.begin(), within.end());
    out += ",\"leaks\":{\"at\":" + std::to_string(before.read);
    append_numbers(out, "before", totals_by_k(leaked));
    std::vector<uint64_t> flat;
    for (const auto &[t, bytes] : within)
        flat.insert(flat.end(), {t, bytes});
    append_numbers(out, "within", flat);
    out += "}}";
    return out;
}

} // namespace map_view::serve
