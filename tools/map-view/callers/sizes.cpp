/*
 * Collects request counts and byte totals into buckets by size, merges such histograms, and
 * renders them as text or JSON. The gathered table keys its counts by stack and bucket together,
 * and a frame pattern decides which stacks contribute. From there on the printers see only the
 * histogram. Its vector grows on demand and may have gaps, so both outputs skip buckets without
 * requests.
 */
#include "sizes.h"

#include <cinttypes>
#include <cstdio>

namespace map_view::calls {

// Grows the vector to reach the bucket, so histograms of different lengths can be summed without
// padding either.
void size_histogram::add(unsigned bucket, const size_count &c) {
    if (buckets.size() <= bucket)
        buckets.resize(bucket + 1);
    buckets[bucket].requests += c.requests;
    buckets[bucket].bytes += c.bytes;
}

size_histogram &size_histogram::operator+=(const size_histogram &o) {
    for (unsigned b = 0; b < o.buckets.size(); ++b)
        add(b, o.buckets[b]);
    return *this;
}

size_histogram sizes_of_frames(const gathered &g, const std::string &pattern) {
    const auto &stacks = g.table->stacks();
    // Per stack: 0 not looked at, 1 through a frame the pattern matches, 2 not.
    std::vector<uint8_t> through(stacks.size(), 0);
    std::vector<frame> frames;
    const suppressions wanted{{pattern}};
    // Names a stack once, however many buckets it has: 2 is stored before the frames are tried, so
    // a failed match is remembered too.
    auto matches = [&](uint32_t s) {
        if (pattern.empty())
            return true;
        if (!through[s]) {
            named_stack(g, s, &frames);
            through[s] = 2;
            for (const frame &f : frames)
                if (suppressed(wanted, f.function, f.text))
                    through[s] = 1;
        }
        return through[s] == 1;
    };
    size_histogram out;
    // The low 8 bits of a key are the bucket and the rest is the stack: 0x305 is stack 3, bucket
    // 5.
    for (const auto &[key, c] : g.table->sizes())
        if (matches(static_cast<uint32_t>(key >> 8)))
            out.add(static_cast<unsigned>(key & 0xff), c);
    return out;
}

namespace {

std::string size_text(uint64_t n) {
    const char *units[] = {"", "K", "M", "G", "T", "P", "E"};
    unsigned u = 0;
    // Divides only while the result is exact: 2048 gives 2K but 1536 stays 1536. The limit of 6
    // keeps u inside units.
    while (n >= 1024 && n % 1024 == 0 && u < 6) {
        n /= 1024;
        ++u;
    }
    return std::to_string(n) + units[u];
}

std::string bar(uint64_t part, uint64_t most) {
    // Rounds to the nearest of 20 marks: 1 of 3 gives 7, and 1 of 100 gives none.
    size_t width = most ? static_cast<size_t>(20.0 * part / most + 0.5) : 0;
    return std::string(width, '#');
}

} // namespace

void print_sizes(const size_histogram &h, const std::string &pattern) {
    uint64_t most_requests = 0, most_bytes = 0;
    for (const size_count &c : h.buckets) {
        most_requests = std::max(most_requests, c.requests);
        most_bytes = std::max(most_bytes, c.bytes);
    }
    printf("  requests by size%s%s\n", pattern.empty() ? "" : ", through frames matching ",
           pattern.c_str());
    printf("    %13s %12s %-20s %16s %s\n", "size up to", "requests", "", "bytes asked", "");
    for (unsigned b = 0; b < h.buckets.size(); ++b) {
        const size_count &c = h.buckets[b];
        if (!c.requests)
            continue;
        printf("    %13s %12" PRIu64 " %-20s %16" PRIu64 " %s\n", size_text(bucket_top(b)).c_str(),
               c.requests, bar(c.requests, most_requests).c_str(), c.bytes,
               bar(c.bytes, most_bytes).c_str());
    }
}

nlohmann::json sizes_json(const size_histogram &h) {
    // Starts as an array so that an empty histogram is written as [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (unsigned b = 0; b < h.buckets.size(); ++b)
        if (h.buckets[b].requests)
            out.push_back({{"up_to", bucket_top(b)},
                           {"requests", h.buckets[b].requests},
                           {"bytes", h.buckets[b].bytes}});
    return out;
}

} // namespace map_view::calls
